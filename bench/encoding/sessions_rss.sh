#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Resident memory after each of SESSIONS encoder sessions (create, encode FRAMES pictures,
# release), in one run for each allocator treatment, side by side:
#   keep            freed memory stays with the allocator (the encoder before the fix)
#   keep+threshold  the host's start-up mmap threshold alone
#   trim            the encoder's malloc_trim after release alone
#   trim+threshold  both (the host as shipped)
#   bench/encoding/sessions_rss.sh BUILD_DIR [SESSIONS FRAMES SOURCE_WIDTH SOURCE_HEIGHT]
set -euo pipefail
build=${1:?usage: sessions_rss.sh BUILD_DIR [SESSIONS FRAMES SOURCE_WIDTH SOURCE_HEIGHT]}
sessions=${2:-20}
frames=${3:-60}
width=${4:-1920}
height=${5:-1080}
modes=(keep keep+threshold trim trim+threshold)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for mode in "${modes[@]}"; do
  "$build/bench/encoding/encoder_sessions" "$mode" "$sessions" "$frames" "$width" "$height" \
    >"$work/$mode"
done
head -1 "$work/keep" | sed 's/mode=keep //'
printf 'RSS (MB) after each release\n%-8s' session
printf ' %15s' "${modes[@]}"
echo
for ((i = 1; i <= sessions; i++)); do
  printf '%-8s' "$i"
  for mode in "${modes[@]}"; do
    printf ' %15s' "$(awk -v n="$i" '$1 == "session" && $2 == n {
      sub("after_release_rss_mb=", "", $4); print $4 }' "$work/$mode")"
  done
  echo
done
printf '%-8s' growth
for mode in "${modes[@]}"; do
  printf ' %15s' "$(awk '$1 == "session" { sub("after_release_rss_mb=", "", $4);
    if (!first) first = $4; last = $4 } END { printf "%+.1f", last - first }' "$work/$mode")"
done
echo
printf '%-8s' peak
for mode in "${modes[@]}"; do
  printf ' %15s' "$(awk '$1 == "session" { sub("in_session_rss_mb=", "", $3);
    if ($3 > peak) peak = $3 } END { printf "%.1f", peak }' "$work/$mode")"
done
echo
