"""One device: open it, query it, close it."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Optional, Tuple, Union

from . import _arguments as arguments
from ._arguments import PathLike
from ._exchanges import Exchanges, Finished
from ._handle import Handle
from ._library import lib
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
    ``with`` block. Queries from several threads or tasks go to the device
    one after another, in the order they came. `timeout` is the wait for a
    reply of the queries that name none, in seconds; it bounds the whole
    call, the wait behind the device's other queries included."""

    _free = staticmethod(lib.ombrel_close)

    def __init__(self, ip: str, rport: int, wport: int, *,
                 timeout: float = DEFAULT_TIMEOUT) -> None:
        self._prepare(timeout)
        address = arguments.encoded(ip, "address")
        rport = arguments.port(rport, "RPORT")
        wport = arguments.port(wport, "WPORT")
        check(lib.ombrel_open(address, rport, wport, ctypes.byref(self._handle)))
        self._start()

    def _prepare(self, timeout: float) -> None:
        """The state every device has before its handle is opened."""
        Handle.__init__(self)
        self.timeout = timeout
        self._exchanges: Optional[Exchanges] = None

    def _start(self) -> None:
        """The exchanges of the handle just opened (freed again when that fails)."""
        try:
            self._exchanges = Exchanges(self._handle, lib.ombrel_close)
        except BaseException:
            Handle.close(self)
            raise

    @classmethod
    def _listed(cls, name: str, devlist: PathLike, timeout: float) -> "Device":
        """The device named `name` in `devlist`, opened."""
        device = cls.__new__(cls)
        device._prepare(timeout)
        path = arguments.path(devlist, "device list path")
        check(lib.ombrel_open_listed(path, arguments.encoded(name, "name"),
                                     ctypes.byref(device._handle)))
        device._start()
        return device

    @property
    def timeout(self) -> float:
        """The wait for a reply, in seconds (0.001 to 3600), of queries that name none."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        """Sets the device timeout, refusing one the library would not take."""
        arguments.timeout_ms(seconds, "device timeout")
        self._timeout = seconds

    def _submitted(self, command: Union[str, bytes],
                   timeout: Optional[float]) -> Tuple[Exchanges, bytes, int]:
        """The checked arguments of a query, and the exchanges it goes to."""
        data = arguments.command(command)
        wait = arguments.timeout_ms(self._timeout if timeout is None else timeout)
        if self._exchanges is None:
            raise invalid("the device is closed")
        return self._exchanges, data, wait

    def query(self, command: Union[str, bytes], timeout: Optional[float] = None) -> Reply:
        """Sends `command` and waits up to `timeout` seconds (None: the
        device's `timeout`) for the reply. Ctrl-C stops the wait within a
        tenth of a second, and the exchange with it.

        Raises ombrel.Timeout when none comes, ombrel.LetterMismatch when
        only a reply under another letter came, ombrel.Error on any other
        failure."""
        exchanges, data, wait = self._submitted(command, timeout)
        return _answer(exchanges.query(data, wait))

    async def aquery(self, command: Union[str, bytes],
                     timeout: Optional[float] = None) -> Reply:
        """query() for asyncio, on the event loop itself (no thread): the loop
        watches the device's descriptor. A cancelled aquery (asyncio.wait_for,
        task.cancel()) ends its exchange at once, freeing the device for the
        next one."""
        exchanges, data, wait = self._submitted(command, timeout)
        return _answer(await exchanges.exchange(data, wait))

    def close(self) -> None:
        """Closes the device's ports without waiting; queries still waiting
        raise ombrel.Stopped, further ones fail."""
        exchanges, self._exchanges = self._exchanges, None
        if exchanges is not None:
            self._handle = ctypes.c_void_p()  # the exchanges free it
            exchanges.close()
        else:
            super().close()


def _answer(finished: Finished) -> Reply:
    """The reply of a finished exchange; its failure raised, and
    LetterMismatch, carrying the reply, for one under another letter."""
    if finished.error is not None:
        raise finished.error
    reply = Reply(finished.payload, bool(finished.reply.letter_ok),
                  bool(finished.reply.checksum_ok), finished.reply.seconds())
    if finished.status == Status.LETTER_MISMATCH:
        error = error_for(finished.status)
        assert isinstance(error, LetterMismatch)
        error.reply = reply
        raise error
    return reply


def open(name: str, devlist: PathLike = "devlist.txt", *,  # noqa: A001
         timeout: float = DEFAULT_TIMEOUT) -> Device:
    """Opens the first device named `name` in the device list `devlist`,
    with `timeout` as its queries' wait for a reply."""
    return Device._listed(name, devlist, timeout)
