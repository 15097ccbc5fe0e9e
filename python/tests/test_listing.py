"""ombrel.devices: a device list's names, nothing sent."""

from __future__ import annotations

import socket
from pathlib import Path

import pytest

import ombrel
from ombrel._ports import PortLocks


def test_the_names_a_pattern_picks_come_in_the_list_s_order_and_nothing_is_sent(tmp_path):
    locks = PortLocks()
    rport, wport = locks.take("127.0.0.1"), locks.take()
    devlist = tmp_path / "devlist.txt"
    records = ["lab-2", "pump", "lab-1", "lab-2"]
    devlist.write_text("".join(f"{n} 127.0.0.1 {rport} {wport}\n" for n in records))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as device:
        device.bind(("127.0.0.1", rport))
        device.setblocking(False)
        assert ombrel.devices("lab-*", devlist=devlist) == ["lab-2", "lab-1"]
        assert ombrel.devices(devlist=str(devlist)) == ["lab-2", "pump", "lab-1"]
        assert ombrel.devices("pump", devlist) == ["pump"]
        with pytest.raises(BlockingIOError):
            device.recv(100)
    locks.close()


def test_a_list_that_cannot_be_read_or_names_nothing_raises(tmp_path: Path):
    (tmp_path / "devlist.txt").write_text("pump 127.0.0.1 5000 5001\n")
    with pytest.raises(ombrel.ListError, match="none.txt"):
        ombrel.devices(devlist=tmp_path / "none.txt")
    with pytest.raises(ombrel.NoSuchDevice, match="matches 'lab-\\*'"):
        ombrel.devices("lab-*", devlist=tmp_path / "devlist.txt")
    with pytest.raises(TypeError):
        ombrel.devices(5, devlist=tmp_path / "devlist.txt")
