"""Loads libombrel and declares its C functions for ctypes.

The library is looked for, in order: at the path in the environment
variable OMBREL_LIBRARY; at the path that the install wrote into
``_paths.py`` beside this file; beside this file (a wheel's, the Windows
packages'); and by its name, as the system's loader finds it.
"""

from __future__ import annotations

import ctypes
import os
import sys
from typing import List

PAYLOAD_SIZE = 65536


ELAPSED_US_MOST = 2**31 - 1
"""elapsed_us past 35 minutes."""


class Reply(ctypes.Structure):
    """struct ombrel_reply: 24 bytes on every platform."""

    _fields_ = [
        ("length", ctypes.c_uint64),
        ("letter_ok", ctypes.c_int32),
        ("checksum_ok", ctypes.c_int32),
        ("elapsed_ms", ctypes.c_int32),
        ("elapsed_us", ctypes.c_int32),
    ]

    def seconds(self) -> float:
        """The time from the first frame to the reply (or to the end), in seconds."""
        if self.elapsed_us < ELAPSED_US_MOST:
            return self.elapsed_us / 1e6
        return self.elapsed_ms / 1e3


class Result(ctypes.Structure):
    """struct ombrel_result: 40 bytes on every platform."""

    _fields_ = [
        ("ticket", ctypes.c_uint64),
        ("status", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
        ("reply", Reply),
    ]


class Outcome(ctypes.Structure):
    """struct ombrel_outcome: 32 bytes on every platform."""

    _fields_ = [
        ("status", ctypes.c_int32),
        ("device", ctypes.c_int32),
        ("reply", Reply),
    ]


def _candidates() -> List[str]:
    """The paths and names to load the library from, in order."""
    found = []
    explicit = os.environ.get("OMBREL_LIBRARY")
    if explicit:
        found.append(explicit)
    try:
        from . import _paths  # written by the install

        found.append(_paths.LIBRARY)
    except ImportError:
        pass
    # Beside the package: a wheel's, or the Windows packages'.
    name = "ombrel.dll" if sys.platform == "win32" else "libombrel.so.1"
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    if os.path.isfile(beside):
        found.append(beside)
    found.append(name)
    return found


def _load() -> ctypes.CDLL:
    """The first candidate that loads; ImportError with every reason when none does."""
    reasons = []
    for candidate in _candidates():
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            reasons.append(f"{candidate}: {error}")
    raise ImportError("cannot load libombrel (" + "; ".join(reasons) + ")")


def _declare(lib: ctypes.CDLL) -> None:
    """Gives ctypes each function's result and argument types."""
    c_int, c_int32, c_size_t, c_char_p, c_void_p = (
        ctypes.c_int, ctypes.c_int32, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_void_p)
    handle_out = ctypes.POINTER(c_void_p)
    signatures = {
        "ombrel_open": (c_int, [c_char_p, c_int32, c_int32, handle_out]),
        "ombrel_open_listed": (c_int, [c_char_p, c_char_p, handle_out]),
        "ombrel_query": (c_int, [c_void_p, c_char_p, c_int32, c_char_p, c_size_t,
                                 ctypes.POINTER(Reply)]),
        "ombrel_close": (None, [c_void_p]),
        "ombrel_error_text": (c_int, [c_void_p, c_char_p, c_size_t]),
        "ombrel_submit": (c_int, [c_void_p, c_char_p, c_int32, ctypes.POINTER(ctypes.c_uint64)]),
        "ombrel_descriptor": (c_int, [c_void_p, ctypes.POINTER(ctypes.c_ssize_t)]),
        "ombrel_take": (c_int, [c_void_p, ctypes.POINTER(Result), c_char_p, c_size_t]),
        "ombrel_cancel": (c_int, [c_void_p, ctypes.c_uint64]),
        "ombrel_fleet_start": (c_int, [c_char_p, c_char_p, c_char_p, c_int32, handle_out]),
        "ombrel_fleet_size": (c_int32, [c_void_p]),
        "ombrel_fleet_device_name": (c_int, [c_void_p, c_int32, c_char_p, c_size_t]),
        "ombrel_fleet_next": (c_int, [c_void_p, c_int32, ctypes.POINTER(Outcome), c_char_p,
                                      c_size_t, c_char_p, c_size_t]),
        "ombrel_fleet_close": (None, [c_void_p]),
        "ombrel_list_name": (c_int, [c_char_p, c_char_p, c_int32, c_char_p, c_size_t]),
        "ombrel_strerror": (c_char_p, [c_int]),
        "ombrel_last_error": (c_char_p, []),
        "ombrel_version": (c_char_p, []),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


lib = _load()
_declare(lib)
