#!/usr/bin/env bash
# The main job: the real pipeline on a private X server. A demo editor window (it looks
# like Jianying's detached player to the host) is captured by the headless host, encoded
# as H.264 and streamed; vorne-view finds the host by mDNS and writes a PNG snapshot and
# an MP4 of what arrived, printing its figures. Everything runs inside a private network
# namespace with its own X servers and avahi-daemon (scripts/with-test-env.sh).
#   VORNE_DEMO_SECONDS  how long the client watches (default 10)
#   VORNE_DEMO_BUILD    the build tree whose binaries run (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VORNE_DEMO_BUILD:-build/release}
out=build/demo
seconds=${VORNE_DEMO_SECONDS:-10}

if [[ "${1:-}" == --inside ]]; then
  export DISPLAY=$VORNE_TEST_XVFB_DISPLAY
  pids=()
  cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  }
  trap cleanup EXIT
  echo "demo: private X server $DISPLAY in network namespace ${VORNE_NETNS:-?}"
  "$build/tools/vorne-demo-editor/vorne-demo-editor" jianying --size 1280x720 --position 100,100 \
    >"$out/editor.out" 2>&1 &
  pids+=($!)
  window=""
  for _ in $(seq 100); do
    window=$(sed -n 's/^window=//p' "$out/editor.out" | head -1)
    [[ -n $window ]] && break
    sleep 0.05
  done
  [[ -n $window ]] || { echo "demo: the demo editor did not open its window" >&2; cat "$out/editor.out" >&2; exit 1; }
  echo "demo: vorne-demo-editor jianying opened window $window"
  "$build/VORNEMonitorHost/vorne-monitor" --headless --window "$window" --name "VORNE Demo Host" &
  pids+=($!)
  view=(--timed --duration "$seconds" --snapshot "$out/snapshot.png" --mp4 "$out/received.mp4"
        --name "Demo Viewer")
  if [[ "${VORNE_TEST_AVAHI:-}" == 1 ]]; then
    echo "demo: vorne-view looks for the host by mDNS (_vornemonitor._tcp)"
  else
    echo "demo: no avahi-daemon in the namespace; vorne-view connects to 127.0.0.1"
    view+=(--host 127.0.0.1)
  fi
  "$build/tools/vorne-view/vorne-view" "${view[@]}"
  exit
fi

echo "== VORNE Monitor demo: a demo editor window, captured, encoded and streamed"
scripts/setup.sh
scripts/build.sh release
mkdir -p "$out"
rm -f "$out/snapshot.png" "$out/received.mp4"
scripts/with-test-env.sh bash scripts/demo.sh --inside
echo "== what arrived, read back by ffprobe:"
ffprobe -hide_banner -v error -count_frames -select_streams v:0 \
  -show_entries stream=codec_name,profile,width,height,nb_read_frames -of default=nw=1 \
  "$out/received.mp4"
echo "== demo done: $out/snapshot.png and $out/received.mp4"
