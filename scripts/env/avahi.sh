# SPDX-License-Identifier: GPL-2.0-or-later
# A private mDNS responder for tests, started inside the test network namespace (so it
# only ever sees that namespace's loopback):
#   a D-Bus system bus on a socket in the runtime directory (DBUS_SYSTEM_BUS_ADDRESS), and
#   avahi-daemon on it, allowed only on lo, in its own mount namespace so its fixed
#   /run/avahi-daemon (pid file, socket) does not clash with the machine's own daemon or
#   with other test environments.
# Exports VORNE_TEST_AVAHI=1 once the daemon answers.

avahi_dir() { echo "$VORNE_TEST_RUNTIME_DIR/avahi"; }

avahi_start() {
  local dir
  dir=$(avahi_dir)
  mkdir -p "$dir/run"
  if ! command -v avahi-daemon >/dev/null || ! command -v dbus-daemon >/dev/null; then
    echo "avahi: avahi-daemon or dbus-daemon missing; mDNS tests will be skipped" >&2
    return 0
  fi
  if [[ -z "${VORNE_NETNS:-}" ]]; then
    echo "avahi: not inside the private network namespace; not starting" >&2
    return 0
  fi

  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/dbus.out" 2>&1 </dev/null &
  echo $! >"$dir/dbus.pid"
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket"
  local i
  for i in $(seq 100); do [[ -S $dir/system_bus_socket ]] && break; sleep 0.05; done

  cat >"$dir/avahi-daemon.conf" <<CONF
[server]
host-name=vorne-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
CONF
  # The daemon's pid file and socket live in a fixed /run/avahi-daemon: give it its own.
  mkdir -p /run/avahi-daemon
  unshare --mount --propagation private sh -c \
    'mount --bind "$1" /run/avahi-daemon && exec avahi-daemon -f "$2" --no-chroot --no-drop-root --no-rlimits' \
    sh "$dir/run" "$dir/avahi-daemon.conf" >"$dir/avahi.out" 2>&1 </dev/null &
  echo $! >"$dir/avahi.pid"
  for i in $(seq 100); do
    grep -q "Server startup complete" "$dir/avahi.out" 2>/dev/null && break
    kill -0 "$(cat "$dir/avahi.pid")" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "Server startup complete" "$dir/avahi.out" 2>/dev/null; then
    echo "avahi: avahi-daemon did not start; its output:" >&2
    tail -20 "$dir/avahi.out" >&2 || true
    return 0
  fi
  export VORNE_TEST_AVAHI=1
  echo "avahi: avahi-daemon on lo, D-Bus at $DBUS_SYSTEM_BUS_ADDRESS"
}

avahi_stop() {
  local dir pidfile pid
  dir=$(avahi_dir)
  for pidfile in "$dir/avahi.pid" "$dir/dbus.pid"; do
    [[ -e $pidfile ]] || continue
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}
