#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# How much an idle tray application costs: CPU time and main-thread wake-ups over a quiet
# stretch, with the icon docked in a real tray host. Run inside the test environment:
#   bash scripts/with-test-env.sh bash tests/app/tray/measure-idle.sh build/release [SECONDS]
set -euo pipefail
build=${1:-build/release}
seconds=${2:-20}
app="$build/tests/app/tray/vorne-tray-test-app"
display=${VORNE_TEST_XVFB_DISPLAY:?run inside scripts/with-test-env.sh}
runtime=$(mktemp -d /tmp/vorne-tray-idle.XXXXXX)

DISPLAY=$display trayer --edge top --align left --widthtype request --height 24 >/dev/null 2>&1 &
tray=$!
# The application reads commands on standard input; keep it open and quiet.
sleep $((seconds + 5)) | DISPLAY=$display XDG_RUNTIME_DIR=$runtime \
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "$app" >/dev/null 2>&1 &
sleep 3
pid=$(pgrep -n -f "$app")
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
switches() { awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s}' "/proc/$pid/status"; }
t0=$(ticks) s0=$(switches)
sleep "$seconds"
t1=$(ticks) s1=$(switches)
hz=$(getconf CLK_TCK)
echo "idle ${seconds} s: CPU $(((t1 - t0) * 1000 / hz)) ms ($(awk -v t=$((t1 - t0)) -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.2f", 100 * t / hz / s}') %)," \
  "main-thread wake-ups $((s1 - s0)) ($(awk -v n=$((s1 - s0)) -v s="$seconds" 'BEGIN {printf "%.1f", n / s}') per second)"
kill "$pid" "$tray" 2>/dev/null || true
wait 2>/dev/null || true
rm -rf "$runtime"
