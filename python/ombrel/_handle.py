"""What the package's objects over a library handle share: close() frees
the handle, at the end of a ``with`` block too, or when the object goes."""

from __future__ import annotations

import ctypes
from typing import Callable, TypeVar

Self = TypeVar("Self", bound="Handle")


class Handle:
    """An object over one library handle, freed by `_free` once."""

    _free: Callable[[ctypes.c_void_p], None]

    def __init__(self) -> None:
        self._handle = ctypes.c_void_p()

    def close(self) -> None:
        """Frees the handle; later calls do nothing."""
        if self._handle:
            handle, self._handle = self._handle, ctypes.c_void_p()
            type(self)._free(handle)

    def __enter__(self: Self) -> Self:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None):
            self.close()
