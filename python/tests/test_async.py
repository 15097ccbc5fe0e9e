"""Device.aquery under asyncio, against the real simulator."""

from __future__ import annotations

import asyncio

import pytest

import ombrel
from ombrel._ports import PortLocks


def test_aquery_leaves_the_event_loop_free(ombrel_sim):
    locks = PortLocks()

    async def main():
        with ombrel.Device("127.0.0.1", locks.take(), locks.take()) as mute:
            waiting = asyncio.ensure_future(mute.aquery("RXR", timeout=2.0))
            # The loop runs other work, and another device's query, while one waits.
            answered = await ombrel_sim.device.aquery("RXR")
            assert not waiting.done()
            with pytest.raises(ombrel.Timeout):
                await waiting
            return answered

    try:
        assert asyncio.run(main()).payload.startswith(b"OMBREL-SIM ")
    finally:
        locks.close()
