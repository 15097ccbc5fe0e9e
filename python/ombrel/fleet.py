"""Many devices at once: one command to every device a pattern names."""

from __future__ import annotations

import ctypes
import threading
from dataclasses import dataclass
from typing import List, Optional, Union

from . import _arguments as arguments
from ._arguments import PathLike
from ._handle import Handle
from ._library import PAYLOAD_SIZE, Outcome, Reply, lib
from .device import DEFAULT_TIMEOUT
from .errors import Status, check, text_of

# How long one wait in the library lasts, so that Ctrl-C is seen between waits.
_WAIT_MS = 100


@dataclass(frozen=True)
class FleetResult:
    """The outcome of the command at one device."""

    device: str
    """The device's name in the device list."""
    command: str
    ok: bool
    """The device answered under the frame's letter."""
    payload: Optional[bytes]
    """The payload when a reply came (also one under another letter, which
    may answer another exchange: then ok and letter_ok are False), else None."""
    letter_ok: bool
    checksum_ok: bool
    elapsed: float
    """Seconds from the first frame to the end."""
    error: Optional[str]
    """Why there is no answer, when not ok."""

    @property
    def text(self) -> Optional[str]:
        """The payload as text (UTF-8; undecodable bytes replaced), or None."""
        return None if self.payload is None else text_of(self.payload)


class Fleet(Handle):
    """The results of one command at many devices, as their exchanges end.
    Iterate over it; close() (or the end of a ``with`` block, or of the
    iteration) stops what is not done and frees the fleet's ports. close()
    may come from another thread while one iterates: that one's iteration
    then ends."""

    def __init__(self, pattern: str, command: Union[str, bytes], devlist: PathLike,
                 timeout: Optional[float]) -> None:
        super().__init__()
        # Held over each wait in the library, which close() must not free under it.
        self._lock = threading.Lock()
        self._closing = False
        data = arguments.command(command)
        self._command = text_of(data)
        check(lib.ombrel_fleet_start(arguments.path(devlist, "device list path"),
                                     arguments.encoded(pattern, "pattern"), data,
                                     arguments.timeout_ms(DEFAULT_TIMEOUT if timeout is None
                                                          else timeout),
                                     ctypes.byref(self._handle)))
        name = ctypes.create_string_buffer(1024)
        self.devices: List[str] = []
        """The names of the devices the pattern matched, in the list's order."""
        for index in range(lib.ombrel_fleet_size(self._handle)):
            check(lib.ombrel_fleet_device_name(self._handle, index, name, len(name)))
            self.devices.append(text_of(name.value))
        self._outcome = Outcome()
        self._payload = ctypes.create_string_buffer(PAYLOAD_SIZE)
        self._error = ctypes.create_string_buffer(1024)

    _free = staticmethod(lib.ombrel_fleet_close)

    def __iter__(self) -> "Fleet":
        return self

    def __next__(self) -> FleetResult:
        while True:
            with self._lock:
                if self._closing or not self._handle:
                    break
                status = lib.ombrel_fleet_next(self._handle, _WAIT_MS,
                                               ctypes.byref(self._outcome), self._payload,
                                               PAYLOAD_SIZE, self._error, len(self._error))
                if status == Status.PENDING:
                    continue
                if status == Status.DONE:
                    break
                check(status)
                return self._result()
        self.close()
        raise StopIteration

    def close(self) -> None:
        """Stops the exchanges not yet done and frees the fleet; an iteration
        on another thread ends within a tenth of a second."""
        # Said before the lock is taken, so that the iteration lets it go.
        self._closing = True
        with self._lock:
            super().close()

    def _result(self) -> FleetResult:
        """The FleetResult of the outcome just taken."""
        outcome = self._outcome
        return fleet_result(self.devices[outcome.device], self._command, outcome.status,
                            self._payload.raw[: outcome.reply.length], outcome.reply,
                            text_of(self._error.value))


def fleet_result(device: str, command: str, status: int, payload: bytes, reply: Reply,
                 detail: str) -> FleetResult:
    """The FleetResult of an exchange with `device` that ended with `status`."""
    ok = status == Status.OK
    # A reply under another letter is shown, but is not an answer to trust.
    answered = status >= Status.OK
    return FleetResult(
        device=device, command=command, ok=ok, payload=payload if answered else None,
        letter_ok=bool(reply.letter_ok), checksum_ok=bool(reply.checksum_ok),
        elapsed=reply.seconds(),
        error=None if ok else detail or text_of(lib.ombrel_strerror(status)))


def fleet(pattern: str, command: Union[str, bytes], devlist: PathLike = "devlist.txt",
          timeout: Optional[float] = DEFAULT_TIMEOUT) -> Fleet:
    """Sends `command` to every device of `devlist` whose name matches the
    shell pattern `pattern` (a name always matches itself), all at once,
    waiting up to `timeout` seconds (None: DEFAULT_TIMEOUT) for each reply; iterate over the result
    for each device's FleetResult as its exchange ends. A bad record the
    pattern matches is sent nothing: its result comes first, not ok, its
    record's line as the error. Raises ombrel.Error at once when the list
    cannot be read or no device matches."""
    return Fleet(pattern, command, devlist, timeout)
