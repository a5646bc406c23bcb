#!/usr/bin/env python3
"""The Windows exe stays within its budget.

Fails when velmora-agent.exe, stripped, is larger than --max-bytes, or when a
library's share of its link map (the bytes of its input sections, as
bench/footprint/mapsize.py counts them) is larger than its --max-share.
"""

import argparse
import collections
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "footprint"))
import mapsize  # noqa: E402  (the one reader of the map, shared with the benchmark)


def shares_of(map_path):
    """Bytes in the map by library file name (libstdc++.a, libpthread.a, ...)."""
    shares = collections.Counter()
    for _, _, size, path in mapsize.read(map_path):
        shares[mapsize.owner(path)[0]] += size
    return shares


def stripped_size(strip, exe):
    with tempfile.TemporaryDirectory() as d:
        out = pathlib.Path(d) / exe.name
        subprocess.run([strip, "-o", str(out), str(exe)], check=True)
        return out.stat().st_size


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--strip", required=True)
    ap.add_argument("--exe", required=True, type=pathlib.Path)
    ap.add_argument("--map", required=True, type=pathlib.Path)
    ap.add_argument("--max-bytes", required=True, type=int)
    ap.add_argument("--max-share", action="append", default=[], metavar="LIBRARY=BYTES",
                    help="a library's largest share of the map, e.g. libstdc++.a=18432; "
                    "LIB1,LIB2=BYTES for one library under either name")
    args = ap.parse_args()

    for path in (args.exe, args.map):
        if not path.is_file():
            print(f"no {path}: build velmora-agent first")
            return 1

    problems = []
    size = stripped_size(args.strip, args.exe)
    print(f"{args.exe.name}: {size:,} bytes stripped (budget {args.max_bytes:,})")
    if size > args.max_bytes:
        problems.append(f"{args.exe.name} is {size:,} bytes stripped, over its budget of "
                        f"{args.max_bytes:,} by {size - args.max_bytes:,}")

    shares = shares_of(args.map)
    for share in args.max_share:
        library, _, limit = share.partition("=")
        limit = int(limit)
        got = sum(shares.get(name, 0) for name in library.split(","))
        print(f"{library}: {got:,} bytes in the map (budget {limit:,})")
        if got > limit:
            problems.append(f"{library} takes {got:,} bytes of the exe, over its budget of "
                            f"{limit:,} by {got - limit:,}")

    for p in problems:
        print(p)
    if problems:
        print("where the bytes go: bench/footprint/mapsize.py " + str(args.map))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
