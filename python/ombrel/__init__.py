"""ombrel: the exchange with Ombrel devices over UDP, from Python.

    import ombrel
    with ombrel.open("pump-3", devlist="devlist.txt", timeout=4.0) as dev:
        reply = dev.query("RXR")
        print(reply.text, reply.letter_ok, reply.checksum_ok, reply.elapsed)
    print(ombrel.devices("lab-*", devlist="devlist.txt"))   # sends nothing
    for r in ombrel.fleet("lab-*", "RXR", devlist="devlist.txt", timeout=1.0):
        print(r.device, r.command, r.ok, r.payload, r.error)

Each command goes out as a checksummed, sequence-lettered frame, judged by
libombrel, the same code as the ombrel programs use. Every failure is an
ombrel.Error (Timeout, PortInUse, NoSuchDevice, ...) with the library's
status and reason. ombrel.testing runs a simulated device for tests.
"""

from ._library import lib as _lib
from .device import DEFAULT_TIMEOUT, Device, Reply, open
from .errors import (Error, InternalError, InvalidArgument, LetterMismatch, ListError,
                     NoSuchDevice, NotSent, OutOfMemory, PortInUse, Status, Stopped, Timeout)
from .fleet import Fleet, FleetResult, fleet
from .listing import devices

__version__: str = _lib.ombrel_version().decode("ascii")

# open() is ombrel.open, never the built-in: `from ombrel import *` leaves it out.
__all__ = [
    "DEFAULT_TIMEOUT", "Device", "Error", "Fleet", "FleetResult", "InternalError",
    "InvalidArgument", "LetterMismatch", "ListError", "NoSuchDevice", "NotSent", "OutOfMemory",
    "PortInUse", "Reply", "Status", "Stopped", "Timeout", "devices", "fleet", "__version__",
]
