# Kelvane.dll: luaopen_Kelvane its one export, lua51.dll and Windows' own DLLs
# its only imports. The GCC, C++, OpenMP and thread runtimes are linked in, so
# the DLL can be dropped beside any Lua 5.1 host's lua51.dll.
target_link_libraries(Kelvane PRIVATE ${KELVANE_LUA_LIBRARY})
target_link_options(Kelvane PRIVATE -static -static-libgcc -static-libstdc++
  -Wl,--exclude-all-symbols -s)
set_target_properties(Kelvane PROPERTIES PREFIX "" OUTPUT_NAME Kelvane SUFFIX ".dll")

if(KELVANE_TESTS)
  # Pixel memory for the Lua-level scripts under Wine (never part of the product).
  add_library(pixelbuf MODULE tests/lua/pixelbuf.c)
  target_include_directories(pixelbuf PRIVATE ${KELVANE_LUA_INCLUDE_DIR})
  target_link_libraries(pixelbuf PRIVATE ${KELVANE_LUA_LIBRARY})
  target_link_options(pixelbuf PRIVATE -static-libgcc -s)
  set_target_properties(pixelbuf PROPERTIES PREFIX "" SUFFIX ".dll")

  # A host that closes its Lua state and goes on (tests/windows/close_state.c).
  add_executable(close_state tests/windows/close_state.c)
  target_include_directories(close_state PRIVATE ${KELVANE_LUA_INCLUDE_DIR})
  target_link_libraries(close_state PRIVATE ${KELVANE_LUA_LIBRARY})
  target_link_options(close_state PRIVATE -static-libgcc -s)
endif()
