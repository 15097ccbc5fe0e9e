"""The exceptions of the ombrel package, one for each failure of the library,
all under ombrel.Error, and the library's statuses as constants."""

from __future__ import annotations

import enum
from typing import Dict, Optional, Type

from ._library import lib


class Status(enum.IntEnum):
    """The library's statuses: 0 on success, negative on failure, positive for
    a reply that came but may answer another exchange."""

    OK = 0
    LETTER_MISMATCH = 1
    TIMEOUT = -1
    ARGUMENT = -2
    DEVLIST = -3
    NOT_FOUND = -4
    PORT = -5
    SEND = -6
    MEMORY = -7
    DONE = -8
    PENDING = -9
    STOPPED = -10
    INTERNAL = -11


class Error(Exception):
    """A failure of the library, with its status and its reason."""

    def __init__(self, status: int, reason: str) -> None:
        super().__init__(reason)
        self.status = status
        """The library's status (a Status when it is one of them)."""
        self.reason = reason


class Timeout(Error, TimeoutError):
    """Frames went out, and no reply came in time."""


class InvalidArgument(Error, ValueError):
    """An argument the library refuses: a port, a timeout or a command out of range."""


class ListError(Error):
    """The device list cannot be read, or a record of it is incomplete."""


class NoSuchDevice(Error, LookupError):
    """No device of the device list has that name or matches the pattern."""


class PortInUse(Error, OSError):
    """The device's local ports cannot be opened: another program holds them,
    or they clash with another device's."""


class NotSent(Error):
    """No frame went out: the send failed, or no letter or time was left."""


class OutOfMemory(Error, MemoryError):
    """The library ran out of memory."""


class Stopped(Error):
    """The exchange was stopped before it was done (its fleet closed, or it was cancelled)."""


class InternalError(Error):
    """A fault inside the library."""


class LetterMismatch(Error):
    """A reply came under another letter only: it may answer another exchange.
    The reply is in `reply`, to show, not to trust."""

    def __init__(self, status: int, reason: str, reply: Optional[object] = None) -> None:
        super().__init__(status, reason)
        self.reply = reply
        """The Reply that came under the other letter."""


_KINDS: Dict[int, Type[Error]] = {
    Status.TIMEOUT: Timeout,
    Status.ARGUMENT: InvalidArgument,
    Status.DEVLIST: ListError,
    Status.NOT_FOUND: NoSuchDevice,
    Status.PORT: PortInUse,
    Status.SEND: NotSent,
    Status.MEMORY: OutOfMemory,
    Status.STOPPED: Stopped,
    Status.INTERNAL: InternalError,
    Status.LETTER_MISMATCH: LetterMismatch,
}


def text_of(data: bytes) -> str:
    """Bytes from the device or the library as text, undecodable bytes replaced."""
    return data.decode("utf-8", errors="replace")


def status_of(status: int) -> int:
    """`status` as a Status when it is one, else the number itself."""
    try:
        return Status(status)
    except ValueError:
        return status


def error_for(status: int, detail: str = "") -> Error:
    """The exception for `status`, with the library's text and `detail`."""
    reason = text_of(lib.ombrel_strerror(status))
    if detail:
        reason = f"{reason}: {detail}"
    return _KINDS.get(status, Error)(status_of(status), reason)


def failure(status: int) -> Error:
    """The exception for a failed `status`, read on the thread that got it."""
    return error_for(status, text_of(lib.ombrel_last_error() or b""))


def check(status: int) -> None:
    """Raises the exception for `status` when it is a failure."""
    if status < 0:
        raise failure(status)


def invalid(detail: str) -> InvalidArgument:
    """The exception for an argument this package refuses before the library sees it."""
    error = error_for(Status.ARGUMENT, detail)
    assert isinstance(error, InvalidArgument)
    return error
