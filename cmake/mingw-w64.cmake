# Cross build for 64-bit Windows with mingw-w64 (posix threads model, so std::thread and
# std::mutex work). Dependencies that need compiling come from the cache that
# scripts/build-windows-deps.sh fills; the header-only ones are reached through that cache's
# own include folder, which exposes only them and never the build machine's /usr/include.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELTO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELTO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELTO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KELTO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KELTO_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KELTO_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The same default as scripts/build-windows-deps.sh; read from the environment each time,
# since try_compile projects see this file but not our cache variables.
if(DEFINED ENV{KELTO_DEPS_CACHE} AND NOT "$ENV{KELTO_DEPS_CACHE}" STREQUAL "")
  set(KELTO_WINDOWS_DEPS "$ENV{KELTO_DEPS_CACHE}")
else()
  set(KELTO_WINDOWS_DEPS "$ENV{HOME}/.cache/keltopc/windows-deps")
endif()

set(CMAKE_FIND_ROOT_PATH "${KELTO_WINDOWS_DEPS}" /usr/${KELTO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR "${KELTO_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
# Only the headers of Boost are used; its CMake package files describe the build machine.
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_NO_SYSTEM_PATHS ON)
set(BOOST_INCLUDEDIR "${KELTO_WINDOWS_DEPS}/include")

# Template-heavy units (Asio, fmt, nlohmann-json) exceed the 32k sections of a plain COFF
# object.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
# Without optimisation every template instance keeps its own COMDAT section, and with
# Asio/Beast coroutines the long section names overflow the COFF string table (gas: "string
# table overflow", "file too big"); even -Og does for the relay client. -O1 inlines enough to
# stay well clear and keeps assertions. Debugging happens in the native build, so no debug
# info here (the *_INIT variables would only add to CMake's "-g").
set(CMAKE_C_FLAGS_DEBUG "-O1" CACHE STRING "Flags for Debug builds")
set(CMAKE_CXX_FLAGS_DEBUG "-O1" CACHE STRING "Flags for Debug builds")

# Everything static, so the test programs run under Wine without any DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
