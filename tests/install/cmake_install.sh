#!/bin/sh
# cmake --install into a scratch prefix, then the installed tool draws the
# sample under each interpreter, finding its modules only in that prefix.
#   cmake_install.sh CMAKE BUILD_DIR WORK_DIR SAMPLE INTERPRETER...
set -u
here=$(dirname "$0")
. "$here/draw_check.sh"
cmake=$1 build=$2 work=$3 sample=$4
shift 4

rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log" >&2; fail "cmake --install failed"; }

for file in lib/lua/5.1/Kelvane.so lib/lua/5.1/kelvane_image.so; do
  [ -f "$prefix/$file" ] || fail "no $file in the prefix"
done
[ -x "$prefix/bin/kelvane-sketch" ] || fail "no executable bin/kelvane-sketch in the prefix"
[ -f "$prefix/share/lua/5.1/kelvane_sketch/main.lua" ] || fail "no Lua package kelvane_sketch in the prefix"

# Nothing outside the prefix may serve the modules: no explicit folder, and a
# module path without Lua's default folders (no ";;").
unset KELVANE_MODULE_DIR
cd "$work" || fail "cannot enter $work"
# Run as a command, the tool finds the modules of its own prefix.
draw "command, no LUA_CPATH" "$work/command.png" "$sample" \
  env LUA_CPATH="./?.so" "$prefix/bin/kelvane-sketch"
# A symlink to the installed command, from a folder of its own, finds the
# package and the modules through the link's target.
mkdir -p "$work/links" && ln -sf "$prefix/bin/kelvane-sketch" "$work/links/sketch" || fail "cannot link"
draw "symlinked command" "$work/linked.png" "$sample" env LUA_CPATH="./?.so" "$work/links/sketch"
same_drawing "$work/command.png" "$work/linked.png"
for interpreter in "$@"; do
  name=$(basename "$interpreter")
  # LuaJIT keeps its objects in memory of its own, which LeakSanitizer does
  # not scan: what they hold looks lost when the tool exits (as in tests/host).
  leaks=
  case $name in luajit*) leaks="ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" ;; esac
  draw "$name, LUA_CPATH at the prefix" "$work/$name.png" "$sample" \
    env $leaks LUA_CPATH="$prefix/lib/lua/5.1/?.so" "$interpreter" "$prefix/bin/kelvane-sketch"
  same_drawing "$work/command.png" "$work/$name.png"
done
