"""ombrel.fleet over the real library, against the real simulator."""

from __future__ import annotations

import threading
from pathlib import Path

import pytest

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


def test_a_bad_record_is_listed_and_is_a_result_with_its_line(simulator, tmp_path):
    sim = simulator()
    written = Path(sim.devlist).read_text()
    devlist = tmp_path / "devlist.txt"
    devlist.write_text(written + "sim-bad 127.0.0.2 5000 0\n")
    line = (f"{devlist}:{written.count(chr(10)) + 1}: device 'sim-bad': "
            "WPORT '0' is not a port number (1 to 65535)")
    assert ombrel.devices("sim*", devlist) == ["sim", "sim-bad"]
    results = list(ombrel.fleet("sim*", "RXR", devlist=devlist, timeout=5.0))
    assert [r.device for r in results] == ["sim-bad", "sim"]
    bad, good = results
    assert (bad.ok, bad.payload, bad.letter_ok, bad.error) == (False, None, False, line)
    assert (good.ok, good.payload) == (True, sim_version())


def test_a_fleet_s_timeout_of_none_is_the_default_and_bad_ones_are_refused(simulator):
    sim = simulator()
    [r] = list(ombrel.fleet("sim", "RXR", devlist=sim.devlist, timeout=None))
    assert r.ok
    for bad, kind in ((0, ValueError), ("1", TypeError), (float("nan"), ValueError)):
        with pytest.raises(kind):
            ombrel.fleet("sim", "RXR", devlist=sim.devlist, timeout=bad)
        with pytest.raises(kind):
            ombrel.afleet("sim", "RXR", devlist=sim.devlist, timeout=bad)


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
