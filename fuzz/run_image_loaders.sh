#!/bin/sh
# Builds the image loader fuzz target and runs it for a bounded time.
#   fuzz/run_image_loaders.sh [seconds]      (default 60)
# First replays every kept reproducer, then fuzzes from the seed corpus (the
# host tests' fixtures: PNG, JPEG, WebP, TIFF, GIF, EXIF-oriented pictures). Exits non-zero on a build failure or any crash.
# KELVANE_FUZZ_BUILD chooses the build folder.
set -eu

seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
build=${KELVANE_FUZZ_BUILD:-$(dirname "$here")/build-fuzz}

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$build" -j4 --target fuzz_image_loaders >/dev/null

target=$build/fuzz_image_loaders
corpus=$build/corpus/image_loaders
artifacts=$build/artifacts/image_loaders
mkdir -p "$corpus" "$artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# The fuzzed pictures are small: waking OpenMP threads for them costs more
# than it finds.
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

regressions=$here/regressions/image_loaders
if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
  "$target" -runs=1 "$regressions"/*
fi

# A header may promise a picture of up to 2^29 pixels: the decoder asks for
# its block before it finds the data missing, which is allowed. A 16-bit PNG
# is decoded at 8 bytes a pixel before its samples are rounded, so one block
# may reach 4 GiB; untouched, it costs no resident memory.
"$target" -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=4200 -rss_limit_mb=3000 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$here/corpus/image_loaders"
