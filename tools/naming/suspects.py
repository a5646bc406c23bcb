#!/usr/bin/env python3
"""After rename.sh WORKTREE (before committing): names the tool could not fix, and
new names that already stood in the same file before the rename, where a renamed
method may now hide a free function or type of that name (the build does not always
catch it: fake_nvml's Entered::s() became S() and hid ::S()). Read each by eye.
Run from anywhere: suspects.py WORKTREE"""
import glob, os, re, subprocess, sys, yaml
root = os.path.abspath(sys.argv[1])
seen = set()
for p in glob.glob(os.path.join(root, "build/rn-fixes/*.yaml")):
    for d in yaml.safe_load(open(p)).get("Diagnostics") or []:
        m = d["DiagnosticMessage"]
        mm = re.match(r"invalid case style for (.+) '([^']+)'", m["Message"])
        if not mm or mm.group(1) in ("local variable", "parameter", "private member", "protected member"):
            continue
        reps = m.get("Replacements") or []
        seen.add((mm.group(1), mm.group(2), reps[0]["ReplacementText"] if reps else None,
                  os.path.relpath(m["FilePath"], root)))
cache = {}
for kind, old, new, f in sorted(seen, key=str):
    if new is None:
        print(f"NOFIX  {kind} {old} ({f})")
        continue
    if f not in cache:
        cache[f] = subprocess.run(["git", "-C", root, "show", "HEAD:" + f], capture_output=True, text=True).stdout
    if re.search(r"\b" + re.escape(new) + r"\b", cache[f]):
        print(f"EXISTS {kind} {old} -> {new} ({f})")
