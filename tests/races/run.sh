#!/bin/sh
# Builds the thread-count tests and the whole-call test with ThreadSanitizer and
# LLVM's OpenMP runtime, and runs them with the Archer tool loaded. Exits
# non-zero if the detector reports anything, if a test fails, if a thread-count
# test did not run, or if the set-up could not be shown to catch a race.
#
#   tests/races/run.sh            every test of the five suites
#   tests/races/run.sh --threads  the thread-count tests and the whole-call test only
#
# BUILD_DIR (default <repo>/build-races) and JOBS (default 6) may be set.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build-races}
jobs=${JOBS:-6}
only_threads=0
case "${1:-}" in
  "") ;;
  --threads) only_threads=1 ;;
  *) echo "usage: $0 [--threads]" >&2; exit 2 ;;
esac

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null || exit 1
cmake --build "$build" -j"$jobs" >/dev/null || { cmake --build "$build" -j1; exit 1; }

# The Archer tool that belongs to the OpenMP runtime the tests were linked with.
omp=$(ldd "$build/races_canary" | awk '/libomp/ { print $3 }')
[ -n "$omp" ] || { echo "races: the tests are not linked with LLVM's OpenMP runtime" >&2; exit 1; }
archer=${ARCHER:-$(dirname "$(readlink -f "$omp")")/libarcher.so}
[ -f "$archer" ] || { echo "races: no Archer tool at $archer" >&2; exit 1; }

export OMP_TOOL_LIBRARIES="$archer"
export ARCHER_OPTIONS="verbose=1"
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 suppressions=$here/tsan.supp"
# Idle workers sleep rather than spin on a shared machine; no more than 8 threads.
export OMP_WAIT_POLICY=PASSIVE
export OMP_NUM_THREADS=8

logs="$build/logs"
rm -rf "$logs"
mkdir -p "$logs"
failed=0

# run NAME EXPECT COMMAND...: EXPECT is "clean" or "race".
run() {
  name=$1 expect=$2
  shift 2
  log="$logs/$name.log"
  "$@" >"$log" 2>&1
  status=$?
  reports=$(grep -c '^WARNING: ThreadSanitizer' "$log")
  if ! grep -q '^Archer detected OpenMP application with TSan' "$log"; then
    echo "FAIL  $name: Archer did not attach (see $log)"
    failed=1
    return
  fi
  if [ "$expect" = race ]; then
    if [ "$reports" -gt 0 ] && [ "$status" -eq 66 ]; then
      echo "ok    $name: the detector reported the planted race"
    else
      echo "FAIL  $name: the planted race went unreported (exit $status, $reports reports)"
      failed=1
    fi
    return
  fi
  if [ "$reports" -gt 0 ] || grep -q 'ThreadSanitizer' "$log" || [ "$status" -ne 0 ]; then
    echo "FAIL  $name: exit $status, $reports race reports (see $log)"
    grep -A14 '^WARNING: ThreadSanitizer' "$log" | head -60
    failed=1
  else
    echo "ok    $name: clean"
  fi
}

# run_suite NAME BINARY REQUIRED [FILTER]: REQUIRED is a test name prefix that
# must have passed, so a renamed thread-count test cannot drop out unnoticed.
run_suite() {
  name=$1 binary=$2 required=$3 filter=${4:-*}
  run "$name" clean "$build/$binary" --gtest_filter="$filter"
  if ! grep -q "^\[       OK \] $required" "$logs/$name.log"; then
    echo "FAIL  $name: no passing test named $required*"
    failed=1
  fi
}

run canary.race race "$build/races_canary" race
run canary.ordered clean "$build/races_canary" ordered

if [ "$only_threads" -eq 1 ]; then
  run_suite extract races_extract ThreadCount. 'ThreadCount.*'
  run_suite extend races_extend AllDirections/ExtendThreads. 'AllDirections/ExtendThreads.*'
  run_suite finish races_finish Finishing.SameResults 'Finishing.SameResults*'
  run_suite records races_records Records.MapWeightsDoNotDependOnTheThreadCountOrTheVectorForm \
    'Records.MapWeightsDoNotDependOnTheThreadCountOrTheVectorForm'
else
  run_suite extract races_extract ThreadCount.
  run_suite extend races_extend AllDirections/ExtendThreads.
  run_suite finish races_finish Finishing.SameResults
  run_suite records races_records Records.MapWeightsDoNotDependOnTheThreadCountOrTheVectorForm
fi
# The fused stages run every thread count themselves.
run_suite extract_lines races_extract_lines FusedExtraction.
run_suite fused races_fused FusedPasses.
# Two threads with a Lua state each, calling the module at once.
run_suite one_call races_one_call OneCall.TwoThreadsWithTwoStates
# Whole calls take the thread count from the environment.
for threads in 1 2 3 8; do
  export OMP_NUM_THREADS=$threads
  run_suite "whole_call.${threads}threads" races_whole_call WholeCall.
done

if [ "$failed" -ne 0 ]; then
  echo "races: FAILED (logs in $logs)"
  exit 1
fi
echo "races: clean (logs in $logs)"
