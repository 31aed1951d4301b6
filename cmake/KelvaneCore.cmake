# The drawing core, defined once: its sources, the flags its results depend on,
# and a function that makes a library of them. The main build, the fuzz
# project and the race project all take the core from here, each with its own
# instrumentation on top.
get_filename_component(KELVANE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# Results are specified bit for bit: no fused multiply-add, no fast math.
# Every project that includes this file compiles all its units with these
# (add_compile_options), since the tests' models compute the same doubles.
set(KELVANE_EXACT_FLAGS -ffp-contract=off -fno-fast-math)
set(KELVANE_WARNING_FLAGS -Wall -Wextra)
# Loops start on 32-byte boundaries, the width this project's processors fetch
# in a cycle: a tight kernel loop that an unrelated change shifted across one
# took 12 % longer on narrow images. It moves code, never a result.
set(KELVANE_LAYOUT_FLAGS -falign-loops=32)
add_compile_options(${KELVANE_WARNING_FLAGS} ${KELVANE_EXACT_FLAGS} ${KELVANE_LAYOUT_FLAGS})

# From the Lua-facing entry down to the shared helpers (src/README.md): the Lua
# layer, and the drawing below it, which hosts that are not Lua (the frei0r
# filter) take alone.
set(KELVANE_LUA_SOURCES
  src/module/kelvane.cpp
  src/module/line_ext.cpp
  src/module/lua_args.cpp
  src/module/one_call.cpp
  src/module/records.cpp)
set(KELVANE_DRAWING_SOURCES
  src/draw/derive.cpp
  src/draw/draw.cpp
  src/extract/tone_table.cpp
  src/extract/strength_map.cpp
  src/extract/classify_directions.cpp
  src/extract/extract_lines.cpp
  src/extend/pass_geometry.cpp
  src/extend/axis_extension.cpp
  src/extend/diagonal_extension.cpp
  src/extend/slope_extension.cpp
  src/extend/sweep_extension.cpp
  src/extend/mapped_extension.cpp
  src/extend/narrow_extension.cpp
  src/finish/map_levels.cpp
  src/finish/composite.cpp
  src/finish/finish_drawing.cpp
  src/base/blocks.cpp
  src/base/cpu.cpp)
list(TRANSFORM KELVANE_LUA_SOURCES PREPEND ${KELVANE_ROOT}/)
list(TRANSFORM KELVANE_DRAWING_SOURCES PREPEND ${KELVANE_ROOT}/)
# GCC aligns only loops it expects to run more than four times a visit; the
# narrow drawing's vectorised loops over a column of a few rows are not among
# them, and an unrelated change can leave its tightest one across two cache
# lines. There, every loop expected to run at all is aligned.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${KELVANE_ROOT}/src/extend/narrow_extension.cpp PROPERTIES
    COMPILE_OPTIONS --param=align-loop-iterations=1)
endif()
set(KELVANE_CORE_SOURCES ${KELVANE_LUA_SOURCES} ${KELVANE_DRAWING_SOURCES})

# kelvane_core_library(NAME TYPE): the whole core as one library of TYPE (for
# the fuzz and race projects), with the include root src/ and
# the Lua headers. The caller links OpenMP and Lua as its build needs them.
function(kelvane_core_library name type)
  add_library(${name} ${type} ${KELVANE_CORE_SOURCES})
  target_include_directories(${name} PUBLIC ${KELVANE_ROOT}/src ${LUA_INCLUDE_DIRS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# kelvane_drawing_library(NAME TYPE): the drawing without the Lua layer, with
# the include root src/ only.
function(kelvane_drawing_library name type)
  add_library(${name} ${type} ${KELVANE_DRAWING_SOURCES})
  target_include_directories(${name} PUBLIC ${KELVANE_ROOT}/src)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
