# 32-bit x86 Linux with the host's multilib GCC and Debian's i386 packages:
#   cmake -S . -B build32 --toolchain cmake/toolchains/linux-i386.cmake \
#     -DKELVANE_HOST=OFF -DKELVANE_BENCHMARKS=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# SSE2 arithmetic on every unit: x87's 80-bit intermediates would change
# results that are truncated to integers.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
# The flags of every unit, for tests/linux32/check_flags.cmake.
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-m32")
endforeach()

# The i386 libraries and their pkg-config files, never the amd64 ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
