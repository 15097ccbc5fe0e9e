"""The package's own build backend (PEP 517), with nothing to download:
``pip install ./python`` and ``pip wheel ./python`` work offline.

The wheel carries libombrel and ombrel-sim beside the package, which then
needs no other install. They come, in order, from:
  - the files named by the environment variables OMBREL_LIBRARY and
    OMBREL_SIM (the simulator may be left out), as a build tree has them;
  - a build of the source tree around this folder with CMake (the
    project's own build: cmake, a C++ compiler and its libraries);
  - none, when the system has libombrel installed (a Debian libombrel1):
    the package then loads that one.
"""

from __future__ import annotations

import base64
import csv
import ctypes
import ctypes.util
import hashlib
import io
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

HERE = Path(__file__).resolve().parent.parent  # python/
SOURCE = HERE.parent  # the project, when the package is in its tree
NAME = "ombrel"
SUMMARY = "UDP exchange with Ombrel devices: checksummed, sequence-lettered frames"
LIBRARY_FILE = "ombrel.dll" if sys.platform == "win32" else "libombrel.so.1"
SIMULATOR_FILE = "ombrel-sim.exe" if sys.platform == "win32" else "ombrel-sim"


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    """Nothing to install before the build."""
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    """Nothing to install before the build."""
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    """Writes the wheel into `wheel_directory`; returns its file name."""
    with tempfile.TemporaryDirectory(prefix="ombrel-wheel-") as scratch:
        library, simulator = _native_files(Path(scratch))
        version = _version(library)
        tag = _platform_tag() if library else "any"
        name = f"{NAME}-{version}-py3-none-{tag}.whl"
        files = _package_files()
        if library:
            files[f"{NAME}/{LIBRARY_FILE}"] = (_stripped(library, Path(scratch)), 0o644)
        if simulator:
            files[f"{NAME}/bin/{SIMULATOR_FILE}"] = (_stripped(simulator, Path(scratch)), 0o755)
        _write_wheel(Path(wheel_directory) / name, version, tag, files)
    return name


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    """The package's own files, without the project around them: built, it
    finds libombrel as OMBREL_LIBRARY names it or as the system has it."""
    version = _version(_system_library() or _built_library_or_none())
    base = f"{NAME}-{version}"
    path = Path(sdist_directory) / f"{base}.tar.gz"
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for relative in ["pyproject.toml", "backend/ombrel_backend.py",
                         *sorted(_package_names())]:
            archive.add(HERE / relative, arcname=f"{base}/{relative}")
        license_file = _license()
        if license_file:
            archive.add(license_file, arcname=f"{base}/LICENSE")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        metadata = _metadata(version).encode()
        info.size = len(metadata)
        archive.addfile(info, io.BytesIO(metadata))
    return path.name


def _package_names() -> List[str]:
    """The package's own files, relative to python/."""
    package = HERE / NAME
    return [str(p.relative_to(HERE)) for p in sorted(package.iterdir())
            if p.suffix == ".py" and p.name != "_paths.py" or p.name == "py.typed"]


def _package_files() -> Dict[str, Tuple[bytes, int]]:
    """The wheel's package files: their contents and modes, by path."""
    return {name.replace(os.sep, "/"): ((HERE / name).read_bytes(), 0o644)
            for name in _package_names()}


def _native_files(scratch: Path) -> Tuple[Optional[Path], Optional[Path]]:
    """The library and the simulator the wheel carries (None: none)."""
    library, simulator = os.environ.get("OMBREL_LIBRARY"), os.environ.get("OMBREL_SIM")
    if library:
        return _existing(library, "OMBREL_LIBRARY"), simulator and _existing(simulator,
                                                                             "OMBREL_SIM")
    if (SOURCE / "src" / "lib" / "ombrel.h").is_file() and shutil.which("cmake"):
        return _cmake_build(scratch / "build")
    if _system_library():
        return None, None
    raise RuntimeError("no libombrel to build the ombrel wheel with: set OMBREL_LIBRARY to "
                       "a built libombrel, build from the project's source tree (with cmake), "
                       "or install libombrel1")


def _existing(path: str, variable: str) -> Path:
    """The file at `path`, which `variable` names; an error when there is none."""
    if not os.path.isfile(path):
        raise RuntimeError(f"{variable}={path}: no such file")
    return Path(path)


def _cmake_build(build: Path) -> Tuple[Path, Path]:
    """The project's build of the library and the simulator alone, in `build`."""
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    _run(["cmake", "-S", str(SOURCE), "-B", str(build), *generator,
          "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"])
    _run(["cmake", "--build", str(build), "--parallel", "--target", "ombrel", "ombrel-sim"])
    return build / "src" / "lib" / LIBRARY_FILE, build / SIMULATOR_FILE


def _run(command: List[str]) -> None:
    """Runs `command`; its output, when it fails, in the exception."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        tail = "\n".join(done.stdout.splitlines()[-30:])
        raise RuntimeError(f"{' '.join(command)} failed (exit status {done.returncode}):\n{tail}")


def _system_library() -> Optional[str]:
    """The libombrel the system's loader finds, if any."""
    return ctypes.util.find_library("ombrel")


def _built_library_or_none() -> Optional[Path]:
    """The library OMBREL_LIBRARY names, if any."""
    library = os.environ.get("OMBREL_LIBRARY")
    return Path(library) if library else None


def _version(library: Optional[Path]) -> str:
    """The version the library gives, or the project's, as its CMakeLists.txt says."""
    found = str(library) if library else _system_library()
    if found:
        function = ctypes.CDLL(found).ombrel_version
        function.restype = ctypes.c_char_p
        return function().decode("ascii")
    for line in (SOURCE / "CMakeLists.txt").read_text().splitlines():
        words = line.replace("(", " ").split()
        if words[:1] == ["project"] and "VERSION" in words:
            return words[words.index("VERSION") + 1]
    raise RuntimeError("cannot tell the version: no libombrel and no project around")


def _license() -> Optional[Path]:
    """The project's licence: beside the package in an sdist, else the tree's."""
    for candidate in (HERE / "LICENSE", SOURCE / "LICENSE"):
        if candidate.is_file():
            return candidate
    return None


def _platform_tag() -> str:
    """This platform's wheel tag, as linux_x86_64."""
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


def _stripped(path: Path, scratch: Path) -> bytes:
    """The program's contents without its symbols, where strip is at hand."""
    copy = scratch / "stripped" / path.name
    copy.parent.mkdir(exist_ok=True)
    shutil.copyfile(path, copy)
    if sys.platform != "win32" and shutil.which("strip"):
        _run(["strip", "--strip-unneeded", str(copy)])
    return copy.read_bytes()


def _metadata(version: str) -> str:
    """The package's core metadata (METADATA, PKG-INFO)."""
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {version}\nSummary: {SUMMARY}\n"
            "License: MIT\nRequires-Python: >=3.8\n")


def _write_wheel(path: Path, version: str, tag: str, files: Dict[str, Tuple[bytes, int]]) -> None:
    """The wheel of `files` at `path`, with its metadata and RECORD."""
    info = f"{NAME}-{version}.dist-info"
    files[f"{info}/METADATA"] = (_metadata(version).encode(), 0o644)
    files[f"{info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: ombrel_backend\nRoot-Is-Purelib: "
        f"{'true' if tag == 'any' else 'false'}\nTag: py3-none-{tag}\n".encode(), 0o644)
    # Registered under the module's own name, so that a conftest's
    # pytest_plugins = ["ombrel.testing"] finds it loaded already.
    files[f"{info}/entry_points.txt"] = (b"[pytest11]\nombrel.testing = ombrel.testing\n", 0o644)
    license_file = _license()
    if license_file:
        files[f"{info}/LICENSE"] = (license_file.read_bytes(), 0o644)
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for name, (data, _) in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        writer.writerow([name, f"sha256={digest}", len(data)])
    writer.writerow([f"{info}/RECORD", "", ""])
    files[f"{info}/RECORD"] = (record.getvalue().encode(), 0o644)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, (data, mode) in files.items():
            entry = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            entry.external_attr = (0o100000 | mode) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
