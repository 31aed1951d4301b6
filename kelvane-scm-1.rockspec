rockspec_format = "3.0"
package = "kelvane"
-- The version of a checkout; a release's rockspec is named after the version
-- defined in tools/kelvane_sketch/version.lua (kelvane-VERSION-1.rockspec),
-- which CMake and kelvane-sketch --version read.
version = "scm-1"

source = {
  -- `luarocks make` builds the checkout it runs in and never fetches this;
  -- `luarocks build` and `luarocks install` need the published repository here.
  url = "git+https://example.invalid/kelvane.git",
}

description = {
  summary = "Turns images into sketch-like line drawings, from Lua 5.1 and LuaJIT",
  detailed = [[
Kelvane is a native Lua 5.1 module in C++ with OpenMP that overwrites 32-bit
BGRA pixel memory with a line drawing of a stored reference image, exact to
the bit at any thread count. The rock also installs the tool's companion
modules (kelvane_image: PNG, JPEG, WebP, TIFF and GIF files, the prefilter and
pixel memory for scripts; kelvane_video: video files through FFmpeg's
libraries; kelvane_server: the explorer's HTTP server), the kelvane-sketch
command with its Lua package, and the frei0r filter where frei0r.h is found.
]],
  license = "MIT",
}

dependencies = {
  "lua >= 5.1, < 5.2",
  -- Only the command needs it; Debian's lua-argparse serves as well.
  "argparse >= 0.7",
}

-- The C++ build needs CMake, a C++17 compiler with OpenMP, pkg-config and the
-- development files of Lua 5.1, libspng, libturbojpeg, libwebp, libtiff,
-- libexif, giflib, FFmpeg and cpp-httplib (on Debian: tools/install-deps).
build = {
  type = "cmake",
  variables = {
    CMAKE_BUILD_TYPE = "Release",
    CMAKE_INSTALL_PREFIX = "$(PREFIX)",
    -- LuaRocks moves what lands in $(LIBDIR) into the tree's lib/lua/5.1 and
    -- wraps what lands in $(PREFIX)/bin ($(BINDIR)) as a command.
    KELVANE_LUA_CMOD_DIR = "$(LIBDIR)",
    -- The tool's Lua package, moved into the tree's share/lua/5.1.
    KELVANE_LUA_DIR = "$(LUADIR)",
    KELVANE_TESTS = "OFF",
    KELVANE_BENCHMARKS = "OFF",
  },
}
