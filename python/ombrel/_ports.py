"""UDP ports for simulated devices that no other test holds, kept apart the
way the project's C tests keep theirs.

A port found by binding port 0 and closing the socket again is not held:
another test may bind it, or the system may hand it out, before the
simulator and the library bind it (the library binds RPORT on the host
too). So the ports come from below the range the system picks from for
port 0, and each is held by a TCP socket bound to 127.0.0.1 on the same
number (a port lock) until the simulation ends; every process that picks
ports this way, the C tests too, passes over a locked one."""

from __future__ import annotations

import errno
import os
import random
import socket
import sys
from typing import List

FIRST_PORT = 10000
"""The lowest port handed out."""
_RANGE_FILE = "/proc/sys/net/ipv4/ip_local_port_range"


def _last_port() -> int:
    """The port below the system's range for port 0 (Windows' starts at 49152,
    Linux's table too when it cannot be read)."""
    low = 49152
    try:
        with open(_RANGE_FILE, encoding="ascii") as ranges:
            low = int(ranges.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    if low - FIRST_PORT < 1000:
        raise RuntimeError(f"the ports for port 0 start at {low}, leaving too few below "
                           f"them for simulated devices")
    return low - 1


def _lock(port: int) -> "socket.socket | None":
    """The port's lock when no one holds it, else None."""
    lock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if sys.platform == "win32":
            # Alone on the port even against sockets that ask for reuse.
            lock.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_EXCLUSIVEADDRUSE"), 1)
        # No SO_REUSEADDR: Linux lets reusing TCP sockets share a port they only bind.
        lock.bind(("127.0.0.1", port))
        return lock
    except OSError as error:
        lock.close()
        if error.errno in (errno.EADDRINUSE, errno.EACCES, getattr(errno, "WSAEADDRINUSE", 0)):
            return None
        raise


def _udp_free(address: str, port: int) -> bool:
    """Whether something outside the port locks has `port` bound for UDP."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.bind((address, port))
            return True
        except OSError:
            return False


class PortLocks:
    """Free UDP ports, held until close()."""

    def __init__(self) -> None:
        self._locks: List[socket.socket] = []
        self._last = _last_port()
        size = self._last - FIRST_PORT + 1
        # Processes start at different places, so that they seldom try the same ports.
        self._next = random.SystemRandom().randrange(size) ^ (os.getpid() % size)

    def take(self, address: str = "0.0.0.0") -> int:
        """A UDP port free on `address` that no process picking ports this way holds."""
        size = self._last - FIRST_PORT + 1
        for _ in range(size):
            port = FIRST_PORT + self._next % size
            self._next += 1
            lock = _lock(port)
            if lock is None:
                continue
            if not _udp_free(address, port):
                lock.close()
                continue
            self._locks.append(lock)
            return port
        raise RuntimeError(f"no free UDP port from {FIRST_PORT} to {self._last}")

    def close(self) -> None:
        """Lets the ports go."""
        for lock in self._locks:
            lock.close()
        self._locks.clear()
