"""Many devices at once: one command to every device a pattern names."""

from __future__ import annotations

import ctypes
import os
from dataclasses import dataclass
from typing import List, Optional, Union

from ._handle import Handle
from ._library import ERR_DONE, ERR_PENDING, OK, PAYLOAD_SIZE, Outcome, lib
from .device import PathLike, encoded, timeout_ms
from .errors import check, text_of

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
    iteration) stops what is not done and frees the fleet's ports."""

    def __init__(self, pattern: str, command: Union[str, bytes], devlist: PathLike,
                 timeout: float) -> None:
        super().__init__()
        data = encoded(command, "command")
        self._command = text_of(data)
        check(lib.ombrel_fleet_start(encoded(os.fspath(devlist), "device list path"),
                                     encoded(pattern, "pattern"), data, timeout_ms(timeout),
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
        while self._handle:
            status = lib.ombrel_fleet_next(self._handle, _WAIT_MS, ctypes.byref(self._outcome),
                                           self._payload, PAYLOAD_SIZE, self._error,
                                           len(self._error))
            if status == ERR_PENDING:
                continue
            if status == ERR_DONE:
                break
            check(status)
            return self._result()
        self.close()
        raise StopIteration

    def _result(self) -> FleetResult:
        outcome, reply = self._outcome, self._outcome.reply
        ok = outcome.status == OK
        error = text_of(self._error.value) or text_of(lib.ombrel_strerror(outcome.status))
        # A reply under another letter is shown, but is not an answer to trust.
        answered = outcome.status >= OK
        return FleetResult(
            device=self.devices[outcome.device], command=self._command, ok=ok,
            payload=self._payload.raw[: reply.length] if answered else None,
            letter_ok=bool(reply.letter_ok), checksum_ok=bool(reply.checksum_ok),
            elapsed=reply.elapsed_ms / 1000.0, error=None if ok else error)



def fleet(pattern: str, command: Union[str, bytes], devlist: PathLike = "devlist.txt",
          timeout: float = 4.0) -> Fleet:
    """Sends `command` to every device of `devlist` whose name matches the
    shell pattern `pattern` (a name always matches itself), all at once,
    waiting up to `timeout` seconds for each reply; iterate over the result
    for each device's FleetResult as its exchange ends. Raises ombrel.Error
    at once when the list cannot be read or no device matches."""
    return Fleet(pattern, command, devlist, timeout)
