"""The exchanges of one device handle through the library's event-loop face:
submitted without blocking, their outcomes taken when the handle's
descriptor is ready and handed to whoever waits for each ticket: a thread
in query(), or an asyncio future whose loop watches the descriptor.

Traps: the descriptor is the library's; it is never read or closed here,
and the handle is freed only once no thread waits on its descriptor (a
descriptor closed under select() may be another file's by then). Only one
thread at a time waits on the descriptor; the others wait on a condition
for it to hand them their outcome, or the wait over to them.
"""

from __future__ import annotations

import asyncio
import ctypes
import select
import sys
import threading
from dataclasses import dataclass
from typing import Callable, Dict, Optional

from ._library import PAYLOAD_SIZE, Result, lib
from .errors import Error, Status, check, error_for, text_of

# The longest a blocking wait sleeps in the system at once, so that Ctrl-C
# is seen within it on every platform (Windows' waits are not interrupted).
_SLICE = 0.1


@dataclass
class Finished:
    """A finished exchange as the library gave it."""

    status: int
    payload: bytes
    reply: "ctypes.Structure"
    detail: str
    """What failed, in one line, when the status is a failure."""

    @property
    def error(self) -> Optional[Error]:
        """The failure, with its reason, when the status is one."""
        return error_for(self.status, self.detail) if self.status < 0 else None


def _wait_readable(descriptor: int, seconds: float) -> bool:
    """Waits up to `seconds` for the descriptor (a Windows event HANDLE) to
    be ready; whether it is."""
    if sys.platform == "win32":
        # WAIT_OBJECT_0 is 0; WAIT_FAILED (0xFFFFFFFF) just tries again next slice.
        return ctypes.windll.kernel32.WaitForSingleObject(
            ctypes.c_void_p(descriptor), int(seconds * 1000)) == 0
    return bool(select.select([descriptor], [], [], seconds)[0])


class Exchanges:
    """The exchanges in flight on one device handle."""

    def __init__(self, handle: ctypes.c_void_p, free: Callable[[ctypes.c_void_p], None]) -> None:
        self._handle = handle
        self._free = free
        descriptor = ctypes.c_ssize_t()
        check(lib.ombrel_descriptor(handle, ctypes.byref(descriptor)))
        self.descriptor = descriptor.value
        self._condition = threading.Condition()
        self._finished: Dict[int, Finished] = {}  # taken, for threads still to wake
        self._futures: Dict[int, "asyncio.Future[Finished]"] = {}
        self._readers: Dict[asyncio.AbstractEventLoop, int] = {}  # loop: futures it watches for
        self._waiting: Dict[int, bool] = {}  # tickets of threads in wait()
        self._polling = False  # a thread waits on the descriptor
        self._watchers: Dict[asyncio.AbstractEventLoop, _Watcher] = {}
        self._watching = 0  # watcher threads still running
        self._closed = False
        self._result = Result()
        self._payload = ctypes.create_string_buffer(PAYLOAD_SIZE)

    def _submit(self, command: bytes, wait_ms: int) -> int:
        """Hands `command` to the device, its whole exchange bounded by `wait_ms`; its ticket."""
        ticket = ctypes.c_uint64()
        with self._condition:
            if self._closed:
                raise error_for(Status.ARGUMENT, "the device is closed")
            check(lib.ombrel_submit(self._handle, command, wait_ms, ctypes.byref(ticket)))
        return ticket.value

    def query(self, command: bytes, wait_ms: int) -> Finished:
        """_submit() and the outcome, for a thread that blocks until it comes.
        An exception meanwhile (Ctrl-C's KeyboardInterrupt) cancels the exchange."""
        with self._condition:
            # Its waiter is known before the lock goes: an outcome taken by
            # another thread or a loop at once is kept for it, not dropped.
            ticket = self._submit(command, wait_ms)
            self._waiting[ticket] = True
            try:
                while ticket not in self._finished:
                    self._wait_once()
                return self._finished.pop(ticket)
            except BaseException:
                self._drop(ticket)
                raise
            finally:
                del self._waiting[ticket]

    def _wait_once(self) -> None:
        """One slice of a thread's wait, the lock held on entry and exit."""
        if self._closed:
            raise error_for(Status.STOPPED, "the device was closed")
        if self._polling:
            self._condition.wait(_SLICE)
            return
        self._polling = True
        self._condition.release()
        try:
            _wait_readable(self.descriptor, _SLICE)
        finally:
            self._condition.acquire()
            self._polling = False
            self._release_if_idle()
        if not self._closed:
            self._collect()

    async def exchange(self, command: bytes, wait_ms: int) -> Finished:
        """_submit() and the outcome, for asyncio: the loop watches the
        descriptor; a cancelled task cancels the exchange at once."""
        loop = asyncio.get_running_loop()
        future: "asyncio.Future[Finished]" = loop.create_future()
        with self._condition:
            ticket = self._submit(command, wait_ms)
            self._futures[ticket] = future
            self._watch(loop)
        future.add_done_callback(lambda _: self._unwatch(loop))
        try:
            return await future
        except asyncio.CancelledError:
            with self._condition:
                if self._futures.pop(ticket, None) is not None:
                    self._drop(ticket)
            raise

    def _drop(self, ticket: int) -> None:
        """Cancels `ticket`, unless it is finished or the handle closed (lock held)."""
        if self._finished.pop(ticket, None) is None and not self._closed:
            # A ticket finished and taken meanwhile is no longer the library's.
            lib.ombrel_cancel(self._handle, ticket)

    def _watch(self, loop: asyncio.AbstractEventLoop) -> None:
        """`loop` watches the descriptor while it has futures here (lock held)."""
        count = self._readers.get(loop, 0)
        if count == 0:
            # Windows' loops watch sockets alone (the proactor none), never an event HANDLE.
            if sys.platform == "win32" or not _added_reader(loop, self.descriptor,
                                                             self._on_ready):
                self._watchers[loop] = _Watcher(self, loop)
        self._readers[loop] = count + 1

    def _unwatch(self, loop: asyncio.AbstractEventLoop) -> None:
        """One future of `loop` is done; the last one takes the reader away."""
        with self._condition:
            if loop not in self._readers:
                return
            self._readers[loop] -= 1
            if self._readers[loop] == 0:
                self._drop_reader(loop)

    def _drop_reader(self, loop: asyncio.AbstractEventLoop) -> None:
        """Takes `loop`'s reader away, on its own thread (lock held)."""
        watcher = self._watchers.pop(loop, None)
        if watcher is not None:
            watcher.stop()  # it lets the handle go when it ends
        elif not loop.is_closed():
            loop.remove_reader(self.descriptor)
        self._readers.pop(loop, None)
        self._release_if_idle()

    def _on_ready(self) -> None:
        """The loop's reader: the descriptor is ready."""
        with self._condition:
            if self._closed:
                return
            try:
                self._collect()
            except Error as error:
                # No outcome can be taken: every future fails with why, none hangs.
                for future in self._futures.values():
                    _settle(future, error)
                self._futures.clear()

    def _collect(self) -> None:
        """Takes every finished exchange and hands each to its waiter (lock held)."""
        while True:
            status = lib.ombrel_take(self._handle, ctypes.byref(self._result), self._payload,
                                     PAYLOAD_SIZE)
            if status == Status.PENDING:
                break
            check(status)
            result = self._result
            # A failure's reason is the calling thread's last error.
            detail = text_of(lib.ombrel_last_error() or b"") if result.status < 0 else ""
            finished = Finished(result.status, self._payload.raw[: result.reply.length],
                                type(result.reply).from_buffer_copy(result.reply), detail)
            future = self._futures.pop(result.ticket, None)
            if future is not None:
                _settle(future, finished)
            elif result.ticket in self._waiting:
                self._finished[result.ticket] = finished
        self._condition.notify_all()

    def close(self) -> None:
        """Ends every exchange (their waiters get ombrel.Stopped) and frees the
        handle, at once or, while a thread or another loop still watches the
        descriptor, as soon as it has let go; never blocks."""
        with self._condition:
            if self._closed:
                return
            self._closed = True
            for future in self._futures.values():
                _settle(future, error_for(Status.STOPPED, "the device was closed"))
            self._futures.clear()
            self._condition.notify_all()
            for loop in list(self._readers):
                if _running_loop() is loop or loop.is_closed():
                    self._drop_reader(loop)
                else:
                    loop.call_soon_threadsafe(self._drop_reader_later, loop)
            self._release_if_idle()

    def _drop_reader_later(self, loop: asyncio.AbstractEventLoop) -> None:
        """_drop_reader, scheduled on the loop's thread by close()."""
        with self._condition:
            self._drop_reader(loop)

    def _release_if_idle(self) -> None:
        """Frees the closed handle once nothing waits on its descriptor (lock held)."""
        if (self._closed and self._handle and not self._polling and not self._readers
                and not self._watching):
            handle, self._handle = self._handle, ctypes.c_void_p()
            self._free(handle)


def _added_reader(loop: asyncio.AbstractEventLoop, descriptor: int,
                  ready: Callable[[], None]) -> bool:
    """Whether `loop` watches `descriptor` itself now (a proactor loop cannot)."""
    try:
        loop.add_reader(descriptor, ready)
        return True
    except NotImplementedError:
        return False


class _Watcher:
    """For a loop that cannot watch the descriptor itself (Windows' loops):
    a thread that waits on it and tells the loop when it is ready, one for
    a device and a loop, not one a query. It ends within a slice of stop()."""

    def __init__(self, exchanges: Exchanges, loop: asyncio.AbstractEventLoop) -> None:
        self._exchanges, self._loop = exchanges, loop
        self._stopped = threading.Event()
        self._handled = threading.Event()
        exchanges._watching += 1
        threading.Thread(target=self._run, name="ombrel-watcher", daemon=True).start()

    def stop(self) -> None:
        """Asks the thread to end."""
        self._stopped.set()

    def _run(self) -> None:
        """The thread: waits on the descriptor, tells the loop, waits for it to take them."""
        try:
            while not self._stopped.is_set():
                if _wait_readable(self._exchanges.descriptor, _SLICE):
                    self._handled.clear()
                    self._loop.call_soon_threadsafe(self._deliver)
                    # Ready until the loop has taken the outcomes: wait for that.
                    while not self._handled.wait(_SLICE) and not self._stopped.is_set():
                        pass
        except RuntimeError:  # the loop closed under it
            pass
        finally:
            with self._exchanges._condition:
                self._exchanges._watching -= 1
                self._exchanges._release_if_idle()

    def _deliver(self) -> None:
        """On the loop: takes the outcomes."""
        try:
            self._exchanges._on_ready()
        finally:
            self._handled.set()


def _running_loop() -> Optional[asyncio.AbstractEventLoop]:
    """The calling thread's running event loop, if any."""
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


def _settle(future: "asyncio.Future[Finished]", outcome: "Finished | Error") -> None:
    """Gives `future` its outcome, from its loop's thread or any other."""
    def settle() -> None:
        """Sets the outcome unless the future is done (cancelled) already."""
        if future.done():
            return
        if isinstance(outcome, Error):
            future.set_exception(outcome)
        else:
            future.set_result(outcome)

    loop = future.get_loop()
    if _running_loop() is loop:
        settle()
    elif not loop.is_closed():
        loop.call_soon_threadsafe(settle)
