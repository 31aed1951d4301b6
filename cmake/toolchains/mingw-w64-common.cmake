# Shared part of the MinGW-w64 toolchain files: Debian's cross compilers with
# POSIX threads (the OpenMP runtime needs them), set by KELVANE_MINGW_TRIPLET.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${KELVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KELVANE_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KELVANE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# GCC cannot align the stack beyond 16 bytes on Windows x64, so a spilled AVX
# register may sit at an address that is not a multiple of 32: have the
# assembler write every aligned vector move as its unaligned form.
set(CMAKE_C_FLAGS_INIT "${KELVANE_MINGW_ARCH_FLAGS} -Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "${KELVANE_MINGW_ARCH_FLAGS} -Wa,-muse-unaligned-vector-move")
