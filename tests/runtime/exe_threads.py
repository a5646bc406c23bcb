#!/usr/bin/env python3
"""The Windows exe's threads are base/thread.h's alone.

No object of the product asks for winpthreads, the standard library's thread
types or a guarded static, and the exe's link map holds none of the library
objects that would bring winpthreads' threads back (its mutex.o stays, for the
C++ library's own locks).
"""

import argparse
import pathlib
import re
import subprocess
import sys

# Undefined symbols no product object may have.
FORBIDDEN_SYMBOLS = re.compile(
    r"^(pthread_\w+|__once_proxy|nanosleep|sched_yield|__cxa_guard_acquire|__emutls_v\..*"
    r"|_ZNSt6thread\w*|_ZNSt6jthread\w*|_ZNSt18condition_variable\w*|_ZNSt11this_thread\w*"
    r"|_ZNSt3_V2\w*condition_variable_any\w*)$")

# Archive members the exe may not link: winpthreads' threads and conditions, the
# C++ library's thread, once and guard code, libgcc's emutls.
FORBIDDEN_MEMBERS = re.compile(
    r"lib(win)?pthread\.a\(libwinpthread_la-(thread|cond|rwlock|sched|spinlock|nanosleep|clock)\.o\)"
    r"|libstdc\+\+\.a\((thread|condition_variable|mutex|guard)\.o\)"
    r"|libgcc_eh\.a\(emutls\.o\)")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", required=True)
    ap.add_argument("--objects", required=True, type=pathlib.Path)
    ap.add_argument("--map", required=True, type=pathlib.Path)
    args = ap.parse_args()

    problems = []
    # The product's archives, src/runtime's objects and the exe's own: what the link
    # takes from, never objects a source that has gone left behind in the build folder.
    inputs = sorted(args.objects.rglob("libvelmora_*.a"))
    inputs += sorted(args.objects.rglob("velmora_runtime*.dir/*.obj"))
    inputs += sorted(args.objects.rglob("velmora-agent.dir/*.obj"))
    if not inputs:
        problems.append(f"no objects under {args.objects}")
    for path in inputs:
        out = subprocess.run([args.nm, "-u", "-A", str(path)], check=True, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            where, _, rest = line.rpartition(": ")
            name = (rest or line).split()[-1]
            if FORBIDDEN_SYMBOLS.match(name):
                who = where.rsplit(":", 1)[-1] if path.suffix == ".a" else path.name
                problems.append(f"{path.relative_to(args.objects).parent / who} needs {name}")

    if not args.map.is_file():
        problems.append(f"no link map at {args.map}: build velmora-agent first")
    else:
        for m in FORBIDDEN_MEMBERS.finditer(args.map.read_text(errors="replace")):
            problems.append(f"the exe links {m.group(0)}")

    for p in dict.fromkeys(problems):
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
