#!/usr/bin/env bash
# Runs a Windows test program under Wine in a prefix of its own whose screen is set to 144 DPI
# (made on first use), with a Wine server of its own that ends with the run.
#   at_144_dpi.sh <prefix folder> <desktop check program> <program> [arguments...]
# The desktop check runs first: until Wine's desktop has started, a window is placed on a screen
# of the display driver's defaults rather than the X server's, and measures wrong.
set -uo pipefail
prefix=$1
check=$2
shift 2
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe=d'
mkdir -p "$prefix"
# The set-up's services must not hold this script's output open.
if [ ! -f "$prefix/.kelto-144dpi" ]; then
  wineboot --init </dev/null >/dev/null 2>&1
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f \
    </dev/null >/dev/null 2>&1 &&
    wine reg add 'HKCC\Software\Fonts' /v LogPixels /t REG_DWORD /d 144 /f \
      </dev/null >/dev/null 2>&1 &&
    touch "$prefix/.kelto-144dpi"
fi
trap 'wineserver -k </dev/null >/dev/null 2>&1' EXIT
"$(dirname "$0")/../../../../scripts/wine-desktop.sh" "$check" || exit 1
# The program's own limit, well inside the test's; its exit code survives Wine's server killing
# it on its way out.
KELTO_WINE_RUN_LIMIT=240 bash "$(dirname "$0")/../../../../scripts/wine-run.sh" "$@"
