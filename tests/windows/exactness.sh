#!/usr/bin/env bash
# The Windows DLLs draw what the Linux build draws, byte for byte:
#
#   exactness.sh BUILD WORK LINUX_LUA PHOTO MODULE_DIR...
#
# draw_cases.lua runs once under the Linux interpreter LINUX_LUA with the
# modules (Kelvane.so, pixelbuf.so, kelvane_image.so) in the MODULE_DIRs, then
# under each Windows interpreter of BUILD (tools/build-windows' folder) with 1,
# 2, 3 and all threads; every output file must equal the Linux one. WORK is
# scratch space, emptied first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 work=$2 linux_lua=$3 photo=$4
shift 4
linux_cpath=
for dir in "$@"; do linux_cpath="$linux_cpath$dir/?.so;"; done
rm -rf "$work"
mkdir -p "$work/photo" "$work/linux"

LUA_CPATH=$linux_cpath "$linux_lua" "$here/decode_photo.lua" "$photo" "$work/photo"
LUA_CPATH=$linux_cpath "$linux_lua" "$here/draw_cases.lua" "$work/linux" "$work/photo"
expected=$(cd "$work/linux" && ls)
# Every case is drawn: a refusal would compare equal without testing anything.
if grep -l -x refused "$work/linux"/case-*.bgra >/dev/null; then
  echo "exactness: the Linux build refused a case" >&2
  exit 1
fi

failures=0
for arch in x86_64 i686; do
  for interp in lua luajit; do
    for threads in 1 2 3 all; do
      run=$arch-$interp-$threads
      mkdir "$work/$run"
      if [ "$threads" = all ]; then
        env -u OMP_NUM_THREADS OMP_WAIT_POLICY=PASSIVE \
          "$here/wine-lua.sh" "$build" "$arch" "$interp" "$here/draw_cases.lua" "$work/$run" "$work/photo" >/dev/null
      else
        OMP_NUM_THREADS=$threads OMP_WAIT_POLICY=PASSIVE \
          "$here/wine-lua.sh" "$build" "$arch" "$interp" "$here/draw_cases.lua" "$work/$run" "$work/photo" >/dev/null
      fi
      if [ "$(cd "$work/$run" && ls)" != "$expected" ]; then
        echo "$run: the files written differ from the Linux run's" >&2
        failures=$((failures + 1))
        continue
      fi
      differing=0
      for file in $expected; do
        if ! cmp -s "$work/linux/$file" "$work/$run/$file"; then
          [ "$differing" -gt 0 ] || echo "$run: $file differs from the Linux drawing ($(grep "^${file:5:3} " "$work/linux/cases.txt" || echo "$file"))" >&2
          differing=$((differing + 1))
        fi
      done
      if [ "$differing" -gt 0 ]; then
        echo "$run: $differing of $(echo "$expected" | wc -l) files differ" >&2
        failures=$((failures + 1))
      else
        echo "$run: $(echo "$expected" | wc -l) files equal to the Linux ones"
      fi
    done
  done
done
[ "$failures" = 0 ]
