"""The devices of a device list, named without sending anything."""

from __future__ import annotations

import ctypes
from typing import List

from . import _arguments as arguments
from ._arguments import PathLike
from ._library import lib
from .errors import Status, check, text_of

# A device list's names are at most 15 bytes; room for longer ones anyway.
_NAME_SIZE = 1024


def devices(pattern: str = "*", devlist: PathLike = "devlist.txt") -> List[str]:
    """The names in the device list `devlist` that match the shell pattern
    `pattern` (a name always matches itself), each once, in the list's
    order: the devices of an ombrel.fleet(), a bad record among them (its
    result there says why it is bad). Raises
    ombrel.ListError when the list cannot be read, ombrel.NoSuchDevice
    when no name matches."""
    path = arguments.path(devlist, "device list path")
    key = arguments.encoded(pattern, "pattern")
    name = ctypes.create_string_buffer(_NAME_SIZE)
    names: List[str] = []
    while True:
        status = lib.ombrel_list_name(path, key, len(names), name, _NAME_SIZE)
        if status == Status.DONE:
            return names
        check(status)
        names.append(text_of(name.value))
