# SPDX-License-Identifier: GPL-2.0-or-later
# Two private X servers for tests, started inside the test namespace:
#   VORNE_TEST_XVFB_DISPLAY  Xvfb, 1920x1080x24 with Composite and MIT-SHM
#   VORNE_TEST_XORG_DISPLAY  Xorg with the dummy video driver (RandR 1.5 monitors)
# Display numbers are picked by the servers themselves (-displayfd), so several test
# environments can run side by side.

xservers_dir() { echo "$VORNE_TEST_RUNTIME_DIR/x"; }

# start_x_server NAME COMMAND... — waits for the display number on a pipe.
xservers_launch() {
  local name=$1
  shift
  local dir fifo
  dir=$(xservers_dir)
  mkdir -p "$dir"
  fifo="$dir/$name.displayfd"
  mkfifo "$fifo"
  "$@" -displayfd 3 -nolisten tcp -noreset 3>"$fifo" >"$dir/$name.out" 2>&1 </dev/null &
  echo $! >"$dir/$name.pid"
  local number=""
  if ! read -r -t 20 number <"$fifo" || [[ -z $number ]]; then
    echo "xservers: $name did not start; its output:" >&2
    tail -20 "$dir/$name.out" >&2 || true
    return 1
  fi
  echo ":$number"
}

xservers_start() {
  local dir
  dir=$(xservers_dir)
  VORNE_TEST_XVFB_DISPLAY=$(xservers_launch xvfb Xvfb -screen 0 1920x1080x24 +extension Composite)
  VORNE_TEST_XORG_DISPLAY=$(xservers_launch xorg Xorg -config "$PWD/scripts/env/xorg-dummy.conf" \
    -logfile "$dir/xorg.log" -novtswitch -sharevts)
  export VORNE_TEST_XVFB_DISPLAY VORNE_TEST_XORG_DISPLAY
  echo "xservers: Xvfb on $VORNE_TEST_XVFB_DISPLAY, Xorg (dummy) on $VORNE_TEST_XORG_DISPLAY"
}

xservers_stop() {
  local dir pidfile
  dir=$(xservers_dir)
  for pidfile in "$dir"/*.pid; do
    [[ -e $pidfile ]] || continue
    kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  for pidfile in "$dir"/*.pid; do
    [[ -e $pidfile ]] || continue
    local pid
    pid=$(cat "$pidfile")
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}
