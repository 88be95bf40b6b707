#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The main job: the product on a private X server. The headless host waits for an editor;
# a demo editor that looks like Jianying's detached player opens, the host finds it,
# crops its picture and streams it; vorne-view (found by mDNS when avahi is there) watches.
# Then a demo Premiere Pro opens, the host is told "select premiere" on its standard input,
# makes its "VORNE Clean Feed" monitor for Premiere's output and switches to it while the
# viewer keeps its one connection. Everything runs inside a private network namespace with
# its own X servers and avahi-daemon (scripts/with-test-env.sh); the Xorg server with the
# dummy driver is the one where the host can add its monitor.
#   VORNE_DEMO_SECONDS  how long the viewer watches (default 12; the switch is at 4 s)
#   VORNE_DEMO_BUILD    the build tree whose binaries run (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VORNE_DEMO_BUILD:-build/release}
out=build/demo
seconds=${VORNE_DEMO_SECONDS:-12}

# Waits up to $2 seconds for a line of file $1 that begins with $3, looking from line $4.
wait_for_line() {
  local file=$1 prefix=$3 from=${4:-1} i steps
  steps=$(awk -v s="$2" 'BEGIN { print int(s * 20) }')
  for ((i = 0; i < steps; i++)); do
    if tail -n +"$from" "$file" 2>/dev/null | grep -qF -- "$prefix"; then return 0; fi
    sleep 0.05
  done
  return 1
}
line_count() { wc -l <"$1" 2>/dev/null || echo 0; }

# The demo's children; the host (its pid in host_pid) ends first, in order, so that it
# removes its clean feed and helper itself.
pids=()
host_pid=""
cleanup() {
  local pid
  if [[ -n $host_pid ]] && kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true
}
fail() {
  echo "demo: $*" >&2
  echo "demo: the host's last lines:" >&2
  tail -5 "$out/host.err" >&2 || true
  exit 1
}

if [[ "${1:-}" == --inside-wayland ]]; then
  # A Wayland desktop: headless sway with Xwayland, as its user would have it. The editors
  # are X11 clients of Xwayland; the host makes the clean feed an output of sway's own.
  if [[ -z "${VORNE_TEST_SWAY_SOCK:-}" ]]; then
    echo "demo: no headless sway session in the test environment (is sway installed?)" >&2
    exit 1
  fi
  export SWAYSOCK=$VORNE_TEST_SWAY_SOCK WAYLAND_DISPLAY=$VORNE_TEST_SWAY_WAYLAND_DISPLAY
  export XDG_RUNTIME_DIR=$VORNE_TEST_SWAY_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS=$VORNE_TEST_SWAY_DBUS
  export DISPLAY=$VORNE_TEST_SWAY_XDISPLAY XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
  # The session's programs run as its user, as on a desktop (Xwayland shares images only
  # with its own user).
  as_user=()
  if [[ $(id -u) -eq 0 ]]; then
    as_user=(setpriv --reuid=vorne-session --regid=vorne-session --clear-groups)
    export HOME=/var/lib/vorne-session
  fi
  editor=$build/tools/vorne-demo-editor/vorne-demo-editor
  trap cleanup EXIT
  outputs() {
    swaymsg -t get_outputs -r | python3 -c 'import json, sys
for o in json.load(sys.stdin):
    r = o["rect"]
    state = "on" if o.get("active") else "off"
    print("%s %s %dx%d+%d+%d" % (o["name"], state, r["width"], r["height"], r["x"], r["y"]))' |
      paste -sd, -
  }
  echo "demo: headless sway ($WAYLAND_DISPLAY), Xwayland $DISPLAY, in network namespace ${VORNE_NETNS:-?}"
  echo "demo: sway's outputs: $(outputs)"

  # The user's own picture on the user's output: a Jianying demo player.
  "${as_user[@]}" "$editor" jianying --size 1280x720 >"$out/wl-jianying.out" 2>&1 &
  pids+=($!)
  wait_for_line "$out/wl-jianying.out" 10 "window=" || fail "the Jianying demo did not open"

  rm -f "$out/host.in"
  mkfifo "$out/host.in"
  exec 3<>"$out/host.in"
  : >"$out/host.err"
  "${as_user[@]}" "$build/VORNEMonitorHost/vorne-monitor" --headless --name "VORNE Demo Host" \
    2> >(tee -a "$out/host.err" | sed -u 's/^/  host | /') <"$out/host.in" >"$out/host.out" &
  host_pid=$!
  wait_for_line "$out/host.out" 15 "VORNE_PLATFORM" || fail "the host did not start"
  sed 's/^/  host | /' <(grep -h '^VORNE_PLATFORM' "$out/host.out")

  "${as_user[@]}" "$editor" premiere --aspect 4:3 >"$out/wl-premiere.out" 2>&1 &
  premiere_pid=$!
  pids+=("$premiere_pid")
  echo "demo: vorne-demo-editor premiere opened (its output waits for \"VORNE Clean Feed\")"
  # Two editors run: the host waits to be told which one; this demo watches Premiere Pro.
  from=$(($(line_count "$out/host.err") + 1))
  for _ in $(seq 20); do
    echo "select premiere" >&3
    wait_for_line "$out/host.err" 0.5 "status: 正在切换到Premiere Pro" "$from" && break
  done
  echo "demo: select premiere"
  from=$(grep -n -F "status: 正在切换到Premiere Pro" "$out/host.err" | tail -1 | cut -d: -f1)
  wait_for_line "$out/host.err" 30 "status: 已就绪 · 等待 iPad 自动连接" "${from:-1}" ||
    fail "Premiere Pro was not bound"
  echo "demo: sway's outputs now: $(outputs)"

  "$build/tools/vorne-view/vorne-view" --no-window --timed --duration "$seconds" \
    --snapshot "$out/snapshot-wayland.png" --host 127.0.0.1 --name "Demo Viewer" \
    > >(tee "$out/wl-view.out" | grep --line-buffered -v '^figures' | sed -u 's/^/  view | /') 2>&1 &
  view_pid=$!
  pids+=("$view_pid")
  wait_for_line "$out/host.err" 20 "status: 正在监看 · Demo Viewer" || fail "the viewer did not connect"
  where=$(swaymsg -t get_tree -r | python3 -c 'import json, sys
pid = int(sys.argv[1])
def walk(node, output):
    if node.get("type") == "output":
        output = node["name"]
    if node.get("pid") == pid:
        print("%s fullscreen=%s" % (output, node.get("fullscreen_mode")))
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        walk(child, output)
walk(json.load(sys.stdin), "")' "$premiere_pid" | head -1)
  echo "demo: sway shows Premiere Pro's clean feed on: $where"
  if command -v grim >/dev/null; then
    grim -o HEADLESS-1 "$out/user-output.png" && echo "demo: the user's output, as sway shows it: $out/user-output.png"
  fi
  wait "$view_pid" || fail "vorne-view ended with an error"
  echo "demo: the Premiere Pro picture as the viewer decoded it: $out/snapshot-wayland.png"
  echo quit >&3
  wait "$host_pid" || fail "the host did not quit cleanly"
  host_pid=""
  echo "demo: the host quit; sway's outputs: $(outputs)"
  exit 0
fi

if [[ "${1:-}" == --inside ]]; then
  export DISPLAY=$VORNE_TEST_XORG_DISPLAY
  editor=$build/tools/vorne-demo-editor/vorne-demo-editor
  trap cleanup EXIT
  echo "demo: private X server $DISPLAY (Xorg, dummy driver) in network namespace ${VORNE_NETNS:-?}"

  # The host reads commands from a pipe that this script holds open.
  rm -f "$out/host.in"
  mkfifo "$out/host.in"
  exec 3<>"$out/host.in"
  : >"$out/host.err"
  # Its status and message lines are shown as they come (the substitution comes first, so
  # that it writes to the terminal and not to host.out).
  "$build/VORNEMonitorHost/vorne-monitor" --headless --name "VORNE Demo Host" \
    2> >(tee -a "$out/host.err" | sed -u 's/^/  host | /') <"$out/host.in" >"$out/host.out" &
  host_pid=$!
  wait_for_line "$out/host.err" 15 "status: 等待剪辑软件打开" || fail "the host did not start"

  "$editor" jianying --size 1280x720 --position 100,100 >"$out/jianying.out" 2>&1 &
  pids+=($!)
  wait_for_line "$out/jianying.out" 10 "window=" || fail "the Jianying demo did not open its window"
  echo "demo: vorne-demo-editor jianying opened its player $(sed -n 's/^picture //p' "$out/jianying.out" | head -1)"
  wait_for_line "$out/host.err" 20 "status: 已就绪 · 等待 iPad 自动连接" || fail "Jianying was not bound"

  view=(--no-window --timed --duration "$seconds" --snapshot "$out/snapshot-live.png"
        --snapshot-every 0.5 --mp4 "$out/received.mp4" --record "$out/received.h264"
        --name "Demo Viewer")
  if [[ "${VORNE_TEST_AVAHI:-}" == 1 ]]; then
    echo "demo: vorne-view looks for the host by mDNS (_vornemonitor._tcp)"
  else
    echo "demo: no avahi-daemon in the namespace; vorne-view connects to 127.0.0.1"
    view+=(--host 127.0.0.1)
  fi
  "$build/tools/vorne-view/vorne-view" "${view[@]}" > >(tee "$out/view.out" |
    grep --line-buffered -v '^figures' | sed -u 's/^/  view | /') 2>&1 &
  view_pid=$!
  pids+=("$view_pid")
  wait_for_line "$out/host.err" 20 "status: 正在监看 · Demo Viewer" || fail "the viewer did not connect"

  sleep 3
  [[ -e $out/snapshot-live.png ]] && cp "$out/snapshot-live.png" "$out/snapshot.png"
  echo "demo: the Jianying picture as the viewer decoded it: $out/snapshot.png"

  from=$(($(line_count "$out/host.err") + 1))
  "$editor" premiere --aspect 4:3 >"$out/premiere.out" 2>&1 &
  pids+=($!)
  echo "demo: vorne-demo-editor premiere opened (its output waits for \"VORNE Clean Feed\")"
  # The host sees a new editor at its next pass, within a second; until then the choice
  # is not taken, so it is repeated.
  for _ in $(seq 20); do
    echo "demo: select premiere"
    echo "select premiere" >&3
    wait_for_line "$out/host.err" 0.5 "status: 正在切换到Premiere Pro" "$from" && break
  done
  wait_for_line "$out/host.err" 20 "status: 正在监看 · Demo Viewer" "$from" ||
    fail "the host did not switch to Premiere Pro"
  grep -h '^VORNE_SWITCH editor=premiere' "$out/host.out" | sed 's/^/  host | /'
  echo "demo: monitors now: $(xrandr --listmonitors | tail -n +2 |
    sed 's/^ *[0-9]*: [+*]*//; s/ [0-9]*\/[0-9]*x[0-9].*//' | paste -sd, -)"

  wait "$view_pid" || fail "vorne-view ended with an error"
  [[ -e $out/snapshot-live.png ]] && mv "$out/snapshot-live.png" "$out/snapshot-premiere.png"
  sessions=$(grep -c '^accepted' "$out/view.out" || true)
  echo "demo: the viewer was admitted $sessions time(s) over the switch"
  [[ $sessions == 1 ]] || fail "the viewer lost its connection over the switch"

  from=$(($(line_count "$out/host.err") + 1))
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  echo "demo: both demo editors quit"
  wait_for_line "$out/host.err" 10 "status: 等待剪辑软件打开" "$from" ||
    fail "the host did not go back to waiting"
  echo quit >&3
  wait "$host_pid" || fail "the host did not quit cleanly"
  host_pid=""
  if xrandr --listmonitors | grep -qF "VORNE Clean Feed"; then
    fail "the clean-feed monitor is still there"
  fi
  echo "demo: the host quit; no \"VORNE Clean Feed\" monitor is left"
  exit 0
fi

if [[ "${1:-}" == --wayland ]]; then
  echo "== VORNE Monitor demo on Wayland: headless sway, the clean feed on an output of sway's own"
  scripts/setup.sh
  scripts/build.sh release
  mkdir -p "$out"
  rm -f "$out/snapshot-wayland.png" "$out/user-output.png"
  scripts/with-test-env.sh bash scripts/demo.sh --inside-wayland
  for shot in "$out/snapshot-wayland.png" "$out/user-output.png"; do
    [[ -e $shot ]] && echo "$shot: $(ffprobe -hide_banner -v error -show_entries stream=width,height -of csv=p=0:s=x "$shot")"
  done
  echo "== demo done: $out/snapshot-wayland.png (Premiere Pro's clean feed, cropped),"
  echo "   $out/user-output.png (the user's own output, which keeps its picture)"
  exit 0
fi

echo "== VORNE Monitor demo: a demo editor opens, the host streams it, then a switch to Premiere Pro"
scripts/setup.sh
scripts/build.sh release
mkdir -p "$out"
rm -f "$out"/snapshot*.png "$out"/received*.mp4 "$out/received.h264"
scripts/with-test-env.sh bash scripts/demo.sh --inside
echo "== what arrived, read back by ffprobe:"
# A new picture size continues the MP4 recording in the next numbered file.
mp4s=("$out/received.mp4")
mapfile -t -O 1 mp4s < <(ls -v "$out"/received-*.mp4 2>/dev/null || true)
for mp4 in "${mp4s[@]}"; do
  echo "$mp4:"
  ffprobe -hide_banner -v error -count_packets -select_streams v:0 \
    -show_entries stream=codec_name,profile,width,height,nb_read_packets -of default=nw=1 \
    "$mp4" | sed 's/^/  /'
done
# The stream as it came, one line per picture size: Jianying's player, then Premiere Pro's
# output (whole until its pillarbox is found, then the 4:3 picture).
echo "pictures by size in $out/received.h264:"
ffprobe -hide_banner -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0 \
  "$out/received.h264" | awk -F, 'NF >= 2 && $1 != "" { print $1 "x" $2 }' | uniq -c |
  awk '{ print "  " $1 " pictures of " $2 }'
for shot in "$out/snapshot.png" "$out/snapshot-premiere.png"; do
  echo "$shot: $(ffprobe -hide_banner -v error -show_entries stream=width,height -of csv=p=0:s=x "$shot")"
done
# The browser viewer: headless Chromium opens the host's page over its LAN address (a veth
# pair in the namespace) and decodes the test pattern; what the page shows is saved.
echo "== the browser viewer: headless Chromium on the host's https page"
rm -f "$out/browser.png"
scripts/with-test-env.sh /usr/bin/python3 tests/web/viewer_check.py bars \
  --monitor "$build/VORNEMonitorHost/vorne-monitor" --view "$build/tools/vorne-view/vorne-view" \
  --screenshot "$out/browser.png" | grep -E '^viewer_check: (host|canvas|bars)'
echo "$out/browser.png: $(ffprobe -hide_banner -v error -show_entries stream=width,height -of csv=p=0:s=x "$out/browser.png")"
echo "== demo done: $out/snapshot.png (Jianying), $out/snapshot-premiere.png (Premiere Pro),"
echo "   ${mp4s[*]}, $out/received.h264, $out/browser.png (the browser viewer)"
