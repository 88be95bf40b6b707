# SPDX-License-Identifier: GPL-2.0-or-later
# A headless GNOME compositor for the Wayland tests, started inside the test namespace:
#   a private D-Bus session bus, PipeWire and WirePlumber on it, then
#   mutter --wayland --headless with one 1920x1080 virtual monitor (Meta-0) and Xwayland,
# all as the user vorne-session (made by scripts/setup.sh) with its own XDG_RUNTIME_DIR.
# The bus lets root (the tests) in as well. Exports, once mutter's screen-cast service is on
# the bus and Xwayland answers:
#   VORNE_TEST_MUTTER_DBUS             the session bus address
#   VORNE_TEST_MUTTER_WAYLAND_DISPLAY  the Wayland socket (absolute path)
#   VORNE_TEST_MUTTER_XDISPLAY         Xwayland's display (":1")
#   VORNE_TEST_MUTTER_XAUTHORITY       the cookie file Xwayland was started with
#   VORNE_TEST_MUTTER_RUNTIME_DIR      the session's XDG_RUNTIME_DIR (PipeWire's socket is there)
# Without mutter (or the user) nothing is exported and the tests skip.

# shellcheck source=scripts/env/lib/session.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/session.sh"

mutter_dir() { echo "$VORNE_TEST_RUNTIME_DIR/mutter"; }
mutter_user=vorne-session

# mutter_as_user COMMAND... — runs in the background as the session user, in the session's
# environment only.
mutter_as_user() {
  local dir=$1 name=$2
  shift 2
  setpriv --reuid="$mutter_user" --regid="$mutter_user" --init-groups \
    env -i HOME="$dir/home" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$dir/run" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus" LANG=C.UTF-8 \
    XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME "$@" \
    >"$dir/$name.out" 2>&1 </dev/null &
  echo $! >"$dir/$name.pid"
}

mutter_bus_has() {
  local dir=$1 name=$2
  dbus-send --bus="unix:path=$dir/run/bus" --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:"$name" 2>/dev/null |
    grep -q "boolean true"
}

mutter_start() {
  local dir tool
  dir=$(mutter_dir)
  for tool in mutter pipewire wireplumber dbus-daemon dbus-send setpriv xdpyinfo; do
    if ! command -v "$tool" >/dev/null; then
      echo "mutter: $tool missing; the mutter tests will be skipped" >&2
      return 0
    fi
  done
  if ! id "$mutter_user" >/dev/null 2>&1; then
    echo "mutter: no user $mutter_user (scripts/setup.sh makes it); the mutter tests will be skipped" >&2
    return 0
  fi

  # The session user must reach its runtime directory through the environment's (0700) one.
  chmod o+x "$VORNE_TEST_RUNTIME_DIR"
  mkdir -p "$dir"
  chmod 0755 "$dir"
  install -d -o "$mutter_user" -g "$mutter_user" -m 0700 "$dir/run" "$dir/home"
  session_prepare_x11_unix

  session_bus_config "$dir/bus.conf" "$dir/run/bus"
  mutter_as_user "$dir" dbus dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile
  for _ in $(seq 100); do [[ -S $dir/run/bus ]] && break; sleep 0.05; done
  if [[ ! -S $dir/run/bus ]]; then
    echo "mutter: the session bus did not start; its output:" >&2
    tail -20 "$dir/dbus.out" >&2 || true
    return 0
  fi

  mutter_as_user "$dir" pipewire pipewire
  for _ in $(seq 100); do [[ -S $dir/run/pipewire-0 ]] && break; sleep 0.05; done
  if [[ ! -S $dir/run/pipewire-0 ]]; then
    echo "mutter: PipeWire did not start (mutter's screen casts need it); its output:" >&2
    tail -20 "$dir/pipewire.out" >&2 || true
    return 0
  fi
  mutter_as_user "$dir" wireplumber wireplumber

  mutter_as_user "$dir" mutter mutter --wayland --headless --virtual-monitor 1920x1080
  local display="" auth=""
  for _ in $(seq 200); do
    kill -0 "$(cat "$dir/mutter.pid")" 2>/dev/null || break
    if [[ -z $display ]]; then
      display=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$dir/mutter.out" | head -1)
    fi
    auth=$(find "$dir/run" -maxdepth 1 -name '.mutter-Xwaylandauth.*' 2>/dev/null | head -1)
    if [[ -n $display && -n $auth ]] && mutter_bus_has "$dir" org.gnome.Mutter.ScreenCast &&
      DISPLAY=$display XAUTHORITY=$auth xdpyinfo >/dev/null 2>&1; then
      export VORNE_TEST_MUTTER_DBUS="unix:path=$dir/run/bus"
      export VORNE_TEST_MUTTER_WAYLAND_DISPLAY="$dir/run/wayland-0"
      export VORNE_TEST_MUTTER_XDISPLAY="$display"
      export VORNE_TEST_MUTTER_XAUTHORITY="$auth"
      export VORNE_TEST_MUTTER_RUNTIME_DIR="$dir/run"
      echo "mutter: headless mutter, Xwayland on $display, D-Bus at $VORNE_TEST_MUTTER_DBUS"
      return 0
    fi
    sleep 0.1
  done
  echo "mutter: mutter did not come up; its output:" >&2
  tail -20 "$dir/mutter.out" >&2 || true
  return 0
}

mutter_stop() {
  local dir
  dir=$(mutter_dir)
  # The compositor first (it ends its Xwayland), the bus last.
  session_stop "$dir" mutter wireplumber pipewire dbus
}
