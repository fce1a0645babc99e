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

# A C library built statically into the dependency cache for Windows and taken from Debian
# natively: kelto_c_library(<target> <header> <library> <pkg-config module> [<definition>]).
# Debian's pkg-config data serves the native build; the static Windows builds bring no CMake
# package, so they are found by their header and library, and the definition, where given, tells
# the library's headers that it is static (no DLL imports).
function(kelto_c_library target header library module)
  add_library(${target} INTERFACE)
  string(TOUPPER "${library}" name)
  if(CMAKE_CROSSCOMPILING)
    find_path(KELTO_${name}_INCLUDE ${header} REQUIRED)
    find_library(KELTO_${name}_LIBRARY NAMES lib${library}.a ${library} REQUIRED)
    target_include_directories(${target} SYSTEM INTERFACE ${KELTO_${name}_INCLUDE})
    target_link_libraries(${target} INTERFACE ${KELTO_${name}_LIBRARY})
    if(ARGC GREATER 4)
      target_compile_definitions(${target} INTERFACE ${ARGV4})
    endif()
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${module})
    target_link_libraries(${target} INTERFACE PkgConfig::${name})
  endif()
endfunction()

# libqrencode (the pairing window's QR code), cmark (the block structure of Markdown notes) and
# utf8proc (Unicode normalisation and case folding).
kelto_c_library(kelto_qrencode qrencode.h qrencode libqrencode)
kelto_c_library(kelto_cmark cmark.h cmark libcmark CMARK_STATIC_DEFINE)
kelto_c_library(kelto_utf8proc utf8proc.h utf8proc libutf8proc UTF8PROC_STATIC)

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
