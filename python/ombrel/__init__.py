"""ombrel: the exchange with Ombrel devices over UDP, from Python.

    import ombrel
    with ombrel.open("pump-3", devlist="devlist.txt") as dev:
        reply = dev.query("RXR", timeout=4.0)
        print(reply.text, reply.letter_ok, reply.checksum_ok, reply.elapsed)
    for r in ombrel.fleet("lab-*", "RXR", devlist="devlist.txt", timeout=1.0):
        print(r.device, r.command, r.ok, r.payload, r.error)

Each command goes out as a checksummed, sequence-lettered frame, judged by
libombrel, the same code as the ombrel programs use.
"""

from ._library import lib as _lib
from .device import Device, Reply, open
from .errors import Error, Timeout
from .fleet import Fleet, FleetResult, fleet

__version__: str = _lib.ombrel_version().decode("ascii")

__all__ = ["Device", "Error", "Fleet", "FleetResult", "Reply", "Timeout", "fleet", "open", "__version__"]
