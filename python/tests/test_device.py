"""ombrel.Device and ombrel.open over the real library, against the real simulator."""

from __future__ import annotations

import ctypes
import subprocess
import sys
from pathlib import Path

import pytest

import ombrel


def sim_version() -> bytes:
    return b"OMBREL-SIM " + ombrel.__version__.encode()


def test_a_listed_device_answers_with_its_checks(ombrel_sim):
    with ombrel.open("sim", devlist=ombrel_sim.devlist) as dev:
        for _ in range(2):
            reply = dev.query("RXR", timeout=4.0)
            assert reply.payload == sim_version()
            assert reply.text == sim_version().decode()
            assert (reply.letter_ok, reply.checksum_ok) == (True, True)
            assert isinstance(reply.elapsed, float) and reply.elapsed >= 0


@pytest.mark.parametrize("fault, letter_ok, checksum_ok",
                         [("bad-checksum", True, False), ("lower-case", True, False)])
def test_a_reply_that_fails_a_check_says_which(simulator, fault, letter_ok, checksum_ok):
    [record] = simulator(faults=[fault]).records
    with ombrel.Device(record.ip, record.rport, record.wport) as dev:
        reply = dev.query(b"RXR")
    assert reply.payload == sim_version()
    assert (reply.letter_ok, reply.checksum_ok) == (letter_ok, checksum_ok)


def test_a_reply_under_another_letter_raises_with_the_reply(simulator):
    sim = simulator(faults=["wrong-letter"])
    with pytest.raises(ombrel.LetterMismatch) as raised:
        sim.device.query("RXR", timeout=0.3)
    assert raised.value.status == ombrel.Status.LETTER_MISMATCH == 1
    assert str(raised.value) == "the reply carried another letter"
    assert raised.value.reply.payload == sim_version()
    assert (raised.value.reply.letter_ok, raised.value.reply.checksum_ok) == (False, True)


def test_a_payload_of_any_size_comes_whole(simulator):
    sim = simulator(payload_size=65000)
    with ombrel.open("sim", devlist=str(sim.devlist)) as dev:
        reply = dev.query("RXR")
    assert reply.payload == (b"0123456789" * 6500)


def test_a_silent_device_raises_timeout(silent_ports):
    with ombrel.Device("127.0.0.1", *silent_ports) as dev:
        with pytest.raises(ombrel.Timeout) as raised:
            dev.query("RXR", timeout=0.2)
    assert isinstance(raised.value, TimeoutError)
    assert isinstance(raised.value, ombrel.Error)
    assert raised.value.status == ombrel.Status.TIMEOUT == -1
    assert str(raised.value).startswith("no reply in time")


def test_the_device_timeout_is_the_wait_of_queries_that_name_none(silent_ports):
    with ombrel.Device("127.0.0.1", *silent_ports, timeout=0.2) as dev:
        assert dev.timeout == 0.2
        with pytest.raises(ombrel.Timeout):
            dev.query("RXR", timeout=None)
        dev.timeout = 0.1
        with pytest.raises(ombrel.Timeout):
            dev.query("RXR")
        for bad in (0, -1, 3601, float("nan"), float("inf")):
            with pytest.raises(ValueError, match="out of range"):
                dev.timeout = bad
        with pytest.raises(TypeError):
            dev.timeout = "1"
        assert dev.timeout == 0.1
    assert ombrel.Device.__init__.__kwdefaults__["timeout"] == ombrel.DEFAULT_TIMEOUT == 4.0


def test_each_failure_of_the_library_is_its_named_error(ombrel_sim, tmp_path: Path):
    devlist = ombrel_sim.devlist
    (tmp_path / "short.txt").write_text("sim 127.0.0.1 5000\n")
    cases = [
        (lambda: ombrel.open("sim", devlist=tmp_path / "none.txt"), ombrel.ListError,
         "cannot read"),
        (lambda: ombrel.open("sim", devlist=tmp_path / "short.txt"), ombrel.ListError, ""),
        (lambda: ombrel.open("pump-9", devlist=devlist), ombrel.NoSuchDevice,
         "is named 'pump-9'"),
        (lambda: ombrel.Device("localhost", 5000, 5001), ombrel.InvalidArgument,
         "not a dotted-decimal IPv4 address"),
        (lambda: ombrel_sim.device.query("X" * 74), ombrel.InvalidArgument, "longer than 73"),
        (lambda: ombrel.fleet("lab-*", "RXR", devlist=devlist), ombrel.NoSuchDevice,
         "matches 'lab-*'"),
    ]
    for call, kind, reason in cases:
        with pytest.raises(kind) as raised:
            call()
        assert type(raised.value) is kind
        assert reason in str(raised.value)
        assert raised.value.status == {ombrel.ListError: -3, ombrel.NoSuchDevice: -4,
                                       ombrel.InvalidArgument: -2}[kind]
    assert issubclass(ombrel.NoSuchDevice, LookupError)
    assert issubclass(ombrel.InvalidArgument, ValueError)


def test_a_reply_port_another_program_holds_is_port_in_use(silent_ports):
    import socket

    rport, wport = silent_ports
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("0.0.0.0", wport))
        with pytest.raises(ombrel.PortInUse) as raised:
            with ombrel.Device("127.0.0.1", rport, wport) as dev:
                dev.query("RXR", timeout=0.1)
    assert raised.value.status == ombrel.Status.PORT == -5
    assert str(wport) in str(raised.value)
    assert isinstance(raised.value, OSError)


@pytest.mark.parametrize("call, kind, text", [
    (lambda d: ombrel.Device("127.0.0.1", "45000", 45001), TypeError, "RPORT must be an int"),
    (lambda d: ombrel.Device("127.0.0.1", 45000, 45001.0), TypeError, "WPORT must be an int"),
    (lambda d: ombrel.Device("127.0.0.1", True, 45001), TypeError, "RPORT must be an int"),
    (lambda d: ombrel.Device("127.0.0.1", 2**32 + 45000, 45001), ValueError,
     "RPORT 4295012296 is out of range (1 to 65535)"),
    (lambda d: ombrel.Device("127.0.0.1", 45000, 0), ValueError, "WPORT 0 is out of range"),
    (lambda d: ombrel.Device("127.0.0.1", -1, 45001), ValueError, "RPORT -1 is out of range"),
    (lambda d: ombrel.Device(127, 45000, 45001), TypeError, "address must be str or bytes"),
    (lambda d: ombrel.open(None, devlist="devlist.txt"), TypeError, "name must be str"),
    (lambda d: ombrel.open("sim", devlist=3), TypeError, "device list path must be a path"),
    (lambda d: d.query(123), TypeError, "command must be str or bytes, not int"),
    (lambda d: d.query("R\0R"), ValueError, "the command holds a NUL byte"),
    (lambda d: d.query("RXR", timeout=0), ValueError, "timeout 0 s is out of range"),
    (lambda d: d.query("RXR", timeout=0.0004), ValueError, "out of range (0.001 to 3600 s)"),
    (lambda d: d.query("RXR", timeout=2**40), ValueError, "out of range"),
    (lambda d: d.query("RXR", timeout="4"), TypeError, "timeout must be a number of seconds"),
    (lambda d: ombrel.fleet("*", "RXR", devlist="x", timeout=-2), ValueError, "out of range"),
    (lambda d: ombrel.fleet("*", 5, devlist="x"), TypeError, "command must be str or bytes"),
])
def test_arguments_of_the_wrong_type_or_range_are_refused_before_any_send(
        ombrel_sim, call, kind, text):
    with pytest.raises(kind) as raised:
        call(ombrel_sim.device)
    assert text in str(raised.value)
    if kind is ValueError:
        assert isinstance(raised.value, ombrel.InvalidArgument)
        assert raised.value.status == -2


def test_a_closed_device_refuses_queries(ombrel_sim):
    dev = ombrel.open("sim", devlist=ombrel_sim.devlist)
    dev.close()
    dev.close()
    with pytest.raises(ombrel.InvalidArgument, match="closed"):
        dev.query("RXR")


def test_the_star_import_keeps_the_builtin_open():
    names = {}
    exec("from ombrel import *", names)
    assert "open" not in names and "Device" in names and "Timeout" in names
    assert all(hasattr(ombrel, name) for name in ombrel.__all__)
    assert ombrel.open is not open
    # As a script: `from ombrel import *` then the built-in open() reads a file.
    script = "from ombrel import *\nprint(open(__file__).read(4))\n"
    out = subprocess.run([sys.executable, "-c", script.replace("__file__", repr(__file__))],
                         capture_output=True, text=True, check=True)
    assert out.stdout == '"""o\n'


def test_the_status_constants_are_the_library_s():
    for status in ombrel.Status:
        assert ombrel.Error(status, "").status == status
    texts = {ombrel.Status.OK: "success", ombrel.Status.TIMEOUT: "no reply in time",
             ombrel.Status.PORT: "cannot open the device's ports"}
    for status, text in texts.items():
        assert ombrel._lib.ombrel_strerror(status).decode() == text


def test_elapsed_is_in_microseconds(simulator):
    fast = simulator().device.query("RXR")
    assert 0 < fast.elapsed < 1
    slow = simulator(delay=0.03).device.query("RXR")
    assert 0.03 <= slow.elapsed < 4


def test_the_structs_have_the_header_s_layout():
    from ombrel import _library as c

    layouts = {
        c.Reply: (24, {"length": 0, "letter_ok": 8, "checksum_ok": 12, "elapsed_ms": 16,
                       "elapsed_us": 20}),
        c.Result: (40, {"ticket": 0, "status": 8, "reserved": 12, "reply": 16}),
        c.Outcome: (32, {"status": 0, "device": 4, "reply": 8}),
    }
    for struct, (size, offsets) in layouts.items():
        assert ctypes.sizeof(struct) == size
        assert {name: getattr(struct, name).offset for name in offsets} == offsets
