# The X side of the executable's Wine tests, sourced by them: waiting, finding windows, choosing
# from the tray icon's menu with the mouse and keyboard (xdotool) and reading the pairing
# window's QR code from a screenshot (xwd, netpbm, zbarimg). Acts on the display in DISPLAY.
#
# Sourced from bash. `fail` prints its text indented and returns 1. MENU_BUTTON names the mouse
# button that opens the menu (1 when unset).

fail() {
  echo "  $*"
  return 1
}

# Polls `command` every 100 ms until it succeeds or `tenths` tenths of a second have passed.
poll() {
  local tenths=$1
  shift
  local i
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

window_named() { xdotool search --name "$1" 2>/dev/null | head -n1; }
has_window() { [ -n "$(window_named "$1")" ]; }
visible_windows() { xdotool search --onlyvisible --name '' 2>/dev/null | sort; }

# Clicks the tray icon, waits for its menu and types `keys` into it.
choose_from_menu() {
  # Wine's explorer may be re-creating the tray just after a host started or ended.
  poll 50 has_window '^Wine System Tray$' || fail "no tray window" || return 1
  local tray
  tray=$(window_named '^Wine System Tray$')
  # A full-screen window may cover the tray: bring the tray to the front first.
  xdotool windowraise "$tray" 2>/dev/null
  local before
  before=$(visible_windows)
  xdotool mousemove --window "$tray" 10 10 click "${MENU_BUTTON:-1}"
  local menu=
  menu_opened() {
    menu=$(comm -13 <(echo "$before") <(visible_windows))
    [ -n "$menu" ]
  }
  poll 50 menu_opened || fail "the menu did not open" || return 1
  xdotool key "$@"
  # Gone are the windows that the menu opened (the chosen command may open others).
  menu_closed() { [ -z "$(comm -12 <(echo "$menu") <(visible_windows))" ]; }
  poll 50 menu_closed || fail "the menu did not close"
}

# Reads the QR code of X window `window` into the file `link`, trying for up to 5 s (Wine maps
# and paints a window shortly after it exists). Its working files go beside `link`.
read_window_code() {
  local window=$1 link=$2
  local stem=${link%.*}
  read_code() {
    xwd -silent -id "$window" >"$stem.xwd" 2>/dev/null &&
      xwdtopnm "$stem.xwd" >"$stem.pnm" 2>/dev/null &&
      zbarimg --nodbus --quiet --raw "$stem.pnm" >"$link" 2>/dev/null
  }
  poll 50 read_code
  local status=$?
  rm -f "$stem.xwd" "$stem.pnm"
  return $status
}
