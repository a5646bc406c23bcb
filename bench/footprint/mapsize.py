#!/usr/bin/env python3
"""Where the bytes of a linked exe come from: sums the input sections of a GNU ld map
(-Wl,-Map=FILE) by library, by object and by symbol-bearing section.

    bench/footprint/mapsize.py build/windows/velmora-agent.map [--top 40]
"""
import argparse
import collections
import os
import re
import sys

# Output sections that take room in the file (.bss does not).
FILE_SECTIONS = {".text", ".data", ".rdata", ".pdata", ".xdata", ".rsrc", ".idata",
                 ".CRT", ".tls", ".reloc", ".eh_frame", ".rodata", ".data.rel.ro"}
ENTRY = re.compile(r"^\s(\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.+)$")


def owner(path):
    """'libfoo.a(bar.o)' -> ('libfoo.a', 'bar.o'); a plain object is its own owner."""
    m = re.match(r"(.*?)\((.*)\)$", path)
    if m:
        return os.path.basename(m.group(1)), m.group(2)
    return os.path.basename(path), os.path.basename(path)


def read(path):
    out_section = None
    pending = None  # an input section whose name stood alone on the line before
    started = False
    with open(path, errors="replace") as f:
        for line in f:
            if not started:
                started = line.startswith("Linker script and memory map")
                continue
            line = line.rstrip("\n")
            if line and not line[0].isspace():
                out_section = line.split()[0]
                pending = None
                continue
            if out_section not in FILE_SECTIONS:
                continue
            if re.match(r"^\s\S+$", line):
                pending = line.strip()
                continue
            m = ENTRY.match(line)
            if not m:
                pending = None
                continue
            name = m.group(1) or pending
            pending = None
            size = int(m.group(3), 16)
            if size == 0 or name is None or name.startswith("*"):
                continue
            yield out_section, name, size, m.group(4).strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("map")
    ap.add_argument("--top", type=int, default=30)
    ap.add_argument("--grep", help="only input sections whose file matches this")
    args = ap.parse_args()
    by_lib = collections.Counter()
    by_obj = collections.Counter()
    by_sec = collections.Counter()
    by_out = collections.Counter()
    total = 0
    for out, name, size, path in read(args.map):
        if args.grep and not re.search(args.grep, path):
            continue
        lib, obj = owner(path)
        by_lib[lib] += size
        by_obj[f"{lib}({obj})"] += size
        by_sec[f"{name}  [{lib}({obj})]"] += size
        by_out[out] += size
        total += size
    print(f"total {total:,} bytes in input sections")
    for title, c in (("output section", by_out), ("library", by_lib), ("object", by_obj),
                     ("input section", by_sec)):
        print(f"\nby {title}:")
        for k, v in c.most_common(args.top):
            print(f"  {v:>9,}  {k}")


if __name__ == "__main__":
    sys.exit(main())
