#!/usr/bin/env bash
# After rename.sh: the names clang-tidy's fixes miss (calls that depend on a
# template argument, uses of an alias of a template specialisation, a capture
# it mangles), then clang-format over every changed file.  Precise patterns only.
set -euo pipefail
cd "$1"
mapfile -t all < <(git ls-files 'src/*' 'tests/*' 'bench/*' 'fuzz/*' | grep -E '\.(cpp|h|cc)$')
sub() {  # sub PERL-EXPR FILE...: apply to the files that exist
  local expr=$1; shift
  local fs=()
  for f in "$@"; do [[ -f $f ]] && fs+=("$f"); done
  ((${#fs[@]})) && perl -pi -e "$expr" "${fs[@]}"
  return 0
}
# Error::as<T>() is called on dependent and non-dependent errors alike.
sub 's/(\.|->)as</$1As</g' "${all[@]}"
# An alias of json::Lenient<...>: its uses keep the old name.
sub 's/\bcomfyKind\b/ComfyKind/g' src/collect/comfy.cpp
# Records whose every use the tool leaves alone (they sit in templates' arguments).
sub 's/\bcomfyOutputsMerged\b/ComfyOutputsMerged/g; s/\bcomfyMessages\b/ComfyMessages/g' src/collect/comfy.cpp
# The fake NVML's script functions, looked up by their names.
sub 's/"fakeNvml/"FakeNvml/g' tests/collect/gpu_test.cpp tests/collect/gpu_windows_test.cpp
sub 's/\bfakeNvml(\*|SetValue)/FakeNvml$1/g' tests/fakes/nvml/fake_nvml.cpp
# The tool writes the class's new name over a lambda's `this` capture.
sub 's/\[Handler, /[this, /g' src/service/handler.cpp
# The style's spelling of the same words.
sub 's/\bNoGpUs\b/NoGpus/g' src/collect/gpu.cpp
# Names grew or shrank: put the lines right again.
mapfile -t changed < <(git diff --name-only HEAD -- 'src' 'tests' 'bench' 'fuzz' | grep -E '\.(cpp|h|cc)$' || true)
((${#changed[@]})) && clang-format -i "${changed[@]}"
echo postfixed
