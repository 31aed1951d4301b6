#!/usr/bin/env bash
# Runs a Lua script under one of the Windows interpreters in Wine:
#
#   wine-lua.sh BUILD ARCH INTERP SCRIPT [ARG...]
#
# BUILD is tools/build-windows' folder, ARCH x86_64 or i686, INTERP lua (Lua
# 5.1's lua.exe) or luajit, or host:lua or host:luajit for the test host
# close_state.exe with that interpreter's lua51.dll. Kelvane.dll is found
# beside lua.exe's lua51.dll as a host would have it, pixelbuf.dll in
# ARCH/tests. Arguments that are absolute paths are handed over as Windows
# paths on drive Z:. The Wine prefix is BUILD/wine-prefix unless WINEPREFIX is
# set.
set -euo pipefail
build=$1 arch=$2 interp=$3
shift 3
libdir=
case $interp in
  lua) exe=$build/$arch/lua.exe ;;
  luajit) exe=$build/$arch/luajit/luajit.exe ;;
  host:lua) exe=$build/$arch/tests/close_state.exe libdir=$build/$arch ;;
  host:luajit) exe=$build/$arch/tests/close_state.exe libdir=$build/$arch/luajit ;;
  *) echo "wine-lua.sh: unknown interpreter $interp" >&2; exit 2 ;;
esac
windows_path() {
  case $1 in
    /*) printf 'Z:%s' "${1//\//\\}" ;;
    *) printf '%s' "$1" ;;
  esac
}
args=()
for a in "$@"; do args+=("$(windows_path "$a")"); done
export WINEPREFIX=${WINEPREFIX:-$build/wine-prefix} WINEDEBUG=-all
LUA_CPATH="$(windows_path "$build/$arch")\\?.dll;$(windows_path "$build/$arch/tests")\\?.dll"
export LUA_CPATH
# The test host finds lua51.dll through the search path, as Windows would.
[ -z "$libdir" ] || export WINEPATH=$(windows_path "$libdir")
exec wine "$exe" "${args[@]}"
