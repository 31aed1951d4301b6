# kelvane_lua_module(NAME SOURCES src... [LIBRARIES lib...] [OUTPUT_DIRECTORY dir])
#
# One Lua 5.1 C module, NAME.so, the way every module of the project is made:
# - Lua's symbols come from the interpreter that loads it, so no liblua is linked;
# - only luaopen_NAME is meant to be seen from outside (hidden visibility);
# - once loaded it stays loaded (-z nodelete): unloading it while OpenMP's or
#   its own idle threads live would crash the interpreter at exit;
# - it is installed into KELVANE_LUA_CMOD_DIR, where lua5.1 and luajit look.
# OUTPUT_DIRECTORY keeps the built module where the tool and the tests look for
# it in the build tree (the host modules all go to build/host).
function(kelvane_lua_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_DIRECTORY" "SOURCES;LIBRARIES")
  add_library(${name} MODULE ${arg_SOURCES})
  target_include_directories(${name} PRIVATE ${LUA_INCLUDE_DIRS})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    set_target_properties(${name} PROPERTIES SUFFIX ".dll")
  else()
    set_target_properties(${name} PROPERTIES SUFFIX ".so")
    target_link_options(${name} PRIVATE -Wl,-z,nodelete)
  endif()
  if(arg_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY})
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION ${KELVANE_LUA_CMOD_DIR})
endfunction()
