# The X side of scripts/run-host.sh and of the executable's Wine tests, sourced by them: waiting,
# finding windows, choosing from the tray icon's menu with the mouse and keyboard (xdotool) and
# reading the pairing window's QR code from a screenshot (xwd, netpbm, zbarimg). Acts on the
# display in DISPLAY, where Wine shows its tray either as a window of its own ("Wine System
# Tray") or, in a Wine virtual desktop, as the taskbar along the desktop's bottom edge.
#
# Sourced from bash. `fail` prints its text indented and returns 1. MENU_BUTTON names the mouse
# button that opens the menu (1 when unset).

fail() {
  echo "  $*"
  return 1
}

# Polls `command` every 100 ms until it succeeds or `tenths` tenths of a second have passed (by
# the clock: a command that itself takes long, such as a search on an X server that does not
# answer, does not stretch the wait).
poll() {
  local tenths=$1
  shift
  local end=$(($(date +%s%N) / 100000000 + tenths))
  while [ $(($(date +%s%N) / 100000000)) -lt $end ]; do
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

# Where the tray icon is clicked: the tray's X window and a point in it, as "window x y", and in
# a Wine virtual desktop a fourth field, the desktop's window, which takes the keyboard focus
# for the menu (no window manager may be there to give it on the click). Wine's own tray window
# holds the icon at its left end. A virtual desktop's taskbar (a window of the desktop's width
# along its bottom edge) holds the first icon at its right end; a host's own prefix has no
# other. Fails while there is neither.
tray_spot() {
  local tray
  tray=$(window_named '^Wine System Tray$')
  if [ -n "$tray" ]; then
    echo "$tray 10 10"
    return 0
  fi
  local desktop
  desktop=$(window_named ' - Wine desktop$')
  [ -n "$desktop" ] || return 1
  local dx dy dw dh window x y w h
  read -r dx dy dw dh < <(window_box "$desktop") || return 1
  for window in $(search_windows --onlyvisible --classname '^explorer\.exe$'); do
    [ "$window" != "$desktop" ] || continue
    read -r x y w h < <(window_box "$window") || continue
    if [ "$x" -eq "$dx" ] && [ "$w" -eq "$dw" ] && [ $((y + h)) -eq $((dy + dh)) ] &&
      [ $((h * 4)) -lt "$dh" ]; then
      echo "$window $((w - 10)) $((h / 2)) $desktop"
      return 0
    fi
  done
  return 1
}
# A window's place on the screen and size, as "x y width height" (xwininfo: xdotool misplaces
# windows that are not top-level).
window_box() {
  timeout 10 xwininfo -id "$1" 2>/dev/null | awk -F: '
    /Absolute upper-left X/ { x = $2 } /Absolute upper-left Y/ { y = $2 }
    /^ *Width/ { w = $2 } /^ *Height/ { h = $2 }
    END { if (h == "") exit 1; print x + 0, y + 0, w + 0, h + 0 }'
}
has_tray() { tray_spot >/dev/null; }

# Clicks the tray icon, waits for its menu and types `keys` into it.
choose_from_menu() {
  # Wine's explorer may be re-creating the tray just after a host started or ended.
  poll 50 has_tray || fail "no tray window" || return 1
  local tray x y desktop
  read -r tray x y desktop < <(tray_spot)
  [ -n "$y" ] || fail "the tray went away" || return 1
  # A full-screen window may cover the tray: bring the tray to the front first.
  xdotool windowraise "$tray" 2>/dev/null
  local before
  before=$(visible_windows) || fail "the windows could not be listed" || return 1
  xdotool mousemove --window "$tray" "$x" "$y" click "${MENU_BUTTON:-1}"
  local menu=
  menu_opened() {
    local now
    now=$(visible_windows) || return 1
    menu=$(comm -13 <(echo "$before") <(echo "$now"))
    [ -n "$menu" ]
  }
  poll 50 menu_opened || fail "the menu did not open" || return 1
  [ -z "$desktop" ] || xdotool windowfocus "$desktop" 2>/dev/null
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
