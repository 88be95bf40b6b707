# SPDX-License-Identifier: GPL-2.0-or-later
# Shared by the compositor sessions of the test environment (scripts/env/sway.sh,
# scripts/env/mutter.sh). In a folder of its own so that scripts/with-test-env.sh does not
# take it for a server to start.

# Xwayland, run as the session user, would otherwise make this directory its own (or
# refuse one it cannot trust) and break the other X servers' sockets.
session_prepare_x11_unix() {
  mkdir -p /tmp/.X11-unix
  chown root:root /tmp/.X11-unix
  chmod 1777 /tmp/.X11-unix
}

# session_bus_config FILE SOCKET — a private session bus on SOCKET that root (the tests)
# may use beside the session user.
session_bus_config() {
  cat >"$1" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
  chmod 0644 "$1"
}

# session_stop DIR NAME... — ends the processes whose pids DIR/NAME.pid hold, in order,
# each given 5 s before SIGKILL.
session_stop() {
  local dir=$1 name pid
  shift
  for name in "$@"; do
    [[ -e $dir/$name.pid ]] || continue
    pid=$(cat "$dir/$name.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/$name.pid"
  done
}
