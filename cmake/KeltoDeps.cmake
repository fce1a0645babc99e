# Third-party dependencies. Imported targets keep their headers as system includes,
# so their warnings never reach our build.
if(WIN32 AND CMAKE_CROSSCOMPILING AND DEFINED KELTO_WINDOWS_DEPS
   AND NOT EXISTS "${KELTO_WINDOWS_DEPS}/stamps/openssl")
  # cmake/mingw-w64.cmake looks for the Windows libraries there and nowhere else.
  message(FATAL_ERROR "No Windows dependencies in ${KELTO_WINDOWS_DEPS}: "
                      "run scripts/build-windows-deps.sh first")
endif()
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)

# RE2: Debian's package has pkg-config data only; the Windows build in the dependency cache
# installs RE2's own CMake package.
add_library(kelto_re2 INTERFACE)
if(CMAKE_CROSSCOMPILING)
  find_package(re2 CONFIG REQUIRED)
  target_link_libraries(kelto_re2 INTERFACE re2::re2)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  target_link_libraries(kelto_re2 INTERFACE PkgConfig::RE2)
endif()

# libqrencode: Debian's pkg-config data natively; the static Windows build in the dependency
# cache brings no CMake package, so it is found by its header and library.
add_library(kelto_qrencode INTERFACE)
if(CMAKE_CROSSCOMPILING)
  find_path(KELTO_QRENCODE_INCLUDE qrencode.h REQUIRED)
  find_library(KELTO_QRENCODE_LIBRARY NAMES libqrencode.a qrencode REQUIRED)
  target_include_directories(kelto_qrencode SYSTEM INTERFACE ${KELTO_QRENCODE_INCLUDE})
  target_link_libraries(kelto_qrencode INTERFACE ${KELTO_QRENCODE_LIBRARY})
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
  target_link_libraries(kelto_qrencode INTERFACE PkgConfig::QRENCODE)
endif()

# cmark (the block structure of Markdown notes) and utf8proc (Unicode normalisation and case
# folding): Debian's pkg-config data natively; the static Windows builds in the dependency cache
# bring no CMake package, so they are found by their header and library, and their headers are
# told that the library is static (no DLL imports).
add_library(kelto_cmark INTERFACE)
add_library(kelto_utf8proc INTERFACE)
if(CMAKE_CROSSCOMPILING)
  find_path(KELTO_CMARK_INCLUDE cmark.h REQUIRED)
  find_library(KELTO_CMARK_LIBRARY NAMES libcmark.a cmark REQUIRED)
  target_include_directories(kelto_cmark SYSTEM INTERFACE ${KELTO_CMARK_INCLUDE})
  target_link_libraries(kelto_cmark INTERFACE ${KELTO_CMARK_LIBRARY})
  target_compile_definitions(kelto_cmark INTERFACE CMARK_STATIC_DEFINE)
  find_path(KELTO_UTF8PROC_INCLUDE utf8proc.h REQUIRED)
  find_library(KELTO_UTF8PROC_LIBRARY NAMES libutf8proc.a utf8proc REQUIRED)
  target_include_directories(kelto_utf8proc SYSTEM INTERFACE ${KELTO_UTF8PROC_INCLUDE})
  target_link_libraries(kelto_utf8proc INTERFACE ${KELTO_UTF8PROC_LIBRARY})
  target_compile_definitions(kelto_utf8proc INTERFACE UTF8PROC_STATIC)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark)
  target_link_libraries(kelto_cmark INTERFACE PkgConfig::CMARK)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
  target_link_libraries(kelto_utf8proc INTERFACE PkgConfig::UTF8PROC)
endif()

# Asio is used header-only with C++20 coroutines.
add_library(kelto_asio INTERFACE)
target_link_libraries(kelto_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(kelto_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
if(WIN32)
  target_link_libraries(kelto_asio INTERFACE ws2_32 mswsock)
endif()

# stb's image writers, header-only; their implementation is compiled in the one unit that
# encodes pictures.
find_path(KELTO_STB_INCLUDE stb/stb_image_write.h REQUIRED)
add_library(kelto_stb INTERFACE)
target_include_directories(kelto_stb SYSTEM INTERFACE ${KELTO_STB_INCLUDE})

if(TARGET fmt::fmt-header-only)
  add_library(kelto_fmt ALIAS fmt::fmt-header-only)
else()
  add_library(kelto_fmt ALIAS fmt::fmt)
endif()

# The test harness in testing/ links GoogleTest, and the benchmarks use that harness.
if(BUILD_TESTING OR KELTO_BENCH)
  find_package(GTest REQUIRED)
endif()
if(BUILD_TESTING)
  include(GoogleTest)
endif()
