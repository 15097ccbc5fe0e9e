"""Fixtures: the real ombrel-sim (path in OMBREL_SIM) on loopback, with
the device list it writes."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path
from typing import Iterator, List

import pytest


class Simulator:
    """ombrel-sim on 127.0.0.1 onward with free ports; `devlist` names its devices."""

    def __init__(self, folder: Path, options: List[str]) -> None:
        self.devlist = folder / "devlist.txt"
        self.process = subprocess.Popen(
            [os.environ["OMBREL_SIM"], "--address", "127.0.0.1", "--rport", "0", "--wport", "0",
             "--devlist", str(self.devlist), "--quiet", *options],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        # It writes the device list, then says it listens.
        line = self.process.stdout.readline()
        if not line.startswith("listening on"):
            self.stop()
            raise RuntimeError(f"ombrel-sim did not start: {line!r}")
        self.records = [record.split() for record in self.devlist.read_text().splitlines()]

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def simulator(tmp_path: Path) -> Iterator[callable]:
    """Starts simulators with the options given; each is stopped after the test."""
    started = []

    def start(*options: str) -> Simulator:
        folder = tmp_path / f"sim{len(started)}"
        folder.mkdir()
        sim = Simulator(folder, list(options))
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture(autouse=True)
def own_runtime_folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """The library keeps its letter ledgers in the test's own folder, not the user's."""
    folder = tmp_path / "runtime"
    folder.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(folder))
