"""Asks every device a pattern names for its version at once, on asyncio's
event loop, each with a deadline of its own, and stops at the first failure.

    python3 fleet_async.py devlist.txt 'sim*'
"""

import asyncio
import sys

import ombrel


async def main(devlist: str, pattern: str) -> int:
    print(" ".join(ombrel.devices(pattern, devlist=devlist)))
    failed = 0
    async with ombrel.afleet(pattern, "RXR", devlist=devlist, timeout=1.0) as results:
        async for r in results:
            print(r.device, r.ok, r.text if r.ok else r.error)
            failed += not r.ok
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(*sys.argv[1:3])))
