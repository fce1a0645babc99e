#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the project needs, and the
# source-package entries that the Windows dependency build fetches OpenSSL and RE2 through.
# Idempotent: when everything is already present it changes nothing and asks no registry.
set -euo pipefail

packages=(
  # toolchain (C too: the C interface has a test in C); clang 19 and its linker build the
  # sanitizer and fuzzing builds (clang 14 cannot compile libstdc++'s std::expected)
  g++ gcc cmake ninja-build ccache pkg-config git clang-19 libclang-rt-19-dev lld-19
  # llvm-symbolizer-19, which clang 19's sanitizer runtimes run (by that path) to put function
  # names and file:line into their reports; without it the stacks are bare addresses
  llvm-19
  # libraries
  libboost1.81-dev libssl-dev nlohmann-json3-dev libfmt-dev libre2-dev
  # JPEG and PNG writing (header-only)
  libstb-dev
  # H.264: the encoder natively, and the decoder that tests check streams with
  libopenh264-dev
  # QR codes of the pairing window
  libqrencode-dev
  # the block structure of the owner's Markdown notes (CommonMark), and Unicode normalisation
  # and case folding of workspace names written in any script
  libcmark-dev libutf8proc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # real peers of the wire tests: Noise test vectors and an independent Noise implementation,
  # a WebSocket relay, an mDNS browser inside a network namespace
  golang-github-flynn-noise-dev python3-dissononce python3-cryptography python3-websockets
  python3-zeroconf iproute2 openssl
  # an independent HTTP client for the model server of the agent tests
  curl
  # the Unicode data the committed lower-casing table is checked against
  unicode-data
  # Windows cross build (scripts/build-windows-deps.sh) and its tests under Wine
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64 wine wine64 xvfb dpkg-dev make perl nasm
  # the executable's tray menu driven from the X side (its Wine test and run-host.sh)
  xdotool
  # a small system tray (a panel's tray manager) for run-host.sh's test on a desktop that has one,
  # and xwininfo, which places the tray of a Wine virtual desktop
  trayer x11-utils
  # RE2's Windows build generates its Unicode tables from unicode-data
  python3-six
  # the windows' tests: screenshots (xwd), QR decoding, PNG conversion
  x11-apps zbar-tools netpbm
  # the end-to-end test's X clipboard, read and written from the X side
  xclip
)

# The MCP reference servers of the tool-server tests run under node (installed from npm by the
# test set-up). Debian's node only when none is installed: never over another Node package.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != "installed" ]; then
    missing+=("$p")
  fi
done

# `apt-get source` needs deb-src entries for Debian's own archive. Images often carry only
# binary entries; mirror those as source entries, in a file of our own.
src_list=/etc/apt/sources.list.d/keltopc-deb-src.sources
need_sources=0
if ! grep -rqsE '^[[:space:]]*(Types:.*\bdeb-src\b|deb-src[[:space:]])' \
  /etc/apt/sources.list /etc/apt/sources.list.d/; then
  need_sources=1
elif ! compgen -G '/var/lib/apt/lists/*_Sources*' >/dev/null; then
  need_sources=2
fi

if [ ${#missing[@]} -eq 0 ] && [ $need_sources -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

if [ $need_sources -eq 1 ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    entries=$(sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources)
    target=$src_list
  else
    entries=$(sed -n -E 's/^[[:space:]]*deb[[:space:]]+(.*debian.*)$/deb-src \1/p' \
      /etc/apt/sources.list 2>/dev/null || true)
    target=${src_list%.sources}.list
  fi
  if [ -z "$entries" ]; then
    echo "install-deps: no Debian archive entry found to derive a deb-src entry from" >&2
    exit 1
  fi
  echo "install-deps: adding Debian source entries in $target"
  printf '%s\n' "$entries" | "${sudo_cmd[@]}" tee "$target" >/dev/null
fi

echo "install-deps: updating package lists${missing:+ and installing ${missing[*]}}"
"${sudo_cmd[@]}" apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
