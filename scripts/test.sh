#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The whole test suite: installs what it needs, builds every variant (GCC and clang, warnings
# as errors) and runs the tests inside the private test environment (scripts/with-test-env.sh).
#   VORNE_FUZZ_SECONDS  seconds each fuzzer runs (default 60)
#   VORNE_JOBS          parallel build and test jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=${VORNE_JOBS:-$(nproc)}
passed=0
failed=0
log=$(mktemp)
run_ctest() {  # variant, extra ctest arguments
  local variant=$1
  shift
  echo "== tests: $variant"
  local rc=0
  scripts/with-test-env.sh ctest --test-dir "build/$variant" --output-on-failure -j "$jobs" \
    --timeout 300 "$@" 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [[ -n $line ]]; then
    local total bad
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  elif ((rc != 0)); then
    failed=$((failed + 1))
  fi
}

scripts/build.sh release
run_ctest release

# The clang build catches what GCC does not warn about; its tests are the ones that need no
# X, Wayland or mDNS servers nor browsers, since those exercise the same code the GCC builds already run.
scripts/build.sh clang
run_ctest clang -LE "x11|mdns|wayland|web"

scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0 run_ctest asan

scripts/build.sh tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan -L tsan

scripts/build.sh fuzz
echo "== fuzz"
seconds=${VORNE_FUZZ_SECONDS:-60}
pids=()
names=()
while IFS='|' read -r name corpus; do
  [[ -n $name ]] || continue
  work=$(mktemp -d)
  [[ -n $corpus && -d $corpus ]] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${seconds}s"
  "build/fuzz/fuzzers/$name" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 "$work" \
    >"build/fuzz/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done <build/fuzz/fuzzers.txt
for i in "${!pids[@]}"; do
  if wait "${pids[i]}"; then
    passed=$((passed + 1))
    echo "fuzz: ${names[i]} ok"
  else
    failed=$((failed + 1))
    echo "fuzz: ${names[i]} FAILED"
    tail -40 "build/fuzz/${names[i]}.log"
  fi
done

echo "== package"; if scripts/check-package.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

rm -f "$log"
echo "summary: $passed passed, $failed failed"
((failed == 0))
