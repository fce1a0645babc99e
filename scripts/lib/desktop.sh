# shellcheck shell=bash
# The X side of scripts/run-host.sh and of the executable's Wine tests: waiting, finding windows,
# choosing from the tray icon's menu with the mouse and keyboard (xdotool) and reading the
# pairing window's QR code from a screenshot (xwd, netpbm, zbarimg). Acts on the display in
# DISPLAY, where Wine shows its tray either as a window of its own ("Wine System Tray") or, in a
# Wine virtual desktop, as the taskbar along the desktop's bottom edge.
#
# KELTO_HOST_PID is the host's process id. Every X window of a Windows program carries the id of
# its process, so the menu and the pairing window are found among the host's own windows, and
# the tray in the Wine desktop that holds them, whatever else the display shows: other programs,
# another Wine desktop (even one of the same name), another prefix's tray. Unset, every window
# counts, which serves a display that shows the host alone. MENU_BUTTON names the mouse button
# that opens the menu (1 when unset).
#
# Sourced from bash; `fail` prints its text indented and returns 1. Run as a program, it chooses
# a command from the host's tray menu:
#
#   KELTO_HOST_PID=<pid> DISPLAY=<display> bash desktop.sh pair-new-device

fail() {
  echo "  $*"
  return 1
}

# poll and the clock of every wait.
# shellcheck source=scripts/lib/steps.sh
. "$(dirname "${BASH_SOURCE[0]}")/steps.sh"

# The ids of the windows that `xdotool search` finds with the arguments given, one a line; fails
# when it finds none. This xdotool ends with an X error when a window it has listed goes away
# before it has read it (Wine makes and destroys windows all the time), and then says nothing:
# such a search is made again, for up to a second, and fails with 2 if it never completes (or
# the X server does not answer). Its conditions on the name and class are met by any one of
# them; --all makes them all count, the process id's among them.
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
window_named() { search_windows --name "$1" | awk 'NR == 1'; }
has_window() { [ -n "$(window_named "$1")" ]; }
# The host's window whose name matches the pattern `$1`.
host_window() {
  if [ -n "${KELTO_HOST_PID:-}" ]; then
    search_windows --all --pid "$KELTO_HOST_PID" --name "$1" | awk 'NR == 1'
  else
    window_named "$1"
  fi
}
has_host_window() { [ -n "$(host_window "$1")" ]; }
# The host's visible windows, sorted, one a line. None is an answer too, unlike a search that
# never completes.
host_windows() {
  local ids
  if [ -n "${KELTO_HOST_PID:-}" ]; then
    ids=$(search_windows --onlyvisible --pid "$KELTO_HOST_PID")
  else
    ids=$(search_windows --onlyvisible --name '')
  fi
  [ $? -ne 2 ] || return 2
  sort <<<"$ids"
}

# The parent of X window `$1` and its children, one a line (xwininfo gives them in hexadecimal).
window_parent() {
  local hex
  hex=$(timeout 10 xwininfo -children -id "$1" 2>/dev/null |
    sed -n 's/^ *Parent window id: \(0x[0-9a-fA-F]*\).*/\1/p')
  [ -n "$hex" ] && echo $((hex))
}
window_children() {
  local hex
  for hex in $(timeout 10 xwininfo -children -id "$1" 2>/dev/null |
    sed -n 's/^     \(0x[0-9a-fA-F]*\) .*/\1/p'); do
    echo $((hex))
  done
}
# A window's place on the screen and size, as "x y width height" (xwininfo: xdotool misplaces
# windows that are not top-level).
window_box() {
  timeout 10 xwininfo -id "$1" 2>/dev/null | awk -F: '
    /Absolute upper-left X/ { x = $2 } /Absolute upper-left Y/ { y = $2 }
    /^ *Width/ { w = $2 } /^ *Height/ { h = $2 }
    END { if (h == "") exit 1; print x + 0, y + 0, w + 0, h + 0 }'
}

# The Wine virtual desktop that shows the host: the window named "... - Wine desktop" above the
# host's message window (a window manager may have put a frame between them), or without
# KELTO_HOST_PID the first such window. Fails while there is none.
host_desktop() {
  [ -n "${KELTO_HOST_PID:-}" ] || {
    window_named ' - Wine desktop$' | grep .
    return
  }
  local window i
  window=$(host_window '^KeltoPCHostAppWindow$')
  for ((i = 0; i < 8; i++)); do
    [ -n "$window" ] && [ "$window" != 0 ] || return 1
    window=$(window_parent "$window")
    if [[ $(timeout 10 xdotool getwindowname "$window" 2>/dev/null) == *" - Wine desktop" ]]; then
      echo "$window"
      return 0
    fi
  done
  return 1
}

# Where the host's tray icon is clicked: the tray's X window and a point in it, as "window x y",
# and in a virtual desktop the desktop as a fourth field. There the tray is the desktop's
# taskbar (a window of the desktop's width along its bottom edge), which holds the first icon at
# its right end; a host's own prefix has no other. Fails while there is none. Only on a display
# that shows the host alone (no KELTO_HOST_PID) is Wine's own tray window taken when there is
# no desktop, with the icon at its left end: with the host known, any such window, or a desktop
# that is not yet the host's, is another program's.
tray_spot() {
  local desktop
  if ! desktop=$(host_desktop); then
    [ -z "${KELTO_HOST_PID:-}" ] || return 1
    local tray
    tray=$(window_named '^Wine System Tray$')
    [ -n "$tray" ] || return 1
    echo "$tray 10 10"
    return 0
  fi
  local dx dy dw dh window x y w h
  read -r dx dy dw dh < <(window_box "$desktop") || return 1
  for window in $(comm -12 <(search_windows --onlyvisible --classname '^explorer\.exe$' | sort) \
    <(window_children "$desktop" | sort)); do
    read -r x y w h < <(window_box "$window") || continue
    if [ "$x" -eq "$dx" ] && [ "$w" -eq "$dw" ] && [ $((y + h)) -eq $((dy + dh)) ] &&
      [ $((h * 4)) -lt "$dh" ]; then
      echo "$window $((w - 10)) $((h / 2)) $desktop"
      return 0
    fi
  done
  return 1
}
has_tray() { tray_spot >/dev/null; }

# Whether the host named in KELTO_HOST_PID has ended.
host_ended() { [ -n "${KELTO_HOST_PID:-}" ] && ! kill -0 "$KELTO_HOST_PID" 2>/dev/null; }
host_ended_message() { fail "keltopc-host (process $KELTO_HOST_PID) is not running"; }
tray_or_host_ended() { has_tray || host_ended; }

# How long a wait for the tray, the menu or a window of the host lasts, in tenths of a second:
# a Wine program answers a click in a moment, and on a machine at a load of 45 (a dozen Wine
# desktops beside as many busy loops as cores) it took more than five seconds.
desktop_wait=300

# The windows that the open menu added (open_menu sets them), one a line.
menu_windows=
# Clicks the tray icon and waits for the host's menu.
open_menu() {
  # Wine's explorer may be re-creating the tray just after a host started or ended.
  if ! poll "$desktop_wait" tray_or_host_ended || host_ended; then
    if host_ended; then host_ended_message; else fail "no tray window"; fi
    return 1
  fi
  local tray x y desktop
  read -r tray x y desktop < <(tray_spot)
  [ -n "$y" ] || fail "the tray went away" || return 1
  # A window lying over the tray would take the click: the desktop (on a display that shows
  # other windows too; a window manager raises it when asked to activate it) and then the tray
  # come to the front first.
  if [ -n "$desktop" ]; then
    xdotool windowactivate "$desktop" 2>/dev/null
    xdotool windowraise "$desktop" 2>/dev/null
  fi
  xdotool windowraise "$tray" 2>/dev/null
  local before
  before=$(host_windows) || fail "the windows could not be listed" || return 1
  xdotool mousemove --window "$tray" "$x" "$y" click "${MENU_BUTTON:-1}"
  poll "$desktop_wait" menu_shown_since "$before" || fail "the menu did not open"
}
# Whether the host shows windows that the list `$1` (of host_windows) lacks: the menu's, which it
# puts in menu_windows.
menu_shown_since() {
  local now
  now=$(host_windows) || return 1
  menu_windows=$(comm -13 <(echo "$1") <(echo "$now"))
  [ -n "$menu_windows" ]
}
# Types `keys` into the open menu. The keyboard goes to the menu's own window (the host's new
# one): once another program has been in front, keys typed anywhere else in the Wine desktop
# never reach the menu.
menu_keys() {
  [ -z "${KELTO_HOST_PID:-}" ] || xdotool windowfocus "$(head -n1 <<<"$menu_windows")" 2>/dev/null
  xdotool key "$@"
}
# Waits until the windows that the menu opened are gone (the chosen command may open others).
menu_closed() {
  local now left
  now=$(host_windows) || return 1
  left=$(comm -12 <(echo "$menu_windows") <(echo "$now"))
  [ -z "$left" ]
}
wait_menu_closed() {
  poll "$desktop_wait" menu_closed ||
    fail "the menu did not close (still shown: $(comm -12 <(echo "$menu_windows") \
      <(host_windows) | xargs))"
}

# Where the pointer is, as "x y"; nothing when it cannot be read.
pointer_at() {
  timeout 10 xdotool getmouselocation 2>/dev/null |
    sed -n 's/^x:\([0-9]*\) y:\([0-9]*\) .*/\1 \2/p'
}
# Puts the pointer back at `$1` (of pointer_at) when it is elsewhere.
pointer_back() {
  # shellcheck disable=SC2086 # x and y
  [ -z "$1" ] || [ "$(pointer_at)" = "$1" ] || timeout 10 xdotool mousemove $1 2>/dev/null
}

# Clicks the tray icon, waits for its menu and types `keys` into it. The pointer then goes back
# where it was: left on the icon, the next click there (a phone's, the agent's, one that Wine
# delivers at the pointer's earlier place) would open the menu again.
choose_from_menu() {
  local pointer status
  pointer=$(pointer_at)
  open_menu && menu_keys "$@" && wait_menu_closed
  status=$?
  pointer_back "$pointer"
  return $status
}
# The menu's commands that the run command uses: "Pair New Device..." is the item below the
# status line, Quit the last.
pair_new_device() { choose_from_menu Down Down Return; }
quit_from_menu() { choose_from_menu Up Return; }

# Reads the QR code of X window `window` into the file `link`, trying for as long as a wait lasts
# (Wine maps and paints a window shortly after it exists). Its working files go beside `link`.
read_window_code() {
  local window=$1 link=$2
  local stem=${link%.*}
  read_code() {
    xwd -silent -id "$window" >"$stem.xwd" 2>/dev/null &&
      xwdtopnm "$stem.xwd" >"$stem.pnm" 2>/dev/null &&
      zbarimg --nodbus --quiet --raw "$stem.pnm" >"$link" 2>/dev/null
  }
  poll "$desktop_wait" read_code
  local status=$?
  rm -f "$stem.xwd" "$stem.pnm"
  return $status
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  : "${KELTO_HOST_PID:?desktop.sh: KELTO_HOST_PID names the host process}"
  case ${1:-} in
    pair-new-device)
      pair_new_device || exit 1
      poll "$desktop_wait" has_host_window '^Pair New Device$' || fail "no pairing window opened" || exit 1
      ;;
    *)
      echo "usage: KELTO_HOST_PID=<pid> DISPLAY=<display> bash $0 pair-new-device" >&2
      exit 2
      ;;
  esac
fi
