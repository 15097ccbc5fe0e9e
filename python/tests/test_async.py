"""Device.aquery and ombrel.afleet on the event loop itself, and the
blocking calls' waits, against the real simulator."""

from __future__ import annotations

import asyncio
import signal
import socket
import subprocess
import sys
import threading

import pytest

import ombrel

VERSION = "OMBREL-SIM " + ombrel.__version__


def test_many_aqueries_at_once_run_on_the_loop_with_no_thread_each(simulator):
    sim = simulator({"ID?": "THERMO"}, devices=200)

    async def main():
        devices = [ombrel.open(name, devlist=sim.devlist) for name in sim.names]
        threads = threading.active_count()
        queries = [asyncio.ensure_future(dev.aquery("ID?", timeout=10)) for dev in devices]
        await asyncio.sleep(0)
        # No worker thread each, nor a pool: the loop watches the devices' descriptors.
        assert threading.active_count() == threads
        replies = await asyncio.gather(*queries)
        for dev in devices:
            dev.close()
        return replies

    replies = asyncio.run(main())
    assert [r.text for r in replies] == ["THERMO"] * 200
    assert all(r.letter_ok and r.checksum_ok for r in replies)


def test_silent_devices_all_time_out_together(simulator):
    sim = simulator(devices=40, silent_every=1)

    async def main():
        devices = [ombrel.open(name, devlist=sim.devlist) for name in sim.names]
        threads = threading.active_count()
        outcomes = await asyncio.gather(*(d.aquery("RXR", timeout=0.3) for d in devices),
                                        return_exceptions=True)
        assert threading.active_count() == threads
        for dev in devices:
            dev.close()
        return outcomes

    outcomes = asyncio.run(main())
    assert len(outcomes) == 40 and all(isinstance(o, ombrel.Timeout) for o in outcomes)


def test_a_cancelled_aquery_frees_its_device_at_once(simulator):
    sim = simulator(delay=0.4)

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(sim.device.aquery("RXR", timeout=4), 0.05)
        # The cancelled exchange no longer holds the device: the next one
        # goes out now (0.4 s of delay, not the 0.35 s left of the first
        # too), and its reply is its own, the late one dropped by its letter.
        return await sim.device.aquery("RXR", timeout=0.6)

    reply = asyncio.run(main())
    assert (reply.text, reply.letter_ok) == (VERSION, True)
    assert reply.elapsed >= 0.4


def test_a_timeout_bounds_the_whole_aquery_the_wait_behind_another_included(simulator):
    sim = simulator(delay=0.5)

    async def main():
        first = asyncio.ensure_future(sim.device.aquery("RXR", timeout=4))
        await asyncio.sleep(0)
        # Its time ran out before its turn: no frame of it went out.
        with pytest.raises((ombrel.Timeout, ombrel.NotSent)):
            await sim.device.aquery("RXR", timeout=0.1)
        # It gave up while the first still waited for its reply.
        assert not first.done()
        return await first

    assert asyncio.run(main()).text == VERSION


def test_closing_a_device_stops_its_aqueries_and_its_threads_queries(silent_ports):
    dev = ombrel.Device("127.0.0.1", *silent_ports)
    stopped = []

    def blocking() -> None:
        with pytest.raises(ombrel.Stopped) as raised:
            dev.query("RXR", timeout=3600)
        stopped.append(raised.value)

    async def main():
        waiting = asyncio.ensure_future(dev.aquery("RXR", timeout=3600))
        thread = threading.Thread(target=blocking)
        thread.start()
        await asyncio.sleep(0.05)
        dev.close()  # at once: it waits for neither
        with pytest.raises(ombrel.Stopped):
            await waiting
        thread.join(10)
        assert not thread.is_alive()

    asyncio.run(main())
    assert len(stopped) == 1 and stopped[0].status == ombrel.Status.STOPPED
    with pytest.raises(ombrel.InvalidArgument, match="closed"):
        dev.query("RXR")


def test_threads_and_tasks_share_one_device_each_with_its_own_reply(simulator):
    sim = simulator({f"Q{i}": f"A{i}" for i in range(8)})
    answers = {}

    def ask(i: int) -> None:
        answers[i] = [sim.device.query(f"Q{i}").text for _ in range(25)]

    async def main():
        threads = [threading.Thread(target=ask, args=(i,)) for i in range(4)]
        for thread in threads:
            thread.start()
        replies = await asyncio.gather(*(sim.device.aquery(f"Q{i}") for i in range(4, 8)))
        for thread in threads:
            thread.join(30)
        return replies

    replies = asyncio.run(main())
    assert [r.text for r in replies] == ["A4", "A5", "A6", "A7"]
    assert answers == {i: [f"A{i}"] * 25 for i in range(4)}


def test_an_async_fleet_gives_every_device_its_result(simulator):
    sim = simulator(devices=3, silent_every=3)

    async def main():
        run = ombrel.afleet("sim-*", "RXR", devlist=sim.devlist, timeout=0.5)
        assert run.devices == ["sim-1", "sim-2", "sim-3"]
        return {r.device: r async for r in run}

    results = asyncio.run(main())
    assert sorted(results) == ["sim-1", "sim-2", "sim-3"]
    for name in ("sim-1", "sim-2"):
        r = results[name]
        assert (r.command, r.ok, r.text, r.error) == ("RXR", True, VERSION, None)
    silent = results["sim-3"]
    assert (silent.ok, silent.payload, silent.error) == (False, None, "no reply")
    with pytest.raises(ombrel.NoSuchDevice):
        ombrel.afleet("lab-*", "RXR", devlist=sim.devlist)


def test_an_async_fleet_closed_early_ends_at_once(simulator):
    sim = simulator(devices=3, silent_every=2)

    async def main():
        async with ombrel.afleet("*", "RXR", devlist=sim.devlist, timeout=3600) as run:
            taken = [await run.__anext__(), await run.__anext__()]
        # sim-2 is silent for an hour: only the close ended it.
        return taken, [r async for r in run]

    taken, after = asyncio.run(main())
    assert sorted(r.device for r in taken) == ["sim-1", "sim-3"] and after == []


CTRL_C = """
import sys, time, ombrel
dev = ombrel.Device("127.0.0.1", int(sys.argv[1]), int(sys.argv[2]))
try:
    started = time.monotonic()
    dev.query("RXR", timeout=60)
except KeyboardInterrupt:
    print(f"interrupted after {time.monotonic() - started:.3f} s", flush=True)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT is POSIX's")
def test_ctrl_c_stops_a_blocking_query_long_before_its_timeout(silent_ports):
    rport, wport = silent_ports
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as device:
        # The device, which reads the frame and never answers (beside the
        # library's own socket on the port, as ombrel-sim is).
        device.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        device.bind(("127.0.0.1", rport))
        device.settimeout(30)
        child = subprocess.Popen([sys.executable, "-c", CTRL_C, str(rport), str(wport)],
                                 stdout=subprocess.PIPE, text=True)
        try:
            device.recv(1024)  # the query waits for its reply now
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=30)
        finally:
            child.kill()
            child.wait()
    assert out.startswith("interrupted after ")
    assert float(out.split()[2]) < 60


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that watches no descriptor itself, as Windows' loops cannot."""

    def add_reader(self, *arguments):
        raise NotImplementedError


def test_a_loop_that_cannot_watch_the_descriptor_gets_one_thread_a_device(simulator):
    sim = simulator({"ID?": "THERMO"}, devices=10)
    silent = simulator(silent_every=1)
    loop = NoReaderLoop()

    async def main():
        devices = [ombrel.open(name, devlist=sim.devlist) for name in sim.names]
        threads = threading.active_count()
        queries = [d.aquery("ID?", timeout=10) for d in devices for _ in range(3)]
        replies = asyncio.gather(*queries)
        await asyncio.sleep(0)
        watchers = [t for t in threading.enumerate() if t.name == "ombrel-watcher"]
        assert len(watchers) == 10  # one a device, not one a query
        assert threading.active_count() == threads + 10
        replies = await replies
        with silent.open() as mute:
            waiting = asyncio.ensure_future(mute.aquery("RXR", timeout=3600))
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(mute.aquery("RXR", timeout=3600), 0.05)
            mute.close()
            with pytest.raises(ombrel.Stopped):
                await waiting
        for dev in devices:
            dev.close()
        return replies

    try:
        replies = loop.run_until_complete(main())
    finally:
        loop.close()
    assert [r.text for r in replies] == ["THERMO"] * 30
    # Every watcher ends once its device has nothing left to wait for.
    for thread in threading.enumerate():
        if thread.name == "ombrel-watcher":
            thread.join(10)
            assert not thread.is_alive()
