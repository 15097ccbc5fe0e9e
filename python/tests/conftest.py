"""The package's tests run the real ombrel-sim (path in OMBREL_SIM) on
loopback through ombrel.testing, whose fixture ombrel_sim they use too."""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING, Callable, Iterator, List, Tuple

import pytest

from ombrel._ports import PortLocks

if TYPE_CHECKING:
    from ombrel.testing import Simulation

pytest_plugins = ["ombrel.testing"]


@pytest.fixture
def simulator() -> Iterator[Callable[..., "Simulation"]]:
    """Starts simulations as ombrel.testing.start() does; each stops after the test."""
    from ombrel.testing import start

    started: List["Simulation"] = []

    def begin(*arguments: object, **settings: object) -> "Simulation":
        started.append(start(*arguments, **settings))
        return started[-1]

    yield begin
    for simulation in started:
        simulation.stop()


@pytest.fixture(autouse=True)
def own_runtime_folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """The library keeps its letter ledgers in the test's own folder, not the user's."""
    folder = tmp_path / "runtime"
    folder.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(folder))


@pytest.fixture
def silent_ports() -> Iterator[Tuple[int, int]]:
    """Two ports, held apart from every test's, where nothing answers."""
    locks = PortLocks()
    yield locks.take(), locks.take()
    locks.close()
