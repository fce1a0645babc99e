# shellcheck shell=bash
# An X server of a test's own (Xvfb), which no other test or program on the machine can take,
# reach or clean up. It runs in the test's own network and mount namespaces (unshare -rnm, which
# the test has entered): X clients find a server first by its abstract socket, which belongs to
# the network namespace, then by its socket file in /tmp/.X11-unix; and a server compiles its
# keyboard map into /var/lib/xkb under its display number, which every server in a namespace of
# its own shares (display 0): another server starting then removes or replaces that file, and
# one of the two fails to start ("XKB: Failed to compile keymap"). Both folders are mounts of the
# test's own. Sourced from bash.

# Mounts a socket folder and a keyboard map folder of the test's own; fails with the reason.
private_x_folders() {
  local folder
  [ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix 2>/dev/null
  for folder in /tmp/.X11-unix /var/lib/xkb; do
    if ! mount -t tmpfs -o mode=1777 tmpfs "$folder"; then
      echo "cannot give the X server a folder $folder of its own"
      return 1
    fi
  done
}

# start_x_server <folder> <screen> [<tenths>]: starts Xvfb with the screen (for example
# 1280x1024x24), its display number and its messages in files in the folder, and waits until
# it answers a client (`tenths`, a minute unless said): then DISPLAY names it, x_server_pid is
# its process, which ends with the caller, and x_server_start its start time (for
# signal_process). Fails, saying why with Xvfb's own lines, when it
# ends or does not answer by then.
x_server_pid=
x_server_start=
start_x_server() {
  local folder=$1 screen=$2 limit=${3:-600} number='' end
  setpriv --pdeathsig TERM -- Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp \
    3>"$folder/x-display" </dev/null >"$folder/x-server.log" 2>&1 &
  x_server_pid=$!
  x_server_start=$(process_start "$x_server_pid")
  deadline_in end "$limit"
  while before_deadline "$end"; do
    if [ -z "$number" ]; then
      { read -r number <"$folder/x-display"; } 2>/dev/null
      [[ $number =~ ^[0-9]+$ ]] || number=''
    fi
    if [ -n "$number" ] && DISPLAY=:$number timeout 10 xdotool getdisplaygeometry >/dev/null 2>&1; then
      export DISPLAY=:$number
      return 0
    fi
    running_process "$x_server_pid" || break
    sleep 0.1
  done
  if running_process "$x_server_pid"; then
    echo "Xvfb (display :${number:-?}) did not answer within $((limit / 10)) s; it said:"
  else
    echo "Xvfb ended before it answered; it said:"
  fi
  sed 's/^/  /' "$folder/x-server.log"
  return 1
}
