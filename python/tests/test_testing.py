"""ombrel.testing: simulated devices from reply tables, on ports kept apart."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import ombrel
from ombrel import testing
from ombrel._ports import FIRST_PORT, PortLocks


def test_a_dict_table_answers_its_commands_and_no_others():
    with testing.simulated({"GETTEMP": "23.5 C", "ID?": "THERMO 7, tab\there"}) as sim:
        assert sim.names == ["sim"]
        assert sim.device.query("GETTEMP").text == "23.5 C"
        assert sim.device.query("ID?").text == "THERMO 7, tab\there"
        assert sim.device.query("RXR").text == "ERR unknown command"
        folder, process = sim.devlist.parent, sim._process
    assert process.returncode is not None and not folder.exists()


def test_a_yaml_table_sets_up_the_bench(tmp_path: Path):
    table = tmp_path / "bench.yaml"
    table.write_text("devices: 2\nfaults: [bad-checksum]\nreplies:\n  GETTEMP: 23.5\n"
                     "  'MEAS:VOLT?': +1.250E+00\n")
    with testing.simulated(table) as sim:
        assert sim.names == ["sim-1", "sim-2"]
        with sim.open("sim-2", timeout=1.0) as second:
            reply = second.query("GETTEMP")
        assert (reply.text, reply.checksum_ok) == ("23.5", False)
        assert sim.device.query("MEAS:VOLT?").text == "+1.250E+00"


@pytest.mark.ombrel_sim(devices=2, silent_every=2)
def test_the_fixture_takes_its_mark(ombrel_sim):
    assert [r.name for r in ombrel_sim.records] == ["sim-1", "sim-2"]
    assert ombrel_sim.device.query("RXR").text == "OMBREL-SIM " + ombrel.__version__
    with ombrel_sim.open("sim-2") as silent, pytest.raises(ombrel.Timeout):
        silent.query("RXR", timeout=0.1)


@pytest.mark.parametrize("replies, settings, kind, text", [
    ({"GETTEMP": "23.5\nC"}, {}, ValueError, "line break"),
    ({"GET\tTEMP": "23.5"}, {}, ValueError, "cannot be in a reply table"),
    ({"#GETTEMP": "23.5"}, {}, ValueError, "cannot be in a reply table"),
    ({"": "23.5"}, {}, ValueError, "cannot be in a reply table"),
    ({"GETTEMP": 23.5}, {}, TypeError, "maps str to str"),
    (None, {"faults": ["upside-down"]}, ValueError, "unknown fault 'upside-down'"),
    (None, {"devices": 0}, ValueError, "devices 0 is below 1"),
    (None, {"devices": "2"}, TypeError, "devices must be an int"),
    (None, {"delay": -1}, ValueError, "delay -1"),
    (None, {"payload_size": -1}, ValueError, "payload_size -1 is below 0"),
    ({"X" * 74: "long"}, {}, RuntimeError, "ombrel-sim did not start: "),
])
def test_a_bad_table_or_setting_is_refused(replies, settings, kind, text):
    with pytest.raises(kind) as raised:
        testing.start(replies, **settings)
    assert text in str(raised.value)


def test_a_bad_yaml_table_says_what_it_lacks(tmp_path: Path):
    table = tmp_path / "bench.yaml"
    for document in ("devices: 2\nvoltage: 5\n", "- GETTEMP\n", "replies: [GETTEMP]\n",
                     "devices: two\n", "faults: twice\n"):
        table.write_text(document)
        with pytest.raises(ValueError, match="bench.yaml"):
            testing.start(table)


def test_ports_are_never_shared_and_never_held_elsewhere():
    first, second = PortLocks(), PortLocks()
    try:
        # Two processes' pickers at the same place: each passes over the other's ports.
        second._next = first._next
        taken = [first.take() for _ in range(20)] + [second.take() for _ in range(20)]
        assert len(set(taken)) == 40 and min(taken) >= FIRST_PORT
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as foreign:
            foreign.bind(("0.0.0.0", 0))
            # A port something else holds, next in line, is passed over too.
            port = foreign.getsockname()[1]
            if port < FIRST_PORT or port > first._last:
                foreign.close()
                foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                port = first.take() + 1
                foreign.bind(("0.0.0.0", port))
            first._next = port - FIRST_PORT
            assert first.take() != port
            foreign.close()
    finally:
        first.close()
        second.close()
    again = PortLocks()
    again._next = taken[0] - FIRST_PORT
    assert again.take() == taken[0]
    again.close()


def test_the_command_line_serves_a_device_list_until_stopped(tmp_path: Path):
    devlist = tmp_path / "devlist.txt"
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    server = subprocess.Popen([sys.executable, "-m", "ombrel.testing", str(devlist),
                               "--devices", "2"], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert server.stdout.readline().startswith("listening on 127.0.0.1:")
        assert [line.split()[0] for line in devlist.read_text().splitlines()] == \
            ["sim-1", "sim-2"]
        with ombrel.open("sim-2", devlist=devlist) as dev:
            assert dev.query("RXR").text.startswith("OMBREL-SIM ")
    finally:
        server.send_signal(signal.SIGTERM)
        assert server.wait(10) == 0
        server.stdout.close()
    rport = int(devlist.read_text().split()[2])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", rport))  # the simulator is gone with it


def test_the_documented_example_passes_with_the_plugin_named():
    example = Path(__file__).resolve().parents[2] / "examples" / "test_simulated_device.py"
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "-p", "ombrel.testing", "-W", "error", str(example)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "4 passed" in done.stdout
