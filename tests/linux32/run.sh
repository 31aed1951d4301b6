#!/bin/sh
# Configures, builds and tests the 32-bit x86 Linux build: the module, the
# GoogleTest suites and the module's Lua scripts, under the i386 lua5.1 and
# luajit. Those interpreters cannot be installed beside the amd64 ones that
# the 64-bit tests use, so tools/install-deps only fetches their packages and
# this script unpacks them into the build tree.
#
#   tests/linux32/run.sh [BUILD_DIR]      (default <repo>/build-linux32)
#
# I386_DEBS (default /var/cache/kelvane/i386) is where the packages are; JOBS
# (default 4) the parallel jobs. With LUA64 and CPATH64 (a 64-bit lua5.1 and
# the package.cpath of a 64-bit build's Kelvane and pixelbuf) the 32-bit
# drawings must also equal the 64-bit ones bit for bit.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-linux32}
debs=${I386_DEBS:-/var/cache/kelvane/i386}
jobs=${JOBS:-4}

interpreters="$build/i386-interpreters"
rm -rf "$interpreters"
mkdir -p "$interpreters"
for name in lua5.1 luajit; do
  set -- "$debs/${name}_"*_i386.deb
  if [ ! -f "$1" ]; then
    echo "linux32: no ${name} i386 package in $debs (tools/install-deps fetches it)" >&2
    exit 1
  fi
  dpkg-deb -x "$1" "$interpreters"
done
lua51="$interpreters/usr/bin/lua5.1"
luajit="$interpreters/usr/bin/luajit"
for exe in "$lua51" "$luajit"; do
  "$exe" -e 'assert(#tostring({}) > 0)' || { echo "linux32: $exe does not run" >&2; exit 1; }
done

digest=
if [ -n "${LUA64:-}" ] && [ -n "${CPATH64:-}" ]; then
  digest="$build/digest-64bit.txt"
  OMP_WAIT_POLICY=PASSIVE LUA_CPATH="$CPATH64" "$LUA64" "$root/tests/lua/draw_digest.lua" >"$digest"
fi

cmake -S "$root" -B "$build" --toolchain "$root/cmake/toolchains/linux-i386.cmake" \
  -DKELVANE_HOST=OFF -DKELVANE_BENCHMARKS=OFF \
  -DLUA51_EXECUTABLE="$lua51" -DLUAJIT_EXECUTABLE="$luajit" -DKELVANE_DIGEST_64="$digest" >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null || { cmake --build "$build" -j1; exit 1; }
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs"
