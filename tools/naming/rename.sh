#!/usr/bin/env bash
# The one mechanical rename of the older names to the house style (see
# docs/architecture.md, Conventions), in the checkout given as $1: compile
# databases of the native, Windows (as clang sees it) and fuzz builds, clang-tidy's
# identifier-naming fixes per unit, applied once. Then postfix.sh and suspects.py.
#
#   JOBS=8 tools/naming/rename.sh .
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$1"
root=$(pwd)
rm -rf build/rn-native build/rn-win build/rn-fuzz build/rn-wintidy build/rn-fixes
cmake --preset native -B build/rn-native -DVELMORA_BENCH=ON >/dev/null
cmake --preset windows -B build/rn-win -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --preset fuzz -B build/rn-fuzz -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null || true
mkdir -p build/rn-wintidy build/rn-fixes
python3 - <<'PY'
import json
d=json.load(open('build/rn-win/compile_commands.json'))
inc=["/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++","/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++/x86_64-w64-mingw32","/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++/backward","/usr/x86_64-w64-mingw32/include"]
out=[]
for e in d:
    args=e['command'].split()
    args=[a for a in args if a not in ('-fno-ipa-sra','-Werror')]
    args=['clang++','--target=x86_64-w64-mingw32','-nostdinc++','-nostdlibinc']+sum([['-isystem',i] for i in inc],[])+args[1:]
    out.append({'directory':e['directory'],'file':e['file'],'command':' '.join(args)})
json.dump(out,open('build/rn-wintidy/compile_commands.json','w'))
PY
python3 - "$root" > build/rn-units.txt <<'PY'
import json,os,sys
root=sys.argv[1]
seen=set()
for db in ['build/rn-native','build/rn-wintidy','build/rn-fuzz']:
    p=db+'/compile_commands.json'
    if not os.path.exists(p): continue
    for e in json.load(open(p)):
        f=os.path.relpath(e['file'],root)
        if f.startswith('build') or (db,f) in seen: continue
        seen.add((db,f)); print(db,f)
PY
n=0
while read -r db f; do n=$((n+1)); echo "$db $f build/rn-fixes/$n.yaml"; done < build/rn-units.txt |
  xargs -P "${JOBS:-14}" -n 3 sh -c 'clang-tidy-16 -p "$0" --config-file='"$here"'/naming.yaml --header-filter="'"$root"'/(src|tests|bench|fuzz)/" --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L --quiet --export-fixes="$2" "$1" >/dev/null 2>&1 || true'
clang-apply-replacements-16 build/rn-fixes
echo renamed
