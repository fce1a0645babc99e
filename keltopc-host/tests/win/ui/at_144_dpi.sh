#!/usr/bin/env bash
# Runs a Windows test program under Wine in a prefix of its own whose screen is set to 144 DPI
# (made on first use), with a Wine server of its own that ends with the run.
#   at_144_dpi.sh <prefix folder> <program> [arguments...]
set -uo pipefail
prefix=$1
shift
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
wineserver -p </dev/null >/dev/null 2>&1
wine "$@"
status=$?
wineserver -k </dev/null >/dev/null 2>&1
exit $status
