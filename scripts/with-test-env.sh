#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs a command inside a private network namespace (loopback only, multicast on) with the
# servers that integration tests need. Each scripts/env/NAME.sh defines NAME_start (which
# exports what tests read, such as VORNE_TEST_XVFB_DISPLAY) and NAME_stop. Nothing here
# touches the machine's real interfaces.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${VORNE_IN_TEST_ENV:-}" != 1 ]]; then
  ns="vorne-test-$$"
  ip netns add "$ns"
  trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
  ip -n "$ns" link set lo up
  ip -n "$ns" link set lo multicast on
  rc=0
  VORNE_IN_TEST_ENV=1 VORNE_NETNS="$ns" ip netns exec "$ns" "$0" "$@" || rc=$?
  exit $rc
fi

export VORNE_TEST_RUNTIME_DIR
VORNE_TEST_RUNTIME_DIR=$(mktemp -d /tmp/vorne-test-env.XXXXXX)
started=()
stop_all() {
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do "${started[i]}_stop" || true; done
  rm -rf "$VORNE_TEST_RUNTIME_DIR"
}
trap stop_all EXIT
for f in scripts/env/*.sh; do
  [[ -e $f ]] || continue
  name=$(basename "$f" .sh)
  # shellcheck source=/dev/null
  source "$f"
  "${name}_start"
  started+=("$name")
done
rc=0
"$@" || rc=$?
exit $rc
