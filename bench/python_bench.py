#!/usr/bin/env python3
"""Figures of the Python package against ombrel-sim on loopback: printed,
never judged. From the source tree, after a build:

    PYTHONPATH=python OMBREL_LIBRARY=build/default/src/lib/libombrel.so.1 \\
      OMBREL_SIM=build/default/ombrel-sim python3 bench/python_bench.py [--no-pip]
"""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, List

import ombrel
from ombrel.testing import simulated

SOURCE = Path(__file__).resolve().parent.parent


def figure(what: str, seconds: float) -> None:
    print(f"{what:<62} {seconds * 1000:10.1f} ms", flush=True)


def timed(action: Callable[[], object]) -> float:
    started = time.perf_counter()
    action()
    return time.perf_counter() - started


def concurrent_aqueries(count: int) -> None:
    with simulated({"ID?": "THERMO"}, devices=count) as sim:
        devices = [ombrel.open(name, devlist=sim.devlist) for name in sim.names]

        async def main() -> List[ombrel.Reply]:
            return await asyncio.gather(*(d.aquery("ID?", timeout=30) for d in devices))

        seconds = timed(lambda: asyncio.run(main()))
        for dev in devices:
            dev.close()
    figure(f"{count} concurrent aqueries, {count} devices, all answered", seconds)


def silent_aqueries(count: int) -> None:
    with simulated(devices=count, silent_every=1) as sim:
        devices = [ombrel.open(name, devlist=sim.devlist) for name in sim.names]

        async def main() -> None:
            await asyncio.gather(*(d.aquery("RXR", timeout=1.0) for d in devices),
                                 return_exceptions=True)

        seconds = timed(lambda: asyncio.run(main()))
        for dev in devices:
            dev.close()
    figure(f"{count} silent devices, aquery(timeout=1.0) gathered", seconds)


def cancelled_then_next() -> None:
    with simulated(delay=0.3) as sim:
        async def main() -> float:
            try:
                await asyncio.wait_for(sim.device.aquery("RXR"), 0.05)
            except asyncio.TimeoutError:
                pass
            started = time.perf_counter()
            await sim.device.aquery("RXR")
            return time.perf_counter() - started

        figure("next aquery after one cancelled at 50 ms (0.3 s device)", asyncio.run(main()))


def timeout_behind_another() -> None:
    with simulated(delay=0.5) as sim:
        async def main() -> float:
            first = asyncio.ensure_future(sim.device.aquery("RXR"))
            await asyncio.sleep(0)
            started = time.perf_counter()
            try:
                await sim.device.aquery("RXR", timeout=0.1)
            except ombrel.Error:
                pass
            seconds = time.perf_counter() - started
            await first
            return seconds

        figure("aquery(timeout=0.1) behind another (0.5 s device)", asyncio.run(main()))


def close_with_queries_waiting() -> None:
    with simulated(silent_every=1) as sim:
        dev = sim.open()

        async def main() -> float:
            waiting = [asyncio.ensure_future(dev.aquery("RXR", timeout=3600)) for _ in range(3)]
            await asyncio.sleep(0.05)
            seconds = timed(dev.close)
            await asyncio.gather(*waiting, return_exceptions=True)
            return seconds

        figure("close() of a device with 3 aqueries waiting, on the loop", asyncio.run(main()))


def ctrl_c_latency() -> None:
    with simulated(silent_every=1) as sim:
        sent: List[float] = []

        def interrupt() -> None:
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

        threading.Timer(0.3, interrupt).start()
        try:
            sim.device.query("RXR", timeout=5)
        except KeyboardInterrupt:
            figure("Ctrl-C 0.3 s into query(timeout=5): KeyboardInterrupt after",
                   time.perf_counter() - sent[0])


def blocking_rate() -> None:
    with simulated() as sim:
        count = 2000
        seconds = timed(lambda: [sim.device.query("RXR") for _ in range(count)])
    print(f"{'blocking queries a second, one device':<62} {count / seconds:10.0f} /s")
    with simulated() as sim:
        async def main() -> None:
            for _ in range(count):
                await sim.device.aquery("RXR")

        seconds = timed(lambda: asyncio.run(main()))
    print(f"{'aqueries a second, one after another, one device':<62} {count / seconds:10.0f} /s")


def pip_installs() -> None:
    with tempfile.TemporaryDirectory() as scratch:
        venv = Path(scratch) / "venv"
        env = {k: v for k, v in os.environ.items()
               if k not in ("OMBREL_LIBRARY", "OMBREL_SIM", "PYTHONPATH")}
        env["PIP_NO_INDEX"] = "1"
        figure("python3 -m venv (a fresh environment)",
               timed(lambda: subprocess.run(["/usr/bin/python3", "-m", "venv", str(venv)],
                                            check=True)))
        figure("pip install ./python in it, offline (CMake builds the library)",
               timed(lambda: subprocess.run([str(venv / "bin" / "pip"), "install", "-q",
                                             str(SOURCE / "python")], env=env, check=True)))


def main() -> int:
    for count in (1000,):
        concurrent_aqueries(count)
    for count in (40, 100):
        silent_aqueries(count)
    cancelled_then_next()
    timeout_behind_another()
    close_with_queries_waiting()
    ctrl_c_latency()
    blocking_rate()
    if "--no-pip" not in sys.argv:
        pip_installs()
    return 0


if __name__ == "__main__":
    sys.exit(main())
