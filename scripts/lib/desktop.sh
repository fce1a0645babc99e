# The X side of scripts/run-host.sh and of the executable's Wine tests, sourced by them: waiting,
# finding windows, choosing from the tray icon's menu with the mouse and keyboard (xdotool) and
# reading the pairing window's QR code from a screenshot (xwd, netpbm, zbarimg). Acts on the
# display in DISPLAY.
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

# The ids of the windows that `xdotool search` finds with the arguments given, one a line; fails
# when it finds none. This xdotool ends with an X error when a window it has listed goes away
# before it has read it (Wine makes and destroys windows all the time), and then says nothing:
# such a search is made again, for up to a second, and fails with 2 if it never completes (or
# the X server does not answer).
search_windows() {
  local out i
  for ((i = 0; i < 20; i++)); do
    out=$(timeout 10 xdotool search "$@" 2>&1) || [ $? -ne 124 ] || break
    if [[ $out != *"X Error"* ]]; then
      grep -E '^[0-9]+$' <<<"$out"
      return
    fi
    sleep 0.05
  done
  echo "  xdotool search $* did not complete" >&2
  return 2
}
window_named() { search_windows --name "$1" | head -n1; }
has_window() { [ -n "$(window_named "$1")" ]; }
# No window to be found is an answer too, unlike a search that never completes.
visible_windows() {
  local ids
  ids=$(search_windows --onlyvisible --name '')
  [ $? -ne 2 ] || return 2
  sort <<<"$ids"
}

# Clicks the tray icon, waits for its menu and types `keys` into it.
choose_from_menu() {
  # Wine's explorer may be re-creating the tray just after a host started or ended.
  poll 50 has_window '^Wine System Tray$' || fail "no tray window" || return 1
  local tray
  tray=$(window_named '^Wine System Tray$')
  # A full-screen window may cover the tray: bring the tray to the front first.
  xdotool windowraise "$tray" 2>/dev/null
  local before
  before=$(visible_windows) || fail "the windows could not be listed" || return 1
  xdotool mousemove --window "$tray" 10 10 click "${MENU_BUTTON:-1}"
  local menu=
  menu_opened() {
    local now
    now=$(visible_windows) || return 1
    menu=$(comm -13 <(echo "$before") <(echo "$now"))
    [ -n "$menu" ]
  }
  poll 50 menu_opened || fail "the menu did not open" || return 1
  xdotool key "$@"
  # Gone are the windows that the menu opened (the chosen command may open others).
  local left=
  menu_closed() {
    local now
    now=$(visible_windows) || return 1
    left=$(comm -12 <(echo "$menu") <(echo "$now"))
    [ -z "$left" ]
  }
  poll 50 menu_closed || fail "the menu did not close (still shown: $(echo $left))"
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
