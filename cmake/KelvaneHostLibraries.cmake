# The host layer's static libraries, defined once. The main build links them
# into kelvane_image and into the prefilter's test and benchmark; the fuzz
# project builds the codecs again under its own instrumentation.
#   kelvane_codecs   PNG, JPEG, WebP and TIFF files to and from pixel blocks,
#                    EXIF and TIFF orientation included, and still GIFs read
#                    (host/image/codecs/)
#   kelvane_filters  the prefilter: blur and maximum filter (host/image/prefilter.cpp)
# The caller has found PkgConfig and OpenMP. Both take host/ as their include
# root, are position independent and hide their symbols: they end up inside
# a Lua module, which shows luaopen_* alone.

# kelvane_codecs_library(): the target kelvane_codecs, with the image
# libraries it decodes and encodes through.
function(kelvane_codecs_library)
  set(host ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../host)
  # Global, so that whatever links the library finds them too.
  pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET GLOBAL spng)
  pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET GLOBAL libturbojpeg)
  pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET GLOBAL libwebp libwebpdemux)
  pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET GLOBAL libtiff-4)
  pkg_check_modules(EXIF REQUIRED IMPORTED_TARGET GLOBAL libexif)
  # giflib (Debian's libgif-dev) has no pkg-config file: CMake's own module.
  find_package(GIF 5.1 REQUIRED)
  set_target_properties(GIF::GIF PROPERTIES IMPORTED_GLOBAL TRUE)
  add_library(kelvane_codecs STATIC
    ${host}/image/codecs/codec.cpp
    ${host}/image/codecs/files.cpp
    ${host}/image/codecs/orientation.cpp
    ${host}/image/codecs/png.cpp
    ${host}/image/codecs/jpeg.cpp
    ${host}/image/codecs/webp.cpp
    ${host}/image/codecs/tiff.cpp
    ${host}/image/codecs/gif.cpp)
  target_include_directories(kelvane_codecs PUBLIC ${host})
  target_link_libraries(kelvane_codecs PRIVATE PkgConfig::SPNG PkgConfig::TURBOJPEG PkgConfig::WEBP
    PkgConfig::TIFF PkgConfig::EXIF GIF::GIF OpenMP::OpenMP_CXX)
  set_target_properties(kelvane_codecs PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# kelvane_filters_library(): the target kelvane_filters.
function(kelvane_filters_library)
  set(host ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../host)
  add_library(kelvane_filters STATIC ${host}/image/prefilter.cpp)
  target_include_directories(kelvane_filters PUBLIC ${host})
  target_link_libraries(kelvane_filters PRIVATE OpenMP::OpenMP_CXX)
  set_target_properties(kelvane_filters PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
