"""The package as users install it: its wheel, and `pip install ./python`,
each into a fresh virtual environment, offline, then a query there."""

from __future__ import annotations

import ctypes.util
import os
import re
import stat
import tarfile
import subprocess
import sys
import zipfile
from pathlib import Path
from typing import Dict, List

import pytest

PACKAGE = Path(__file__).resolve().parent.parent
EXAMPLE = PACKAGE.parent / "examples" / "test_simulated_device.py"

# What the installed package does, with nothing in the environment to help it.
QUERY = """
import ombrel, ombrel.testing
assert ombrel._lib._name.startswith(ombrel.__path__[0]), ombrel._lib._name
with ombrel.testing.simulated({"GETTEMP": "23.5 C"}) as sim:
    print(sim.device.query("GETTEMP").text, ombrel.testing.find_simulator())
"""


def clean_environment() -> Dict[str, str]:
    """The tests' environment without what points at the build tree."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("OMBREL_LIBRARY", "OMBREL_SIM", "PYTHONPATH")}
    env["PIP_NO_INDEX"] = "1"  # offline: nothing may come from an index
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def run(command: List[str], cwd: Path, env: Dict[str, str]) -> str:
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    assert done.returncode == 0, f"{command}: {done.stdout}{done.stderr}"
    return done.stdout


def fresh_venv(folder: Path, *options: str) -> Path:
    """A new virtual environment of this Python, with its pip; its python."""
    done = subprocess.run([sys.executable, "-m", "venv", *options, str(folder)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"no venv with pip for {sys.executable} (python3-venv): {done.stderr}")
    return folder / ("Scripts" if sys.platform == "win32" else "bin") / "python"


def test_the_wheel_carries_the_library_and_the_simulator(tmp_path: Path):
    env = dict(clean_environment(), OMBREL_LIBRARY=os.environ["OMBREL_LIBRARY"],
               OMBREL_SIM=os.environ["OMBREL_SIM"])
    run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", str(tmp_path / "dist"),
         str(PACKAGE)], tmp_path, env)
    [wheel] = (tmp_path / "dist").glob("ombrel-*.whl")
    assert wheel.name.endswith(("-py3-none-linux_x86_64.whl", "-py3-none-linux_aarch64.whl"))
    with zipfile.ZipFile(wheel) as archive:
        modes = {i.filename: i.external_attr >> 16 for i in archive.infolist()}
        entry_points = archive.read(next(n for n in modes if n.endswith("entry_points.txt")))
    assert stat.S_IMODE(modes["ombrel/bin/ombrel-sim"]) == 0o755
    assert "ombrel/libombrel.so.1" in modes and "ombrel/testing.py" in modes
    assert not any(name.endswith("_paths.py") for name in modes)
    assert b"[pytest11]\nombrel.testing = ombrel.testing\n" in entry_points

    # Installed in a fresh environment (with the system's pytest beside it).
    python = fresh_venv(tmp_path / "venv", "--system-site-packages")
    run([str(python), "-m", "pip", "install", str(wheel)], tmp_path, clean_environment())
    out = run([str(python), "-c", QUERY], tmp_path, clean_environment())
    assert out == f"23.5 C {tmp_path}/venv/lib/python{sys.version_info.major}." \
                  f"{sys.version_info.minor}/site-packages/ombrel/bin/ombrel-sim\n"
    # Its pytest plugin serves the example's fixture with no conftest and no -p.
    out = run([str(python), "-m", "pytest", "-q", "-p", "no:cacheprovider", str(EXAMPLE)],
              tmp_path, clean_environment())
    assert "4 passed" in out


def test_pip_install_of_the_source_folder_builds_the_library(tmp_path: Path):
    python = fresh_venv(tmp_path / "venv")
    env = clean_environment()
    # The build is the project's own CMake build, not a sanitized one.
    env.pop("LD_PRELOAD", None)
    run([str(python), "-m", "pip", "install", str(PACKAGE)], tmp_path, env)
    out = run([str(python), "-c", QUERY], tmp_path, clean_environment())
    assert out.startswith("23.5 C ")
    assert not list(PACKAGE.glob("*.egg-info")) and not (PACKAGE / "build").exists()


def test_the_sdist_builds_a_wheel_over_a_library_it_is_given(tmp_path: Path):
    env = dict(clean_environment(), OMBREL_LIBRARY=os.environ["OMBREL_LIBRARY"])
    script = ("import sys; sys.path.insert(0, sys.argv[1]); import ombrel_backend;"
              "print(ombrel_backend.build_sdist(sys.argv[2]))")
    name = run([sys.executable, "-c", script, str(PACKAGE / "backend"), str(tmp_path)],
               tmp_path, env).strip()
    with tarfile.open(tmp_path / name) as archive:
        archive.extractall(tmp_path / "unpacked")
    [tree] = (tmp_path / "unpacked").iterdir()
    assert (tree / "LICENSE").is_file() and (tree / "PKG-INFO").is_file()
    run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", str(tmp_path / "dist"),
         str(tree)], tmp_path, env)
    [wheel] = (tmp_path / "dist").glob("ombrel-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
    # Without the project around, no simulator: the library alone, as given.
    assert "ombrel/libombrel.so.1" in names and "ombrel/bin/ombrel-sim" not in names
    # With neither a library nor the project: the system's libombrel1 under
    # a wheel of the package alone, or, without one, a line that says so.
    done = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-w",
                           str(tmp_path / "alone"), str(tree)], cwd=tmp_path,
                          env=clean_environment(), capture_output=True, text=True)
    if ctypes.util.find_library("ombrel"):
        assert [w.name for w in (tmp_path / "alone").iterdir()] == \
            [re.sub(r"-py3-none-.*\.whl$", "-py3-none-any.whl", wheel.name)]
    else:
        assert done.returncode != 0
        assert "no libombrel to build the ombrel wheel with" in done.stdout + done.stderr
