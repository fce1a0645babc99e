#!/usr/bin/env bash
# Builds the Windows (mingw-w64) dependencies from Debian's own sources into a cache outside
# the clone, which cmake/mingw-w64.cmake reads:
#   OpenSSL             static libcrypto/libssl, from the Debian source package
#   OpenH264            the DLL loaded at run time and its headers, from the Debian source package
#   GoogleTest/GoogleMock  from the sources libgtest-dev installs in /usr/src/googletest
#   RE2                 static libre2, from the Debian source package
#   libqrencode         static libqrencode (tools off), from the Debian source package
#   cmark               static libcmark, from the Debian source package
#   utf8proc            static libutf8proc, from the Debian source package
#   Boost, nlohmann-json, fmt, stb  header-only: include/ holds a link to each Debian include
#                       folder (only those), with small CMake package files beside them
# Each part carries a stamp of the package versions and the hash of its own block of this
# script (from its "# --- name" line to the next one); a part whose stamp matches is left alone,
# so a warm cache costs a second, and a change to one part, or to this script outside every
# part, rebuilds only what it changed.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${KELTO_DEPS_CACHE:-$HOME/.cache/keltopc/windows-deps}
triple=x86_64-w64-mingw32
# KELTO_JOBS caps the parallel compiles, as in scripts/test.sh.
jobs=${KELTO_JOBS:-$(nproc)}

# Once the cache is this build's, every line it logs is also its current step, in the file
# $cache/.step: "<process id> <seconds since the epoch> <the line>", replaced whole. A run of
# scripts/run-host.sh waiting for the cache reads there what this build is doing, and since when.
step_file=$cache/.step
holding=0
log() {
  echo "windows-deps: $*"
  [ $holding -eq 0 ] ||
    { printf '%s %s %s\n' $$ "$EPOCHSECONDS" "$*" >"$step_file.$$" &&
      mv -f "$step_file.$$" "$step_file"; } 2>/dev/null || :
}
pkg_version() { dpkg-query -W -f='${Version}' "$1"; }

# `$1` seconds in words.
lasted() {
  if [ "$1" -ge 120 ]; then
    echo "$(($1 / 60)) minutes"
  elif [ "$1" -eq 1 ]; then
    echo "1 second"
  else
    echo "$1 seconds"
  fi
}
# The build that holds the cache's lock: its process, its command and folder, how long it has
# run, and its current step with how long that has run (from the file where the build notes it;
# an earlier version of this script notes none). Nothing while no build that this user can see
# holds it. The lock belongs to the open lock file that every process of that build shares (the
# `flock` that took it has ended since): the kernel lists it under each of their descriptors of
# that file, and under none of a build queued on it, this one among them. The build is the
# process that the step file names, or else the oldest of them whose parent is none of them.
holding_build() {
  local lock pattern link pid fd holders=() parent ran args build='' built_for='' command=''
  local noted='' since='' step=''
  lock=$(realpath -m -- "$cache/.lock")
  pattern=$(sed 's/[][*?\\]/\\&/g' <<<"$lock")
  while read -r link; do
    pid=${link#/proc/}
    pid=${pid%%/*}
    fd=${link##*/}
    if grep -qs '^lock:' "/proc/$pid/fdinfo/$fd"; then
      holders+=("$pid")
    fi
  done < <(find /proc/[0-9]*/fd -maxdepth 1 -lname "$pattern" 2>/dev/null)
  [ ${#holders[@]} -gt 0 ] || return 0
  { read -r noted since step <"$step_file"; } 2>/dev/null || :
  # The whole list is read (a reader that left it early would meet its writer with a closed pipe).
  while read -r pid parent ran args; do
    [ -z "$build" ] || continue
    if [ "$pid" = "$noted" ] || [[ " ${holders[*]} " != *" $parent "* ]]; then
      build=$pid built_for=$ran command=$args
    fi
  done < <(IFS=,; ps -o pid=,ppid=,etimes=,args= -p "${holders[*]}" | sort -k3,3nr)
  [ -n "$build" ] || return 0
  local what="process $build"
  [ -z "$command" ] || what+=", ${command:0:100}"
  link=$(readlink "/proc/$build/cwd" 2>/dev/null) && what+=" in $link"
  what+=", for $(lasted "$built_for")"
  if [ "$noted" = "$build" ] && [[ $since =~ ^[0-9]+$ ]]; then
    what+="; now: $step, for $(lasted $((EPOCHSECONDS - since)))"
  fi
  echo "$what"
}

mkdir -p "$cache/include" "$cache/lib/cmake" "$cache/stamps"
exec 9>"$cache/.lock"
# Another build into the same cache (another clone's test run or run command) holds the lock
# until it has finished; a first build of these libraries takes many minutes. Meanwhile, every
# few minutes (KELTO_DEPS_REPORT_EVERY seconds), what that build is doing.
if ! flock -n 9; then
  log "waiting for another build of the Windows dependencies into $cache to finish" \
    "(it holds $cache/.lock; a first build takes many minutes)"
  report_every=${KELTO_DEPS_REPORT_EVERY:-180}
  waiting_from=$SECONDS
  while :; do
    status=0
    flock -w "$report_every" 9 || status=$?
    [ $status -eq 1 ] || break
    other=$(holding_build)
    [ -z "$other" ] || log "$(lasted $((SECONDS - waiting_from))) on, the other build of the" \
      "Windows dependencies goes on ($other)"
  done
  [ $status -eq 0 ] || exit $status
  log "the other build has finished"
fi
holding=1
log "checking the cache $cache"

# part_hash <name>: the hash of the block that the line "# --- <name> ---..." opens.
part_hash() {
  awk -v name="$1" '/^# --- / { inside = index($0, "# --- " name " -") == 1 } inside' \
    "$repo/scripts/build-windows-deps.sh" | sha256sum | cut -d' ' -f1
}
toolchain_hash=$(sha256sum "$repo/cmake/mingw-w64.cmake" | cut -d' ' -f1)
compiler="$(pkg_version g++-mingw-w64-x86-64-posix) $(pkg_version mingw-w64-x86-64-dev)"

# current <part> <wanted stamp> <file that must exist>...
current() {
  local part=$1 want=$2
  shift 2
  [ -f "$cache/stamps/$part" ] && [ "$(cat "$cache/stamps/$part")" = "$want" ] || return 1
  local f
  for f in "$@"; do
    [ -e "$cache/$f" ] || return 1
  done
}

work=$(mktemp -d "${TMPDIR:-/tmp}/keltopc-windows-deps.XXXXXX")
trap 'rm -rf "$work" "$step_file" "$step_file.$$"' EXIT

# --- Header-only libraries -------------------------------------------------------------
boost_version=$(pkg_version libboost1.81-dev)
json_version=$(pkg_version nlohmann-json3-dev)
fmt_version=$(pkg_version libfmt-dev)
stb_version=$(pkg_version libstb-dev)
want="headers boost=$boost_version json=$json_version fmt=$fmt_version stb=$stb_version script=$(part_hash "Header-only libraries")"
if current headers "$want" include/boost/version.hpp include/nlohmann/json.hpp include/fmt/format.h \
  include/stb/stb_image_write.h \
  lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake lib/cmake/fmt/fmt-config.cmake; then
  log "header-only libraries current"
else
  log "linking header-only libraries (Boost $boost_version, nlohmann-json $json_version, fmt $fmt_version, stb $stb_version)"
  rm -f "$cache/stamps/headers"
  for d in boost nlohmann fmt stb; do
    ln -sfn "/usr/include/$d" "$cache/include/$d"
  done

  # Upstream versions, without Debian's epoch and revision.
  json_upstream=$(sed -E 's/^[0-9]+://; s/-[^-]*$//' <<<"$json_version")
  fmt_upstream=$(sed -E 's/^[0-9]+://; s/[-+~].*$//' <<<"$fmt_version")

  mkdir -p "$cache/lib/cmake/nlohmann_json" "$cache/lib/cmake/fmt"
  cat >"$cache/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'CFG'
# Header-only nlohmann-json from the Windows dependency cache.
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
CFG
  cat >"$cache/lib/cmake/fmt/fmt-config.cmake" <<'CFG'
# fmt in header-only mode from the Windows dependency cache: there is no Windows libfmt.
if(NOT TARGET fmt::fmt-header-only)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
  set_target_properties(fmt::fmt-header-only PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include"
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
CFG
  for pkg in nlohmann_json:nlohmann_jsonConfigVersion.cmake:$json_upstream \
    fmt:fmt-config-version.cmake:$fmt_upstream; do
    IFS=: read -r name file version <<<"$pkg"
    cat >"$cache/lib/cmake/$name/$file" <<CFG
# Compatible with any requested version of the same major version that is not newer.
set(PACKAGE_VERSION "$version")
if(PACKAGE_FIND_VERSION AND (PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION
   OR NOT PACKAGE_FIND_VERSION_MAJOR STREQUAL "${version%%.*}"))
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
CFG
  done
  echo "$want" >"$cache/stamps/headers"
fi

# --- OpenSSL ---------------------------------------------------------------------------
# Builds the unpacked source in $work/openssl into the cache, replacing the earlier build.
build_openssl() {
  rm -f "$cache/stamps/openssl" "$cache/stamps/openssl.version"
  rm -rf "$cache/include/openssl" "$cache/lib/libcrypto.a" "$cache/lib/libssl.a" \
    "$cache/lib/pkgconfig/libcrypto.pc" "$cache/lib/pkgconfig/libssl.pc" \
    "$cache/lib/pkgconfig/openssl.pc"
  log "building OpenSSL $openssl_version for Windows"
  local src
  src=$(find "$work/openssl" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n1)
  (
    cd "$src"
    # CC is appended to the cross prefix: pick the posix-threads compiler explicitly.
    ./Configure mingw64 --cross-compile-prefix=$triple- CC=gcc-posix \
      --prefix="$cache" --libdir=lib no-shared no-tests no-module no-dso -O2 \
      >"$work/openssl-configure.log" 2>&1 ||
      { cat "$work/openssl-configure.log" >&2; exit 1; }
    # The folders compiled into the library are where it looks for its configuration file:
    # name the admin-only ones of the usual Windows builds rather than this cache, whose path
    # on a Windows drive any user could create. (Configure takes only Unix paths for these.)
    local folders=(
      "OPENSSLDIR=C:/Program Files/Common Files/SSL"
      "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
      "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules"
    )
    make -j"$jobs" "${folders[@]}" build_libs >"$work/openssl-build.log" 2>&1 ||
      { tail -n 60 "$work/openssl-build.log" >&2; exit 1; }
    make "${folders[@]}" install_dev >"$work/openssl-install.log" 2>&1 ||
      { tail -n 60 "$work/openssl-install.log" >&2; exit 1; }
  ) || exit 1
  echo "$openssl_version" >"$cache/stamps/openssl.version"
  echo "$want" >"$cache/stamps/openssl"
}

# The source versions the local package lists offer, newest first. A mirror may list a
# version it cannot serve yet, so the build takes the newest one that downloads; the stamp
# records the offer, which changes only when the lists do.
mapfile -t openssl_versions < <(apt-cache showsrc openssl 2>/dev/null |
  sed -n 's/^Version: //p' | sort -u | sort -r -V)
if [ ${#openssl_versions[@]} -eq 0 ]; then
  log "no OpenSSL source package in the package lists; run scripts/install-deps.sh" >&2
  exit 1
fi
want="openssl offered=${openssl_versions[*]} compiler=$compiler script=$(part_hash "OpenSSL")"
if current openssl "$want" lib/libcrypto.a lib/libssl.a include/openssl/opensslv.h; then
  log "OpenSSL $(cat "$cache/stamps/openssl.version") current"
else
  openssl_version=
  for v in "${openssl_versions[@]}"; do
    rm -rf "$work/openssl"
    mkdir -p "$work/openssl"
    if (cd "$work/openssl" && apt-get source -qq "openssl=$v") >"$work/openssl-fetch.log" 2>&1; then
      openssl_version=$v
      break
    fi
    log "OpenSSL source $v could not be fetched; trying an older one"
  done
  if [ -z "$openssl_version" ]; then
    if [ -f "$cache/stamps/openssl.version" ] && [ -f "$cache/lib/libcrypto.a" ] &&
      [ -f "$cache/lib/libssl.a" ]; then
      # Without the archive a working earlier build beats none; the next run tries again.
      log "no OpenSSL source could be fetched; keeping OpenSSL $(cat "$cache/stamps/openssl.version")" >&2
    else
      cat "$work/openssl-fetch.log" >&2
      log "no OpenSSL source package could be fetched" >&2
      exit 1
    fi
  else
    build_openssl
  fi
fi

# --- OpenH264 --------------------------------------------------------------------------
# The DLL the executable loads at run time (beside it as openh264-<version>-win64.dll) and its
# headers. Built from Debian's source package with the posix cross compilers and the GCC
# runtime and the thread library linked in, so it imports only KERNEL32 and msvcrt.
mapfile -t openh264_versions < <(apt-cache showsrc openh264 2>/dev/null |
  sed -n 's/^Version: //p' | sort -u | sort -r -V)
if [ ${#openh264_versions[@]} -eq 0 ]; then
  log "no OpenH264 source package in the package lists; run scripts/install-deps.sh" >&2
  exit 1
fi
want="openh264 offered=${openh264_versions[*]} compiler=$compiler nasm=$(pkg_version nasm) script=$(part_hash "OpenH264")"
if current openh264 "$want" include/wels/codec_api.h && compgen -G "$cache/bin/openh264-*-win64.dll" >/dev/null; then
  log "OpenH264 $(cat "$cache/stamps/openh264.version") current"
else
  openh264_version=
  for v in "${openh264_versions[@]}"; do
    rm -rf "$work/openh264"
    mkdir -p "$work/openh264"
    if (cd "$work/openh264" && apt-get source -qq "openh264=$v") >"$work/openh264-fetch.log" 2>&1; then
      openh264_version=$v
      break
    fi
    log "OpenH264 source $v could not be fetched; trying an older one"
  done
  if [ -z "$openh264_version" ]; then
    cat "$work/openh264-fetch.log" >&2
    log "no OpenH264 source package could be fetched" >&2
    exit 1
  fi
  log "building OpenH264 $openh264_version for Windows"
  rm -f "$cache/stamps/openh264" "$cache/stamps/openh264.version"
  rm -rf "$cache/include/wels" "$cache"/bin/openh264-*-win64.dll
  src=$(find "$work/openh264" -mindepth 1 -maxdepth 1 -type d -name 'openh264-*' | head -n1)
  upstream=$(sed -E 's/^[0-9]+://; s/[-+~].*$//' <<<"$openh264_version")
  (
    cd "$src"
    make -j"$jobs" OS=mingw_nt ARCH=x86_64 CC=$triple-gcc-posix CXX=$triple-g++-posix \
      AR=$triple-gcc-ar-posix LDFLAGS="-static -static-libgcc -static-libstdc++" libopenh264.dll \
      >"$work/openh264-build.log" 2>&1 || { tail -n 60 "$work/openh264-build.log" >&2; exit 1; }
  ) || exit 1
  mkdir -p "$cache/bin" "$cache/include/wels"
  cp "$src/libopenh264.dll" "$cache/bin/openh264-$upstream-win64.dll"
  $triple-strip "$cache/bin/openh264-$upstream-win64.dll"
  cp "$src"/codec/api/wels/*.h "$cache/include/wels/"
  echo "$openh264_version" >"$cache/stamps/openh264.version"
  echo "$want" >"$cache/stamps/openh264"
fi

# --- GoogleTest and GoogleMock ---------------------------------------------------------
gtest_version=$(pkg_version googletest)
want="gtest source=$gtest_version compiler=$compiler toolchain=$toolchain_hash script=$(part_hash "GoogleTest and GoogleMock")"
if current gtest "$want" lib/libgtest.a lib/libgmock.a lib/libgtest_main.a \
  lib/cmake/GTest/GTestConfig.cmake; then
  log "GoogleTest $gtest_version current"
else
  log "building GoogleTest $gtest_version for Windows"
  rm -f "$cache/stamps/gtest"
  rm -rf "$cache/include/gtest" "$cache/include/gmock" "$cache/lib/cmake/GTest" \
    "$cache"/lib/libgtest*.a "$cache"/lib/libgmock*.a
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  # Google Test uses Win32 threads on Windows whatever the compiler's threads model.
  cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$cache" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_GMOCK=ON \
    -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=ON "${launcher[@]}" >"$work/gtest.log" 2>&1 ||
    { cat "$work/gtest.log" >&2; exit 1; }
  cmake --build "$work/gtest" -j "$jobs" >>"$work/gtest.log" 2>&1 ||
    { tail -n 60 "$work/gtest.log" >&2; exit 1; }
  cmake --install "$work/gtest" >>"$work/gtest.log" 2>&1 ||
    { tail -n 60 "$work/gtest.log" >&2; exit 1; }
  echo "$want" >"$cache/stamps/gtest"
fi

# --- RE2 -------------------------------------------------------------------------------
# Debian's source package lacks three tables that upstream generates from Unicode's data: they
# are made here from the unicode-data package (the Python scripts need python3-six).
build_re2() {
  rm -f "$cache/stamps/re2" "$cache/stamps/re2.version"
  rm -rf "$cache/include/re2" "$cache/lib/libre2.a" "$cache/lib/cmake/re2" \
    "$cache/lib/pkgconfig/re2.pc"
  log "building RE2 $re2_version for Windows"
  local src
  src=$(find "$work/re2" -mindepth 1 -maxdepth 1 -type d -name 're2-*' | head -n1)
  (
    cd "$src"
    perl re2/make_perl_groups.pl >re2/perl_groups.cc
    /usr/bin/python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
    /usr/bin/python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
  ) >"$work/re2-tables.log" 2>&1 || { cat "$work/re2-tables.log" >&2; exit 1; }
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$src" -B "$work/re2-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$cache" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DRE2_BUILD_TESTING=OFF "${launcher[@]}" >"$work/re2.log" 2>&1 ||
    { cat "$work/re2.log" >&2; exit 1; }
  cmake --build "$work/re2-build" -j "$jobs" >>"$work/re2.log" 2>&1 ||
    { tail -n 60 "$work/re2.log" >&2; exit 1; }
  cmake --install "$work/re2-build" >>"$work/re2.log" 2>&1 ||
    { tail -n 60 "$work/re2.log" >&2; exit 1; }
  echo "$re2_version" >"$cache/stamps/re2.version"
  echo "$want" >"$cache/stamps/re2"
}

mapfile -t re2_versions < <(apt-cache showsrc re2 2>/dev/null |
  sed -n 's/^Version: //p' | sort -u | sort -r -V)
if [ ${#re2_versions[@]} -eq 0 ]; then
  log "no RE2 source package in the package lists; run scripts/install-deps.sh" >&2
  exit 1
fi
unicode_version=$(pkg_version unicode-data)
want="re2 offered=${re2_versions[*]} unicode=$unicode_version compiler=$compiler toolchain=$toolchain_hash script=$(part_hash "RE2")"
if current re2 "$want" lib/libre2.a include/re2/re2.h lib/cmake/re2/re2Config.cmake; then
  log "RE2 $(cat "$cache/stamps/re2.version") current"
else
  re2_version=
  for v in "${re2_versions[@]}"; do
    rm -rf "$work/re2"
    mkdir -p "$work/re2"
    if (cd "$work/re2" && apt-get source -qq "re2=$v") >"$work/re2-fetch.log" 2>&1; then
      re2_version=$v
      break
    fi
    log "RE2 source $v could not be fetched; trying an older one"
  done
  if [ -z "$re2_version" ]; then
    if [ -f "$cache/stamps/re2.version" ] && [ -f "$cache/lib/libre2.a" ]; then
      log "no RE2 source could be fetched; keeping RE2 $(cat "$cache/stamps/re2.version")" >&2
    else
      cat "$work/re2-fetch.log" >&2
      log "no RE2 source package could be fetched" >&2
      exit 1
    fi
  else
    build_re2
  fi
fi

# --- libqrencode -----------------------------------------------------------------------
# Its own CMake build, static, without the command-line tool (which would want libpng). When
# the mirror cannot serve the Debian part of the source package, `apt-get source` still leaves
# the original tarball behind: Debian's patches change nothing of the library, so that tarball
# is built instead, and the log says so.
build_qrencode() {
  rm -f "$cache/stamps/qrencode" "$cache/stamps/qrencode.version"
  rm -f "$cache/include/qrencode.h" "$cache/lib/libqrencode.a" "$cache/lib/pkgconfig/libqrencode.pc"
  log "building libqrencode $qrencode_version for Windows"
  local src launcher=()
  src=$(find "$work/qrencode" -mindepth 1 -maxdepth 1 -type d -name 'qrencode-*' | head -n1)
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$src" -B "$work/qrencode-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$cache" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DWITH_TOOLS=NO -DWITH_TESTS=NO "${launcher[@]}" >"$work/qrencode.log" 2>&1 ||
    { cat "$work/qrencode.log" >&2; exit 1; }
  cmake --build "$work/qrencode-build" -j "$jobs" >>"$work/qrencode.log" 2>&1 ||
    { tail -n 60 "$work/qrencode.log" >&2; exit 1; }
  cmake --install "$work/qrencode-build" >>"$work/qrencode.log" 2>&1 ||
    { tail -n 60 "$work/qrencode.log" >&2; exit 1; }
  echo "$qrencode_version" >"$cache/stamps/qrencode.version"
  echo "$want" >"$cache/stamps/qrencode"
}

mapfile -t qrencode_versions < <(apt-cache showsrc qrencode 2>/dev/null |
  sed -n 's/^Version: //p' | sort -u | sort -r -V)
if [ ${#qrencode_versions[@]} -eq 0 ]; then
  log "no libqrencode source package in the package lists; run scripts/install-deps.sh" >&2
  exit 1
fi
want="qrencode offered=${qrencode_versions[*]} compiler=$compiler toolchain=$toolchain_hash script=$(part_hash "libqrencode")"
if current qrencode "$want" lib/libqrencode.a include/qrencode.h; then
  log "libqrencode $(cat "$cache/stamps/qrencode.version") current"
else
  qrencode_version=
  for v in "${qrencode_versions[@]}"; do
    rm -rf "$work/qrencode"
    mkdir -p "$work/qrencode"
    if (cd "$work/qrencode" && apt-get source -qq "qrencode=$v") >"$work/qrencode-fetch.log" 2>&1; then
      qrencode_version=$v
      break
    fi
    upstream=$(sed -E 's/^[0-9]+://; s/-[^-]*$//' <<<"$v")
    orig=$(compgen -G "$work/qrencode/qrencode_$upstream.orig.tar.*" | head -n1 || true)
    if [ -n "$orig" ] && tar -xf "$orig" -C "$work/qrencode" 2>>"$work/qrencode-fetch.log" &&
      [ -d "$work/qrencode/qrencode-$upstream" ]; then
      log "the Debian part of libqrencode $v could not be fetched; building its original tarball"
      qrencode_version="$upstream (original tarball of $v)"
      break
    fi
    log "libqrencode source $v could not be fetched; trying an older one"
  done
  if [ -z "$qrencode_version" ]; then
    if [ -f "$cache/stamps/qrencode.version" ] && [ -f "$cache/lib/libqrencode.a" ]; then
      log "no libqrencode source could be fetched; keeping libqrencode $(cat "$cache/stamps/qrencode.version")" >&2
    else
      cat "$work/qrencode-fetch.log" >&2
      log "no libqrencode source package could be fetched" >&2
      exit 1
    fi
  else
    build_qrencode
  fi
fi

# --- cmark ------------------------------------------------------------------------------
# CommonMark's reference library, static, for the block structure of the owner's notes. Its
# command-line program is built too (cmark has no switch for it) and left out of the cache.
build_cmark() {
  rm -f "$cache/stamps/cmark" "$cache/stamps/cmark.version"
  rm -rf "$cache/include/cmark.h" "$cache/include/cmark_export.h" "$cache/include/cmark_version.h" \
    "$cache/lib/libcmark.a" "$cache/lib/cmake/cmark" "$cache/lib/pkgconfig/libcmark.pc"
  log "building cmark $cmark_version for Windows"
  local src launcher=()
  src=$(find "$work/cmark" -mindepth 1 -maxdepth 1 -type d -name 'cmark-*' | head -n1)
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$src" -B "$work/cmark-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$work/cmark-install" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMARK_TESTS=OFF -DCMARK_SHARED=OFF -DCMARK_STATIC=ON "${launcher[@]}" \
    >"$work/cmark.log" 2>&1 || { cat "$work/cmark.log" >&2; exit 1; }
  cmake --build "$work/cmark-build" -j "$jobs" >>"$work/cmark.log" 2>&1 ||
    { tail -n 60 "$work/cmark.log" >&2; exit 1; }
  cmake --install "$work/cmark-build" >>"$work/cmark.log" 2>&1 ||
    { tail -n 60 "$work/cmark.log" >&2; exit 1; }
  cp "$work"/cmark-install/include/cmark*.h "$cache/include/"
  cp "$work/cmark-install/lib/libcmark.a" "$cache/lib/"
  echo "$cmark_version" >"$cache/stamps/cmark.version"
  echo "$want" >"$cache/stamps/cmark"
}

mapfile -t cmark_versions < <(apt-cache showsrc cmark 2>/dev/null |
  sed -n 's/^Version: //p' | sort -u | sort -r -V)
if [ ${#cmark_versions[@]} -eq 0 ]; then
  log "no cmark source package in the package lists; run scripts/install-deps.sh" >&2
  exit 1
fi
want="cmark offered=${cmark_versions[*]} compiler=$compiler toolchain=$toolchain_hash script=$(part_hash "cmark")"
if current cmark "$want" lib/libcmark.a include/cmark.h include/cmark_export.h; then
  log "cmark $(cat "$cache/stamps/cmark.version") current"
else
  cmark_version=
  for v in "${cmark_versions[@]}"; do
    rm -rf "$work/cmark"
    mkdir -p "$work/cmark"
    if (cd "$work/cmark" && apt-get source -qq "cmark=$v") >"$work/cmark-fetch.log" 2>&1; then
      cmark_version=$v
      break
    fi
    log "cmark source $v could not be fetched; trying an older one"
  done
  if [ -z "$cmark_version" ]; then
    if [ -f "$cache/stamps/cmark.version" ] && [ -f "$cache/lib/libcmark.a" ]; then
      log "no cmark source could be fetched; keeping cmark $(cat "$cache/stamps/cmark.version")" >&2
    else
      cat "$work/cmark-fetch.log" >&2
      log "no cmark source package could be fetched" >&2
      exit 1
    fi
  else
    build_cmark
  fi
fi

# --- utf8proc ---------------------------------------------------------------------------
# Unicode normalisation and case folding, static (its header then wants UTF8PROC_STATIC).
build_utf8proc() {
  rm -f "$cache/stamps/utf8proc" "$cache/stamps/utf8proc.version"
  rm -f "$cache/include/utf8proc.h" "$cache/lib/libutf8proc.a" "$cache/lib/pkgconfig/libutf8proc.pc"
  log "building utf8proc $utf8proc_version for Windows"
  local src launcher=()
  src=$(find "$work/utf8proc" -mindepth 1 -maxdepth 1 -type d -name 'utf8proc-*' | head -n1)
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$src" -B "$work/utf8proc-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$cache" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DUTF8PROC_ENABLE_TESTING=OFF "${launcher[@]}" >"$work/utf8proc.log" 2>&1 ||
    { cat "$work/utf8proc.log" >&2; exit 1; }
  cmake --build "$work/utf8proc-build" -j "$jobs" >>"$work/utf8proc.log" 2>&1 ||
    { tail -n 60 "$work/utf8proc.log" >&2; exit 1; }
  cmake --install "$work/utf8proc-build" >>"$work/utf8proc.log" 2>&1 ||
    { tail -n 60 "$work/utf8proc.log" >&2; exit 1; }
  echo "$utf8proc_version" >"$cache/stamps/utf8proc.version"
  echo "$want" >"$cache/stamps/utf8proc"
}

mapfile -t utf8proc_versions < <(apt-cache showsrc utf8proc 2>/dev/null |
  sed -n 's/^Version: //p' | sort -u | sort -r -V)
if [ ${#utf8proc_versions[@]} -eq 0 ]; then
  log "no utf8proc source package in the package lists; run scripts/install-deps.sh" >&2
  exit 1
fi
want="utf8proc offered=${utf8proc_versions[*]} compiler=$compiler toolchain=$toolchain_hash script=$(part_hash "utf8proc")"
if current utf8proc "$want" lib/libutf8proc.a include/utf8proc.h; then
  log "utf8proc $(cat "$cache/stamps/utf8proc.version") current"
else
  utf8proc_version=
  for v in "${utf8proc_versions[@]}"; do
    rm -rf "$work/utf8proc"
    mkdir -p "$work/utf8proc"
    if (cd "$work/utf8proc" && apt-get source -qq "utf8proc=$v") >"$work/utf8proc-fetch.log" 2>&1; then
      utf8proc_version=$v
      break
    fi
    log "utf8proc source $v could not be fetched; trying an older one"
  done
  if [ -z "$utf8proc_version" ]; then
    if [ -f "$cache/stamps/utf8proc.version" ] && [ -f "$cache/lib/libutf8proc.a" ]; then
      log "no utf8proc source could be fetched; keeping utf8proc $(cat "$cache/stamps/utf8proc.version")" >&2
    else
      cat "$work/utf8proc-fetch.log" >&2
      log "no utf8proc source package could be fetched" >&2
      exit 1
    fi
  else
    build_utf8proc
  fi
fi

# --- end -------------------------------------------------------------------------------
log "ready in $cache"
