#!/bin/sh
# Builds the Lua boundary fuzz target and runs it for a bounded time.
#   fuzz/run.sh [seconds]      (default 60)
# First replays every kept reproducer, then fuzzes from the seed corpus.
# Exits non-zero on a build failure or on any crash (sanitizer report,
# changed guard byte, Lua error, broken rule, thread-count mismatch).
# FUZZ_WORKERS=n runs n processes side by side (libFuzzer's fork mode);
# KELVANE_FUZZ_BUILD chooses the build folder.
set -eu

seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
build=${KELVANE_FUZZ_BUILD:-$(dirname "$here")/build-fuzz}
workers=${FUZZ_WORKERS:-1}

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$build" -j4 >/dev/null

target=$build/fuzz_lua_boundary
corpus=$build/corpus/lua_boundary
artifacts=$build/artifacts/lua_boundary
mkdir -p "$corpus" "$artifacts"

# Idle OpenMP workers sleep rather than spin: the machine is shared.
# A small quarantine keeps the memory of a long run in bounds.
export OMP_WAIT_POLICY=PASSIVE
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

regressions=$here/regressions/lua_boundary
if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
  "$target" -runs=1 "$regressions"/*
fi

fork=
if [ "$workers" -gt 1 ]; then fork=-fork=$workers; fi
"$target" $fork -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$corpus" "$here/corpus/lua_boundary"
