#!/bin/sh
# luarocks make on a scratch copy of the source (its build folder lands beside
# the rockspec, so the checkout stays clean) into a scratch tree, then the
# installed tool draws the sample: through the command luarocks made (lua5.1),
# and through the rock's script under each interpreter.
#   luarocks_make.sh LUAROCKS SOURCE_DIR WORK_DIR SAMPLE INTERPRETER...
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/draw_check.sh"
luarocks=$1 source=$2 work=$3 sample=$4
shift 4

rm -rf "$work" && mkdir -p "$work/source" "$work/argparse" || fail "cannot make $work"
tree=$work/tree

# The copy leaves out version control and build folders (any holding a
# CMake cache).
for entry in "$source"/* "$source"/.[!.]*; do
  [ -e "$entry" ] || continue
  case ${entry##*/} in .git | build*) continue ;; esac
  [ -f "$entry/CMakeCache.txt" ] && continue
  cp -R "$entry" "$work/source/" || fail "cannot copy $entry"
done

# The rock depends on argparse. Without a network it is made a rock of the
# tree from the copy Debian installs, as luarocks would have fetched it.
argparse_file=$(lua5.1 -e 'for p in package.path:gmatch("[^;]+") do
  local f = p:gsub("%?", "argparse") local h = io.open(f)
  if h then h:close() print(f) return end end')
[ -n "$argparse_file" ] || fail "no argparse.lua for lua5.1 (Debian package lua-argparse)"
argparse_version=$(lua5.1 -e 'print(require("argparse").version)')
cp "$argparse_file" "$work/argparse/argparse.lua"
cat >"$work/argparse/argparse-$argparse_version-1.rockspec" <<ROCKSPEC
package = "argparse"
version = "$argparse_version-1"
source = { url = "file://$argparse_file" }
dependencies = { "lua >= 5.1" }
build = { type = "builtin", modules = { argparse = "argparse.lua" } }
ROCKSPEC
(cd "$work/argparse" && "$luarocks" make --tree "$tree" "argparse-$argparse_version-1.rockspec") \
  >"$work/argparse.log" 2>&1 || { cat "$work/argparse.log" >&2; fail "argparse rock"; }

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
(cd "$work/source" && "$luarocks" make --tree "$tree" kelvane-scm-1.rockspec) \
  >"$work/make.log" 2>&1 || { cat "$work/make.log" >&2; fail "luarocks make failed"; }

for file in lib/lua/5.1/Kelvane.so lib/lua/5.1/kelvane_image.so; do
  [ -f "$tree/$file" ] || fail "no $file in the tree"
done
[ -x "$tree/bin/kelvane-sketch" ] || fail "no command bin/kelvane-sketch in the tree"
rock=$("$luarocks" --tree "$tree" show --rock-dir kelvane) || fail "kelvane is not a rock of the tree"
script=$rock/bin/kelvane-sketch
[ -f "$script" ] || fail "no $script"

unset KELVANE_MODULE_DIR LUA_PATH LUA_CPATH
cd "$work" || fail "cannot enter $work"
# The command luarocks wrapped sets the tree's paths itself.
draw "luarocks command" "$work/command.png" "$sample" "$tree/bin/kelvane-sketch"
# The rock's own script, run with no paths set at all, and through a symlink,
# finds the tree it is installed in.
draw "rock script, no paths" "$work/bare.png" "$sample" lua5.1 "$script"
same_drawing "$work/command.png" "$work/bare.png"
mkdir -p "$work/links" && ln -sf "$script" "$work/links/sketch" || fail "cannot link"
draw "symlink to the rock script" "$work/linked.png" "$sample" lua5.1 "$work/links/sketch"
same_drawing "$work/command.png" "$work/linked.png"
for interpreter in "$@"; do
  name=$(basename "$interpreter")
  draw "$name, paths at the tree" "$work/$name.png" "$sample" \
    env LUA_CPATH="$tree/lib/lua/5.1/?.so" LUA_PATH="$tree/share/lua/5.1/?.lua;;" \
    "$interpreter" "$script"
  same_drawing "$work/command.png" "$work/$name.png"
done
