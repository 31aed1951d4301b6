# Windows cross build of the module alone (see tools/build-windows): the Lua 5.1
# headers and import library of a lua51.dll, given as KELVANE_LUA_DIR (a folder
# with include/ and lib/liblua51.dll.a, as cmake/lua51 installs them).
set(KELVANE_LUA_DIR "" CACHE PATH "Lua 5.1 for Windows: folder holding include/ and lib/")
set(KELVANE_LUA_INCLUDE_DIR ${KELVANE_LUA_DIR}/include)
set(KELVANE_LUA_LIBRARY ${KELVANE_LUA_DIR}/lib/liblua51.dll.a)
if(NOT EXISTS ${KELVANE_LUA_INCLUDE_DIR}/lua.h OR NOT EXISTS ${KELVANE_LUA_LIBRARY})
  message(FATAL_ERROR "KELVANE_LUA_DIR (${KELVANE_LUA_DIR}) holds no include/lua.h and lib/liblua51.dll.a")
endif()
set(LUA_INCLUDE_DIRS ${KELVANE_LUA_INCLUDE_DIR})

# The OpenMP runtime goes into the DLL: FindOpenMP would pick its import library.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgomp.a
  OUTPUT_VARIABLE kelvane_static_gomp OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${kelvane_static_gomp}")
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no static libgomp.a")
endif()
set(OpenMP_gomp_LIBRARY ${kelvane_static_gomp} CACHE FILEPATH "The static OpenMP runtime" FORCE)

# 32-bit x86 computes in SSE2 registers like x86-64, whatever the toolchain
# file says: x87 intermediates would change the drawing's bits.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_options(-msse2 -mfpmath=sse)
endif()
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
