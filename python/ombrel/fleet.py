"""Many devices at once: one command to every device a pattern names."""

from __future__ import annotations

import ctypes
import os
from dataclasses import dataclass
from typing import Iterator, Optional, Union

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
    """The device answered."""
    payload: Optional[bytes]
    """The payload when it answered, else None."""
    letter_ok: bool
    checksum_ok: bool
    elapsed: float
    """Seconds from the first frame to the end."""
    error: Optional[str]
    """Why there is no reply, when not ok."""

    @property
    def text(self) -> Optional[str]:
        """The payload as text (UTF-8; undecodable bytes replaced), or None."""
        return None if self.payload is None else text_of(self.payload)


def fleet(pattern: str, command: Union[str, bytes], devlist: PathLike = "devlist.txt",
          timeout: float = 4.0) -> Iterator[FleetResult]:
    """Sends `command` to every device of `devlist` whose name matches the
    shell pattern `pattern`, all at once, and yields each device's result
    as its exchange ends. Raises ombrel.Error when the list cannot be read
    or no device matches."""
    handle = ctypes.c_void_p()
    check(lib.ombrel_fleet_start(encoded(os.fspath(devlist), "device list path"),
                                 encoded(pattern, "pattern"), encoded(command, "command"),
                                 timeout_ms(timeout), ctypes.byref(handle)))
    try:
        yield from _outcomes(handle, text_of(encoded(command, "command")))
    finally:
        lib.ombrel_fleet_close(handle)


def _outcomes(handle: ctypes.c_void_p, command: str) -> Iterator[FleetResult]:
    names = []
    name = ctypes.create_string_buffer(1024)
    for index in range(lib.ombrel_fleet_size(handle)):
        check(lib.ombrel_fleet_device_name(handle, index, name, len(name)))
        names.append(text_of(name.value))
    outcome = Outcome()
    payload = ctypes.create_string_buffer(PAYLOAD_SIZE)
    error = ctypes.create_string_buffer(1024)
    while True:
        status = lib.ombrel_fleet_next(handle, _WAIT_MS, ctypes.byref(outcome), payload,
                                       PAYLOAD_SIZE, error, len(error))
        if status == ERR_PENDING:
            continue
        if status == ERR_DONE:
            return
        check(status)
        ok = outcome.status == OK
        yield FleetResult(
            device=names[outcome.device], command=command, ok=ok,
            payload=payload.raw[: outcome.reply.length] if ok else None,
            letter_ok=bool(outcome.reply.letter_ok), checksum_ok=bool(outcome.reply.checksum_ok),
            elapsed=outcome.reply.elapsed_ms / 1000.0,
            error=None if ok else text_of(error.value) or text_of(lib.ombrel_strerror(outcome.status)))
