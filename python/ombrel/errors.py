"""The exceptions of the ombrel package."""

from __future__ import annotations

from ._library import ERR_TIMEOUT, lib


class Error(Exception):
    """A failure of the library, with its status and its reason."""

    def __init__(self, status: int, reason: str) -> None:
        super().__init__(reason)
        self.status = status
        self.reason = reason


class Timeout(Error, TimeoutError):
    """No reply came in time."""


def text_of(data: bytes) -> str:
    """Bytes from the device or the library as text, undecodable bytes replaced."""
    return data.decode("utf-8", errors="replace")


def failure(status: int) -> Error:
    """The exception for a negative `status`, read on the thread that got it."""
    reason = text_of(lib.ombrel_strerror(status))
    detail = text_of(lib.ombrel_last_error() or b"")
    if detail:
        reason = f"{reason}: {detail}"
    kind = Timeout if status == ERR_TIMEOUT else Error
    return kind(status, reason)


def check(status: int) -> None:
    """Raises the exception for `status` when it is a failure."""
    if status < 0:
        raise failure(status)
