#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# CPU time per picture: VideoEncoder against
#   ffmpeg -f rawvideo -pix_fmt bgra ... -c:v libx264 -preset ultrafast -tune zerolatency
# on the same 30 pictures (cycled), at the same size and bit rate, in one run. Three forms of
# that command: as typed (ffmpeg then picks 4:4:4 for BGRA input, High 4:4:4 Predictive),
# with -pix_fmt yuv420p (4:2:0 as ours; ultrafast alone makes it Constrained Baseline), and
# with the stream's Main profile tools as well (-coder cabac -deblock 0:0): the same
# stream as ours, the fair comparison.
#   bench/encoding/cpu_vs_ffmpeg.sh BUILD_DIR [WIDTH HEIGHT QUALITY FRAMES]
# QUALITY is the level's raw value (1 light ... 4 ultra). Prints both and their ratio.
set -euo pipefail
build=${1:?usage: cpu_vs_ffmpeg.sh BUILD_DIR [WIDTH HEIGHT QUALITY FRAMES]}
width=${2:-1920}
height=${3:-1080}
quality=${4:-2}
frames=${5:-300}
case $quality in
  1) rate=2000000 ;; 2) rate=5000000 ;; 3) rate=9000000 ;; 4) rate=20000000 ;;
  *) echo "quality must be 1 to 4" >&2; exit 2 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
raw=$work/frames.bgra

ours=$("$build/bench/encoding/encoder_cpu" "$raw" "$width" "$height" "$quality" "$frames" |
  sed -n 's/^cpu_ms_per_frame=//p')

loops=$(( (frames + 29) / 30 - 1 ))
ffmpeg_cpu() {
  local bench utime stime
  bench=$(ffmpeg -hide_banner -nostats -benchmark -stream_loop "$loops" \
    -f rawvideo -pix_fmt bgra -s "${width}x${height}" -r 30 -i "$raw" -frames:v "$frames" \
    -c:v libx264 -preset ultrafast -tune zerolatency -b:v "$rate" "$@" \
    -f null - 2>&1 | grep -o 'utime=[0-9.]*s stime=[0-9.]*s' | tail -1)
  utime=$(sed -E 's/utime=([0-9.]+)s.*/\1/' <<<"$bench")
  stime=$(sed -E 's/.*stime=([0-9.]+)s/\1/' <<<"$bench")
  awk -v u="$utime" -v s="$stime" -v n="$frames" 'BEGIN { printf "%.3f", (u + s) * 1000 / n }'
}
typed=$(ffmpeg_cpu)
baseline=$(ffmpeg_cpu -pix_fmt yuv420p)
main=$(ffmpeg_cpu -pix_fmt yuv420p -profile:v main -coder cabac -deblock 0:0)

echo "size=${width}x${height} quality=$quality frames=$frames load=$(cut -d' ' -f1 /proc/loadavg)"
echo "VideoEncoder (Main, 4:2:0)          cpu_ms_per_frame=$ours"
echo "ffmpeg as typed (4:4:4)             cpu_ms_per_frame=$typed"
echo "ffmpeg -pix_fmt yuv420p (Baseline)  cpu_ms_per_frame=$baseline"
echo "ffmpeg yuv420p + Main tools         cpu_ms_per_frame=$main"
awk -v a="$ours" -v t="$typed" -v b="$baseline" -v m="$main" 'BEGIN {
  printf "ratio VideoEncoder / ffmpeg as typed = %.2f\n", a / t
  printf "ratio VideoEncoder / ffmpeg yuv420p = %.2f\n", a / b
  printf "ratio VideoEncoder / ffmpeg yuv420p + Main tools = %.2f\n", a / m }'
