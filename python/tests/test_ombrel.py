"""The ombrel package over the real library, against the real simulator."""

from __future__ import annotations

import asyncio
import socket
from pathlib import Path

import pytest

import ombrel


def sim_version() -> bytes:
    return b"OMBREL-SIM " + ombrel.__version__.encode()


def silent_device() -> ombrel.Device:
    """A device at ports where nothing answers."""
    ports = []
    for _ in range(2):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 0))
            ports.append(probe.getsockname()[1])
    return ombrel.Device("127.0.0.1", ports[0], ports[1])


def test_a_listed_device_answers_with_its_checks(simulator):
    sim = simulator()
    with ombrel.open("sim", devlist=sim.devlist) as dev:
        for _ in range(2):
            reply = dev.query("RXR", timeout=4.0)
            assert reply.payload == sim_version()
            assert reply.text == sim_version().decode()
            assert (reply.letter_ok, reply.checksum_ok) == (True, True)
            assert isinstance(reply.elapsed, float) and reply.elapsed >= 0


@pytest.mark.parametrize("fault, letter_ok, checksum_ok",
                         [("--bad-checksum", True, False), ("--lower-case", True, False)])
def test_a_reply_that_fails_a_check_says_which(simulator, fault, letter_ok, checksum_ok):
    sim = simulator(fault)
    name, ip, rport, wport = sim.records[0]
    with ombrel.Device(ip, int(rport), int(wport)) as dev:
        reply = dev.query(b"RXR")
    assert reply.payload == sim_version()
    assert (reply.letter_ok, reply.checksum_ok) == (letter_ok, checksum_ok)


def test_a_payload_of_any_size_comes_whole(simulator):
    sim = simulator("--payload-size", "65000")
    with ombrel.open("sim", devlist=str(sim.devlist)) as dev:
        reply = dev.query("RXR")
    assert reply.payload == (b"0123456789" * 6500)


def test_a_silent_device_raises_timeout():
    with silent_device() as dev:
        with pytest.raises(ombrel.Timeout) as raised:
            dev.query("RXR", timeout=0.2)
    assert isinstance(raised.value, TimeoutError)
    assert isinstance(raised.value, ombrel.Error)
    assert raised.value.status == -1
    assert str(raised.value).startswith("no reply in time")


def test_failures_are_errors_with_the_library_reason(simulator, tmp_path: Path):
    sim = simulator()
    cases = [
        (lambda: ombrel.open("sim", devlist=tmp_path / "none.txt"), "cannot read"),
        (lambda: ombrel.open("pump-9", devlist=sim.devlist), "is named 'pump-9'"),
        (lambda: ombrel.Device("127.0.0.1", 0, 5001), "RPORT 0 is out of range"),
        (lambda: ombrel.Device("localhost", 5000, 5001), "not a dotted-decimal IPv4 address"),
        (lambda: ombrel.open("sim", devlist=sim.devlist).query("X" * 74), "longer than 73"),
        (lambda: ombrel.open("sim", devlist=sim.devlist).query("RXR", timeout=0), "out of range"),
        (lambda: ombrel.open("sim", devlist=sim.devlist).query("R\0R"), "NUL"),
        (lambda: ombrel.fleet("lab-*", "RXR", devlist=sim.devlist), "matches 'lab-*'"),
    ]
    for call, reason in cases:
        with pytest.raises(ombrel.Error) as raised:
            call()
        assert not isinstance(raised.value, ombrel.Timeout)
        assert reason in str(raised.value)
    dev = ombrel.open("sim", devlist=sim.devlist)
    dev.close()
    with pytest.raises(ombrel.Error, match="closed"):
        dev.query("RXR")


def test_a_fleet_gives_every_device_its_result(simulator):
    sim = simulator("--devices", "3", "--silent-every", "3")
    results = {r.device: r for r in ombrel.fleet("sim-*", "RXR", devlist=sim.devlist, timeout=0.5)}
    assert sorted(results) == ["sim-1", "sim-2", "sim-3"]
    for name in ("sim-1", "sim-2"):
        r = results[name]
        assert (r.command, r.ok, r.payload, r.error) == ("RXR", True, sim_version(), None)
        assert (r.letter_ok, r.checksum_ok) == (True, True)
    silent = results["sim-3"]
    assert (silent.ok, silent.payload, silent.text, silent.error) == (False, None, None, "no reply")


def test_a_reply_under_another_letter_is_shown_but_never_ok(simulator):
    sim = simulator("--wrong-letter")
    [r] = list(ombrel.fleet("sim", "RXR", devlist=sim.devlist, timeout=0.2))
    assert (r.ok, r.letter_ok, r.payload) == (False, False, sim_version())
    assert r.error == "the reply carried another letter"


def test_a_fleet_closed_early_stops_at_once(simulator):
    sim = simulator("--devices", "2", "--silent-every", "1")
    # An hour's timeout: only the close ends it.
    with ombrel.fleet("*", "RXR", devlist=sim.devlist, timeout=3600) as run:
        assert run.devices == ["sim-1", "sim-2"]
    assert list(run) == []


def test_aquery_leaves_the_event_loop_free(simulator):
    sim = simulator()

    async def main():
        with silent_device() as mute, ombrel.open("sim", devlist=sim.devlist) as dev:
            waiting = asyncio.ensure_future(mute.aquery("RXR", timeout=2.0))
            # The loop runs other work, and another device's query, while one waits.
            answered = await dev.aquery("RXR")
            assert not waiting.done()
            with pytest.raises(ombrel.Timeout):
                await waiting
            return answered

    assert asyncio.run(main()).payload == sim_version()
