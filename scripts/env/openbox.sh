# SPDX-License-Identifier: GPL-2.0-or-later
# A third private X server with a real window manager on it, for the desktop tests that
# must hold under one (a manager lists only the windows it manages):
#   VORNE_TEST_OPENBOX_DISPLAY  Xvfb, 1920x1080x24, with openbox running on it
# Tests that put windows there take the CTest lock vorne_openbox.

# The launcher of the other test servers (this file is sourced before theirs).
# shellcheck source=scripts/env/xservers.sh
source "$(dirname "${BASH_SOURCE[0]}")/xservers.sh"

openbox_start() {
  if ! command -v openbox >/dev/null; then
    echo "openbox: not installed (scripts/deps/desktop.txt); its tests will be skipped" >&2
    return 0
  fi
  local dir display
  dir=$(xservers_dir)
  display=$(xservers_launch openbox-xvfb Xvfb -screen 0 1920x1080x24 +extension Composite) || return 1
  mkdir -p "$dir/openbox-config/openbox"
  # An empty configuration: openbox's defaults, whatever the machine's ~/.config says.
  XDG_CONFIG_HOME="$dir/openbox-config" DISPLAY=$display openbox --sm-disable \
    >"$dir/openbox.out" 2>&1 </dev/null &
  echo $! >"$dir/openbox.pid"
  # Ready once it owns the manager selection and publishes its supporting window.
  local i
  for i in $(seq 100); do
    if DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
      VORNE_TEST_OPENBOX_DISPLAY=$display
      export VORNE_TEST_OPENBOX_DISPLAY
      echo "openbox: running on $display"
      return 0
    fi
    sleep 0.1
  done
  echo "openbox: did not start; its output:" >&2
  tail -20 "$dir/openbox.out" >&2 || true
  return 1
}

openbox_stop() {
  # The X server goes with xservers_stop (its pid file sits beside theirs); the manager
  # first, so it does not complain about a vanished display.
  local pidfile
  pidfile="$(xservers_dir)/openbox.pid"
  [[ -e $pidfile ]] || return 0
  kill "$(cat "$pidfile")" 2>/dev/null || true
  rm -f "$pidfile"
}
