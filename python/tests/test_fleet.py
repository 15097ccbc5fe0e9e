"""ombrel.fleet over the real library, against the real simulator."""

from __future__ import annotations

import threading

import ombrel


def sim_version() -> bytes:
    return b"OMBREL-SIM " + ombrel.__version__.encode()


def test_a_fleet_gives_every_device_its_result(simulator):
    sim = simulator(devices=3, silent_every=3)
    results = {r.device: r for r in ombrel.fleet("sim-*", "RXR", devlist=sim.devlist, timeout=0.5)}
    assert sorted(results) == ["sim-1", "sim-2", "sim-3"]
    for name in ("sim-1", "sim-2"):
        r = results[name]
        assert (r.command, r.ok, r.payload, r.error) == ("RXR", True, sim_version(), None)
        assert (r.letter_ok, r.checksum_ok) == (True, True)
    silent = results["sim-3"]
    assert (silent.ok, silent.payload, silent.text, silent.error) == (False, None, None, "no reply")


def test_a_reply_under_another_letter_is_shown_but_never_ok(simulator):
    sim = simulator(faults=["wrong-letter"])
    [r] = list(ombrel.fleet("sim", "RXR", devlist=sim.devlist, timeout=0.2))
    assert (r.ok, r.letter_ok, r.payload) == (False, False, sim_version())
    assert r.error == "the reply carried another letter"


def test_a_fleet_closed_early_stops_at_once(simulator):
    sim = simulator(devices=2, silent_every=1)
    # An hour's timeout: only the close ends it.
    with ombrel.fleet("*", "RXR", devlist=sim.devlist, timeout=3600) as run:
        assert run.devices == ["sim-1", "sim-2"]
    assert list(run) == []


def test_a_fleet_closed_from_another_thread_ends_the_iteration(simulator):
    sim = simulator(devices=3, silent_every=2)
    run = ombrel.fleet("*", "RXR", devlist=sim.devlist, timeout=3600)
    taken, first = [], threading.Event()

    def iterate() -> None:
        for result in run:
            taken.append(result)
            first.set()

    iterating = threading.Thread(target=iterate)
    iterating.start()
    # Two answer at once; sim-2 is silent for an hour: the iteration waits in the library.
    assert first.wait(10)
    run.close()
    iterating.join(10)
    assert not iterating.is_alive()
    assert sorted(r.device for r in taken) == ["sim-1", "sim-3"]
    run.close()
    assert list(run) == []
