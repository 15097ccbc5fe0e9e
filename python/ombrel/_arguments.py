"""The checks of the package's arguments before they reach the library:
TypeError for a value of the wrong type, ombrel.InvalidArgument (a
ValueError) for one out of range, each naming the value."""

from __future__ import annotations

import math
import os
from typing import Union

from .errors import invalid

PathLike = Union[str, "os.PathLike[str]"]

LONGEST_TIMEOUT = 3600.0
"""The longest wait for a reply the library takes, in seconds."""


def _refuse_type(value: object, what: str, wanted: str) -> TypeError:
    """The TypeError for `value`, of a type the `what` cannot have."""
    return TypeError(f"the {what} must be {wanted}, not {type(value).__name__} {value!r:.60}")


def port(value: object, what: str) -> int:
    """`value` as a UDP port, 1 to 65535."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise _refuse_type(value, what, "an int")
    if not 1 <= value <= 65535:
        raise invalid(f"{what} {value} is out of range (1 to 65535)")
    return value


def timeout_ms(seconds: object, what: str = "timeout") -> int:
    """`seconds` (a number, 0.001 to 3600) as the library's milliseconds."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise _refuse_type(seconds, what, "a number of seconds")
    milliseconds = round(seconds * 1000) if math.isfinite(seconds) else -1
    if not 1 <= milliseconds <= LONGEST_TIMEOUT * 1000:
        raise invalid(f"{what} {seconds!r} s is out of range (0.001 to 3600 s)")
    return milliseconds


def encoded(text: object, what: str) -> bytes:
    """`text` (str or bytes) as the bytes the library takes: UTF-8, no NUL."""
    if isinstance(text, str):
        data = text.encode("utf-8")
    elif isinstance(text, (bytes, bytearray, memoryview)):
        data = bytes(text)
    else:
        raise _refuse_type(text, what, "str or bytes")
    if b"\0" in data:
        raise invalid(f"the {what} holds a NUL byte")
    return data


def command(text: object) -> bytes:
    """A device command: str or bytes, no NUL (the library checks its length)."""
    return encoded(text, "command")


def path(value: object, what: str) -> bytes:
    """A file's path (str, bytes or os.PathLike) as the library takes it."""
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise _refuse_type(value, what, "a path")
    return encoded(os.fsencode(value), what)
