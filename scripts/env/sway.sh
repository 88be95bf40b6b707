# SPDX-License-Identifier: GPL-2.0-or-later
# A headless sway session for the Wayland tests, run as the user vorne-session (sway refuses
# root): its own XDG_RUNTIME_DIR, a private D-Bus session bus with PipeWire and WirePlumber
# on it, HEADLESS-1 at 1920x1080 and Xwayland. Exports, once Xwayland answers:
#   VORNE_TEST_SWAY_SOCK             sway's IPC socket
#   VORNE_TEST_SWAY_WAYLAND_DISPLAY  the Wayland socket, as an absolute path
#   VORNE_TEST_SWAY_XDISPLAY         Xwayland's display (":N")
#   VORNE_TEST_SWAY_RUNTIME_DIR      the session's XDG_RUNTIME_DIR
#   VORNE_TEST_SWAY_DBUS             the session bus address
# Nothing is exported when sway or the user is missing; the tests then skip.

# shellcheck source=scripts/env/lib/session.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/session.sh"

sway_dir() { echo "$VORNE_TEST_RUNTIME_DIR/sway"; }
sway_user=vorne-session

# The prefix that runs a command as the session's user in its environment; the command
# replaces setpriv and env, so $! of a background job is the command's own pid.
sway_as_user=()
sway_set_user_prefix() {
  local dir
  dir=$(sway_dir)
  sway_as_user=(setpriv --reuid="$sway_user" --regid="$sway_user" --init-groups --reset-env --
    env HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus"
    PATH=/usr/local/bin:/usr/bin:/bin)
}

sway_start() {
  local dir
  dir=$(sway_dir)
  if ! command -v sway >/dev/null || ! command -v Xwayland >/dev/null; then
    echo "sway: sway or Xwayland missing; Wayland (sway) tests will be skipped" >&2
    return 0
  fi
  if ! id "$sway_user" >/dev/null 2>&1; then
    echo "sway: no user $sway_user (scripts/setup.sh makes it); sway tests will be skipped" >&2
    return 0
  fi
  # The user must reach its runtime directory below ours; listing ours stays root's.
  chmod 0711 "$VORNE_TEST_RUNTIME_DIR"
  mkdir -p "$dir"
  chmod 0711 "$dir"
  sway_set_user_prefix
  install -d -m 0700 -o "$sway_user" -g "$sway_user" "$dir/run" "$dir/home"
  session_prepare_x11_unix

  session_bus_config "$dir/bus.conf" "$dir/run/bus"
  cat >"$dir/config" <<CONF
xwayland enable
output HEADLESS-1 mode 1920x1080@60Hz
# Sway's children see Xwayland's display: the only reliable way to learn its number.
exec printf '%s\\n' "\$DISPLAY" >$dir/run/x-display
CONF
  chmod 0644 "$dir/config"

  "${sway_as_user[@]}" dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile \
    >"$dir/dbus.out" 2>&1 </dev/null &
  echo $! >"$dir/dbus.pid"
  for _ in $(seq 100); do [[ -S $dir/run/bus ]] && break; sleep 0.05; done
  if [[ ! -S $dir/run/bus ]]; then
    echo "sway: the session bus did not start; its output:" >&2
    tail -20 "$dir/dbus.out" >&2 || true
    sway_stop
    return 0
  fi
  if command -v pipewire >/dev/null; then
    "${sway_as_user[@]}" pipewire >"$dir/pipewire.out" 2>&1 </dev/null &
    echo $! >"$dir/pipewire.pid"
    if command -v wireplumber >/dev/null; then
      for _ in $(seq 100); do [[ -S $dir/run/pipewire-0 ]] && break; sleep 0.05; done
      "${sway_as_user[@]}" wireplumber >"$dir/wireplumber.out" 2>&1 </dev/null &
      echo $! >"$dir/wireplumber.pid"
    fi
  else
    echo "sway: pipewire missing; the session runs without it" >&2
  fi

  "${sway_as_user[@]}" WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    sway -c "$dir/config" >"$dir/sway.out" 2>&1 </dev/null &
  echo $! >"$dir/sway.pid"

  local sock="" wayland="" xdisplay=""
  for _ in $(seq 200); do
    kill -0 "$(cat "$dir/sway.pid")" 2>/dev/null || break
    sock=$(compgen -G "$dir/run/sway-ipc.*.sock" | head -1 || true)
    [[ -z $wayland ]] && wayland=$(compgen -G "$dir/run/wayland-[0-9]" | head -1 || true)
    [[ -s $dir/run/x-display ]] && xdisplay=$(sed -n '1s/^\(:[0-9]\+\)$/\1/p' "$dir/run/x-display")
    [[ -n $sock && -n $wayland && -n $xdisplay ]] && break
    sleep 0.05
  done
  if [[ -z $sock || -z $wayland || -z $xdisplay ]]; then
    echo "sway: sway did not start with Xwayland; its output:" >&2
    tail -20 "$dir/sway.out" >&2 || true
    sway_stop
    return 0
  fi
  # wlroots listens on the X socket itself and starts Xwayland for the first client, which
  # then lets only its own user in: the tests run as root. (Sway's window manager stays
  # connected, so Xwayland keeps running although it was started to end with its last client.)
  local answered=0
  for _ in $(seq 100); do
    if "${sway_as_user[@]}" DISPLAY="$xdisplay" timeout 5 xhost +si:localuser:root >/dev/null 2>&1 &&
      DISPLAY=$xdisplay timeout 5 xdpyinfo >/dev/null 2>&1; then
      answered=1
      break
    fi
    sleep 0.1
  done
  if ((!answered)); then
    echo "sway: Xwayland on $xdisplay does not answer; sway's output:" >&2
    tail -20 "$dir/sway.out" >&2 || true
    sway_stop
    return 0
  fi
  export VORNE_TEST_SWAY_SOCK=$sock
  export VORNE_TEST_SWAY_WAYLAND_DISPLAY=$wayland
  export VORNE_TEST_SWAY_XDISPLAY=$xdisplay
  export VORNE_TEST_SWAY_RUNTIME_DIR=$dir/run
  export VORNE_TEST_SWAY_DBUS=unix:path=$dir/run/bus
  echo "sway: sway at $sock, Wayland $wayland, Xwayland $xdisplay, D-Bus $VORNE_TEST_SWAY_DBUS"
}

sway_stop() {
  local dir
  dir=$(sway_dir)
  # Sway first (it ends Xwayland), then what ran on its bus, the bus last.
  session_stop "$dir" sway wireplumber pipewire dbus
  unset VORNE_TEST_SWAY_SOCK VORNE_TEST_SWAY_WAYLAND_DISPLAY VORNE_TEST_SWAY_XDISPLAY \
    VORNE_TEST_SWAY_RUNTIME_DIR VORNE_TEST_SWAY_DBUS
}
