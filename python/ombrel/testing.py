"""Simulated devices for tests: ombrel-sim answering from a reply table.

    from ombrel.testing import simulated

    with simulated({"GETTEMP": "23.5 C"}, devices=2) as sim:
        assert sim.device.query("GETTEMP").text == "23.5 C"
        with ombrel.open("sim-2", devlist=sim.devlist) as other: ...

With pytest (the plugin is registered where the package is installed from
its wheel; elsewhere ``pytest_plugins = ["ombrel.testing"]`` in a
conftest.py), the fixture ``ombrel_sim`` is such a simulation, set up by
the test's ``ombrel_sim`` mark:

    @pytest.mark.ombrel_sim(replies={"GETTEMP": "23.5 C"})
    def test_temperature(ombrel_sim):
        assert read_temperature(ombrel_sim.device) == 23.5

A reply table is a dict of command to payload, or a YAML file (as
pyvisa-sim describes its instruments) of the same keywords as simulated():

    devices: 2
    delay: 0.05
    faults: [bad-checksum]
    replies:
      GETTEMP: 23.5 C

The simulator is the one in OMBREL_SIM, else the one installed with the
package, else ombrel-sim on PATH. Its ports are kept apart from every other
simulation's and test's (see _ports).
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Union

from ._arguments import PathLike
from ._ports import PortLocks
from .device import DEFAULT_TIMEOUT, Device, open as open_listed

__all__ = ["FAULTS", "Record", "Simulation", "find_simulator", "load_table", "ombrel_sim",
           "simulated", "start"]

Table = Union[Mapping[str, str], PathLike, None]

FAULTS = ("wrong-letter", "bad-checksum", "lower-case", "no-nul", "twice")
"""The faults a simulation can show, as ombrel-sim's options name them."""


@dataclass(frozen=True)
class Record:
    """One device of a simulation's device list."""

    name: str
    ip: str
    rport: int
    wport: int


def find_simulator() -> str:
    """The ombrel-sim program the simulations run."""
    candidates = [os.environ.get("OMBREL_SIM", "")]
    try:
        from . import _paths  # written by the install

        candidates.append(getattr(_paths, "SIMULATOR", ""))
    except ImportError:
        pass
    here = Path(__file__).resolve().parent / "bin"
    candidates += [str(here / "ombrel-sim.exe"), str(here / "ombrel-sim"),
                   shutil.which("ombrel-sim") or ""]
    for candidate in candidates:
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    raise FileNotFoundError("no ombrel-sim: set OMBREL_SIM to its path, or install it")


def _table_lines(replies: Mapping[str, str]) -> str:
    """The reply table as ombrel-sim reads it, each entry checked."""
    lines = []
    for command, payload in replies.items():
        if not isinstance(command, str) or not isinstance(payload, str):
            raise TypeError(f"a reply table maps str to str, not {command!r}: {payload!r}")
        if not command or any(c in command for c in "\t\r\n\0") or command.startswith("#"):
            raise ValueError(f"the command {command!r} cannot be in a reply table")
        if any(c in payload for c in "\r\n\0"):
            raise ValueError(f"the payload of {command!r} holds a line break or NUL")
        lines.append(f"{command}\t{payload}\n")
    return "".join(lines)


def load_table(path: PathLike) -> Dict[str, Any]:
    """The keywords of simulated() that the YAML file at `path` gives."""
    import yaml  # PyYAML (python3-yaml), needed only for a YAML table

    with open(path, encoding="utf-8") as stream:
        # Every scalar as written: a payload of +1.250E+00 stays that text.
        document = yaml.load(stream, Loader=yaml.BaseLoader)
    where = os.fspath(path)
    numbers = {"devices": int, "silent_every": int, "drop_every": int, "payload_size": int,
               "delay": float}
    if not isinstance(document, dict) or not set(document) <= {"replies", "faults", *numbers}:
        raise ValueError(f"{where}: a mapping of replies, faults, {', '.join(numbers)} only")
    if not isinstance(document.get("replies", {}), dict):
        raise ValueError(f"{where}: replies is not a mapping of command to payload")
    if not isinstance(document.get("faults", []), list):
        raise ValueError(f"{where}: faults is not a list")
    for key, kind in numbers.items():
        if key in document:
            try:
                document[key] = kind(document[key])
            except (TypeError, ValueError):
                raise ValueError(f"{where}: {key} {document[key]!r} is not a number") from None
    document.setdefault("replies", {})
    return document


def _options(devices: int, delay: Optional[float], silent_every: Optional[int],
             drop_every: Optional[int], payload_size: Optional[int],
             faults: Sequence[str]) -> List[str]:
    """ombrel-sim's options for the keywords of simulated()."""
    options = ["--devices", str(_count(devices, "devices"))]
    if payload_size is not None:
        options += ["--payload-size", str(_count(payload_size, "payload_size", 0))]
    if delay is not None:
        if isinstance(delay, bool) or not isinstance(delay, (int, float)) or not delay >= 0:
            raise ValueError(f"delay {delay!r} is not a number of seconds from 0")
        options += ["--delay", str(round(delay * 1000))]
    if silent_every is not None:
        options += ["--silent-every", str(_count(silent_every, "silent_every"))]
    if drop_every is not None:
        options += ["--drop-every", str(_count(drop_every, "drop_every"))]
    for fault in faults:
        if fault not in FAULTS:
            raise ValueError(f"unknown fault {fault!r}: one of {', '.join(FAULTS)}")
        options.append("--" + fault)
    return options


def _count(value: object, what: str, least: int = 1) -> int:
    """`value` as a count of `what`, at least `least`."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {value!r}")
    if value < least:
        raise ValueError(f"{what} {value} is below {least}")
    return value


class Simulation:
    """A running ombrel-sim and the device list it wrote; stop() ends it."""

    def __init__(self, options: List[str], table: Optional[str], address: str,
                 simulator: Optional[str]) -> None:
        self._ports = PortLocks()
        self._folder = Path(tempfile.mkdtemp(prefix="ombrel-sim-"))
        self._device: Optional[Device] = None
        self._process: Optional[subprocess.Popen] = None
        self.devlist = self._folder / "devlist.txt"
        """The device list of the simulated devices, named sim (one) or sim-1, sim-2, ..."""
        try:
            self._start(options, table, address, simulator or find_simulator())
        except BaseException:
            self.stop()
            raise
        self.records = [self._record(line) for line in self.devlist.read_text().splitlines()]
        """The device list's records, in its order."""
        self.names = [record.name for record in self.records]

    @staticmethod
    def _record(line: str) -> Record:
        """A line of the device list the simulator wrote."""
        name, ip, rport, wport = line.split()
        return Record(name, ip, int(rport), int(wport))

    def _start(self, options: List[str], table: Optional[str], address: str,
               simulator: str) -> None:
        """Starts the simulator on ports of its own; returns once it listens."""
        command = [simulator, "--address", address, "--rport", str(self._ports.take()),
                   "--wport", str(self._ports.take()), "--devlist", str(self.devlist),
                   "--quiet", *options]
        if table is not None:
            (self._folder / "replies.txt").write_text(table, encoding="utf-8")
            command += ["--replies", str(self._folder / "replies.txt")]
        self._log = (self._folder / "stderr.txt").open("w+", encoding="utf-8")
        self._process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=self._log, text=True)
        # It writes the device list, then says it listens; a failure ends it.
        assert self._process.stdout is not None
        self.banner = self._process.stdout.readline().rstrip("\n")
        """What the simulator said once it listened."""
        if not self.banner.startswith("listening on"):
            self._process.wait()
            self._log.seek(0)
            reason = self._log.read().strip() or f"exit status {self._process.returncode}"
            raise RuntimeError(f"ombrel-sim did not start: {reason}")

    @property
    def device(self) -> Device:
        """The first device, open until the simulation stops."""
        if self._device is None:
            self._device = self.open()
        return self._device

    def open(self, name: Optional[str] = None, *, timeout: float = DEFAULT_TIMEOUT) -> Device:
        """Opens device `name` of the simulation (None: the first); the caller closes it."""
        return open_listed(self.names[0] if name is None else name, self.devlist,
                           timeout=timeout)

    def stop(self) -> None:
        """Closes the device, stops the simulator, lets its ports go, removes its files."""
        if self._device is not None:
            self._device.close()
            self._device = None
        process, self._process = self._process, None
        if process is not None:
            if process.poll() is None:
                process.terminate()  # SIGTERM stops it at once
            process.wait()
            assert process.stdout is not None
            process.stdout.close()
            self._log.close()
        self._ports.close()
        shutil.rmtree(self._folder, ignore_errors=True)

    def __enter__(self) -> "Simulation":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()


def start(replies: Table = None, *, devices: int = 1, delay: Optional[float] = None,
          silent_every: Optional[int] = None, drop_every: Optional[int] = None,
          payload_size: Optional[int] = None, faults: Sequence[str] = (), address: str = "127.0.0.1",
          simulator: Optional[str] = None) -> Simulation:
    """Starts `devices` simulated devices on `address` onward that answer
    from `replies` (a dict of command to payload, or a YAML file's path;
    None: the built-in commands, RXR answering the version), each reply
    `delay` seconds late, every `silent_every`th device silent, every
    `drop_every`th frame ignored, every reply `payload_size` bytes of digits
    when given, with `faults` (see FAULTS) in every reply."""
    settings: Dict[str, Any] = dict(devices=devices, delay=delay, silent_every=silent_every,
                                    drop_every=drop_every, payload_size=payload_size,
                                    faults=faults)
    if replies is not None and not isinstance(replies, Mapping):
        settings.update(load_table(replies))
        replies = settings.pop("replies")
    table = None if replies is None else _table_lines(replies)
    return Simulation(_options(**settings), table, address, simulator)


@contextlib.contextmanager
def simulated(replies: Table = None, **settings: Any) -> Iterator[Simulation]:
    """start() for a ``with`` block: the simulation stops at its end."""
    with start(replies, **settings) as simulation:
        yield simulation


def pytest_configure(config: Any) -> None:
    """Declares the ombrel_sim mark to pytest."""
    config.addinivalue_line(
        "markers", "ombrel_sim(replies=None, **settings): the ombrel_sim fixture's "
        "simulation, as ombrel.testing.start() takes it")


try:
    import pytest
except ImportError:  # the fixture is for pytest alone
    pass
else:
    @pytest.fixture
    def ombrel_sim(request: Any) -> Iterator[Simulation]:
        """A simulation set up by the test's ombrel_sim mark (none: one device
        with the built-in commands), stopped after the test."""
        mark = request.node.get_closest_marker("ombrel_sim")
        arguments, keywords = (mark.args, mark.kwargs) if mark else ((), {})
        with simulated(*arguments, **keywords) as simulation:
            yield simulation


def _sleep() -> None:
    """Waits for a signal (an hour at most where signal.pause is missing)."""
    if hasattr(signal, "pause"):
        signal.pause()
    else:
        time.sleep(3600)


def main(argv: Sequence[str]) -> int:
    """python -m ombrel.testing DEVLIST [ombrel-sim options]: a simulation on
    ports kept apart from the tests', its device list written to DEVLIST, its
    start line on stdout, until SIGTERM or SIGINT."""
    if len(argv) < 1 or argv[0].startswith("-"):
        print("usage: python -m ombrel.testing DEVLIST [ombrel-sim options]", file=sys.stderr)
        return 2
    simulation = Simulation(list(argv[1:]), None, "127.0.0.1", None)
    try:
        shutil.copyfile(simulation.devlist, argv[0])
        print(simulation.banner, flush=True)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        while True:
            _sleep()
    except KeyboardInterrupt:
        return 0
    finally:
        simulation.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
