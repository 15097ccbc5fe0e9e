"""Sends a command to one device, then to every device a pattern names.

    python3 query.py devlist.txt sim 'sim*'
"""

import sys

import ombrel


def main() -> int:
    devlist, name, pattern = sys.argv[1:4]
    try:
        with ombrel.open(name, devlist=devlist, timeout=4.0) as dev:
            reply = dev.query("RXR")
            print(reply.text, reply.letter_ok, reply.checksum_ok, f"{reply.elapsed:.3f}s")
    except ombrel.Timeout as error:
        print(f"{name}: {error}", file=sys.stderr)
        return 1
    for r in ombrel.fleet(pattern, "RXR", devlist=devlist, timeout=1.0):
        print(r.device, r.command, r.ok, r.payload, r.error)
    return 0


if __name__ == "__main__":
    sys.exit(main())
