# 32-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-i686-posix). Floating
# point in SSE2 registers, as on x86-64: the x87 unit's wider intermediates
# would change results.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KELVANE_MINGW_TRIPLET i686-w64-mingw32)
set(KELVANE_MINGW_ARCH_FLAGS "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
