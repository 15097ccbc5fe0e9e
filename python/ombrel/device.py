"""One device: open it, query it, close it."""

from __future__ import annotations

import asyncio
import ctypes
import math
import os
import threading
from dataclasses import dataclass
from typing import Union

from ._handle import Handle
from ._library import PAYLOAD_SIZE, Reply as _CReply, lib
from .errors import Error, check, text_of

PathLike = Union[str, "os.PathLike[str]"]


def timeout_ms(timeout: float) -> int:
    """Seconds as the library's milliseconds; a value it refuses when out of range."""
    if not isinstance(timeout, (int, float)) or not math.isfinite(timeout):
        return -1
    return max(-1, min(int(round(timeout * 1000)), 2**31 - 1))


def encoded(text: Union[str, bytes], what: str) -> bytes:
    """`text` as the bytes the library takes: UTF-8, no NUL."""
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if b"\0" in data:
        raise Error(-2, f"invalid argument: the {what} holds a NUL byte")
    return data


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
    tasks wait for each other."""

    _free = staticmethod(lib.ombrel_close)

    def __init__(self, ip: str, rport: int, wport: int) -> None:
        self._prepare()
        check(lib.ombrel_open(encoded(ip, "address"), rport, wport, ctypes.byref(self._handle)))

    def _prepare(self) -> None:
        """The state every device has before its handle is opened."""
        Handle.__init__(self)
        self._lock = threading.Lock()
        self._buffer = ctypes.create_string_buffer(PAYLOAD_SIZE)

    @classmethod
    def _listed(cls, name: str, devlist: PathLike) -> "Device":
        device = cls.__new__(cls)
        device._prepare()
        check(lib.ombrel_open_listed(encoded(os.fspath(devlist), "device list path"),
                                     encoded(name, "name"), ctypes.byref(device._handle)))
        return device

    def query(self, command: Union[str, bytes], timeout: float = 4.0) -> Reply:
        """Sends `command` and waits up to `timeout` seconds for the reply.

        Raises ombrel.Timeout when none comes, ombrel.Error on any other failure."""
        data = encoded(command, "command")
        reply = _CReply()
        with self._lock:
            if not self._handle:
                raise Error(-2, "invalid argument: the device is closed")
            check(lib.ombrel_query(self._handle, data, timeout_ms(timeout), self._buffer,
                                   PAYLOAD_SIZE, ctypes.byref(reply)))
            payload = self._buffer.raw[: reply.length]
        return Reply(payload, bool(reply.letter_ok), bool(reply.checksum_ok),
                     reply.elapsed_ms / 1000.0)

    async def aquery(self, command: Union[str, bytes], timeout: float = 4.0) -> Reply:
        """query() for asyncio: the wait runs on a worker thread, not the event loop."""
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, self.query, command, timeout)

    def close(self) -> None:
        """Closes the device's ports; further queries fail."""
        with self._lock:
            super().close()

def open(name: str, devlist: PathLike = "devlist.txt") -> Device:  # noqa: A001
    """Opens the first device named `name` in the device list `devlist`."""
    return Device._listed(name, devlist)
