"""Many devices at once under asyncio: one command to every device a
pattern names, each exchange an aquery on the event loop, no thread."""

from __future__ import annotations

import asyncio
from typing import List, Optional, Set, Union

from . import _arguments as arguments
from ._arguments import PathLike
from ._library import Reply as _CReply
from .device import DEFAULT_TIMEOUT, Device, open as open_listed
from .errors import Error, text_of
from .fleet import FleetResult, fleet_result
from .listing import devices as listed_names


class AsyncFleet:
    """The results of one command at many devices, as their exchanges end:
    ``async for result in fleet``. close() (or the end of an ``async with``
    block, or of the iteration) ends what is not done and frees the ports,
    without blocking the loop."""

    def __init__(self, pattern: str, command: Union[str, bytes], devlist: PathLike,
                 timeout: Optional[float]) -> None:
        self._data = arguments.command(command)
        self._command = text_of(self._data)
        self._timeout = DEFAULT_TIMEOUT if timeout is None else timeout
        arguments.timeout_ms(self._timeout)
        self._devlist = devlist
        self.devices: List[str] = listed_names(pattern, devlist)
        """The names of the devices the pattern matched, in the list's order."""
        self._open: List[Device] = []
        self._tasks: Optional[Set["asyncio.Task[FleetResult]"]] = None
        self._closed = False

    def _start(self) -> None:
        """A task for each device, on the running loop."""
        self._tasks = {asyncio.ensure_future(self._exchange(name)) for name in self.devices}

    async def _exchange(self, name: str) -> FleetResult:
        """The command at device `name`: its result, a failure to open it included."""
        try:
            device = open_listed(name, self._devlist)
        except Error as error:
            return fleet_result(name, self._command, error.status, b"", _CReply(), str(error))
        self._open.append(device)
        exchanges, data, wait = device._submitted(self._data, self._timeout)
        finished = await exchanges.exchange(data, wait)
        self._open.remove(device)
        device.close()
        return fleet_result(name, self._command, finished.status, finished.payload,
                            finished.reply, finished.detail)

    def __aiter__(self) -> "AsyncFleet":
        return self

    async def __anext__(self) -> FleetResult:
        if self._tasks is None and not self._closed:
            self._start()
        if not self._tasks:
            self.close()
            raise StopAsyncIteration
        done, pending = await asyncio.wait(self._tasks, return_when=asyncio.FIRST_COMPLETED)
        if self._closed:  # by another task meanwhile
            raise StopAsyncIteration
        # Several may end at once: one now, the others at the next steps.
        first, *rest = done
        self._tasks = pending | set(rest)
        return first.result()

    def close(self) -> None:
        """Ends the exchanges not yet done and closes the devices, at once."""
        self._closed = True
        for task in self._tasks or ():
            task.cancel()
        self._tasks = set()
        for device in self._open:
            device.close()
        self._open.clear()

    async def __aenter__(self) -> "AsyncFleet":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        self.close()


def afleet(pattern: str, command: Union[str, bytes], devlist: PathLike = "devlist.txt",
           timeout: Optional[float] = DEFAULT_TIMEOUT) -> AsyncFleet:
    """fleet() for asyncio: ``async for r in ombrel.afleet("lab-*", "RXR")``.
    Raises ombrel.Error at once when the list cannot be read or no device
    matches; nothing is sent before the iteration starts."""
    return AsyncFleet(pattern, command, devlist, timeout)
