"""One device: open it, query it, close it."""

from __future__ import annotations

import asyncio
import ctypes
import threading
from dataclasses import dataclass
from typing import Optional, Union

from . import _arguments as arguments
from ._arguments import PathLike
from ._handle import Handle
from ._library import PAYLOAD_SIZE, Reply as _CReply, lib
from .errors import LetterMismatch, Status, check, error_for, invalid, text_of

DEFAULT_TIMEOUT = 4.0
"""A new device's timeout, in seconds."""


@dataclass(frozen=True)
class Reply:
    """A device's reply: its payload and how it passed the checks."""

    payload: bytes
    """The payload, as it came."""
    letter_ok: bool
    """The reply carried the frame's sequence letter."""
    checksum_ok: bool
    """The reply carried its payload's checksum."""
    elapsed: float
    """Seconds from the first frame to the reply."""

    @property
    def text(self) -> str:
        """The payload as text (UTF-8; undecodable bytes replaced)."""
        return text_of(self.payload)


class Device(Handle):
    """A device at an IPv4 address that reads frames on `rport` and writes
    replies to `wport`. Its ports are open until close(), or the end of a
    ``with`` block. One query at a time: queries from several threads or
    tasks wait for each other. `timeout` is the wait for a reply of the
    queries that name none, in seconds."""

    _free = staticmethod(lib.ombrel_close)

    def __init__(self, ip: str, rport: int, wport: int, *,
                 timeout: float = DEFAULT_TIMEOUT) -> None:
        self._prepare(timeout)
        address = arguments.encoded(ip, "address")
        rport = arguments.port(rport, "RPORT")
        wport = arguments.port(wport, "WPORT")
        check(lib.ombrel_open(address, rport, wport, ctypes.byref(self._handle)))

    def _prepare(self, timeout: float) -> None:
        """The state every device has before its handle is opened."""
        Handle.__init__(self)
        self.timeout = timeout
        self._lock = threading.Lock()
        self._buffer = ctypes.create_string_buffer(PAYLOAD_SIZE)

    @classmethod
    def _listed(cls, name: str, devlist: PathLike, timeout: float) -> "Device":
        device = cls.__new__(cls)
        device._prepare(timeout)
        path = arguments.path(devlist, "device list path")
        check(lib.ombrel_open_listed(path, arguments.encoded(name, "name"),
                                     ctypes.byref(device._handle)))
        return device

    @property
    def timeout(self) -> float:
        """The wait for a reply, in seconds (0.001 to 3600), of queries that name none."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        arguments.timeout_ms(seconds, "device timeout")
        self._timeout = seconds

    def _timeout_ms(self, timeout: Optional[float]) -> int:
        return arguments.timeout_ms(self._timeout if timeout is None else timeout)

    def query(self, command: Union[str, bytes], timeout: Optional[float] = None) -> Reply:
        """Sends `command` and waits up to `timeout` seconds (None: the
        device's `timeout`) for the reply.

        Raises ombrel.Timeout when none comes, ombrel.LetterMismatch when
        only a reply under another letter came, ombrel.Error on any other
        failure."""
        data = arguments.command(command)
        wait = self._timeout_ms(timeout)
        reply = _CReply()
        with self._lock:
            if not self._handle:
                raise invalid("the device is closed")
            status = lib.ombrel_query(self._handle, data, wait, self._buffer, PAYLOAD_SIZE,
                                      ctypes.byref(reply))
            check(status)
            payload = self._buffer.raw[: reply.length]
        return _answer(status, Reply(payload, bool(reply.letter_ok), bool(reply.checksum_ok),
                                     reply.seconds()))

    async def aquery(self, command: Union[str, bytes],
                     timeout: Optional[float] = None) -> Reply:
        """query() for asyncio: the wait runs on a worker thread, not the event loop."""
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, self.query, command, timeout)

    def close(self) -> None:
        """Closes the device's ports; further queries fail."""
        with self._lock:
            super().close()


def _answer(status: int, reply: Reply) -> Reply:
    """`reply` when it answers the exchange; LetterMismatch, carrying it, when not."""
    if status == Status.LETTER_MISMATCH:
        error = error_for(status)
        assert isinstance(error, LetterMismatch)
        error.reply = reply
        raise error
    return reply


def open(name: str, devlist: PathLike = "devlist.txt", *,  # noqa: A001
         timeout: float = DEFAULT_TIMEOUT) -> Device:
    """Opens the first device named `name` in the device list `devlist`,
    with `timeout` as its queries' wait for a reply."""
    return Device._listed(name, devlist, timeout)
