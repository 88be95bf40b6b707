# SPDX-License-Identifier: GPL-2.0-or-later
# A non-loopback address for the browser viewer's tests: a veth pair inside the private
# test namespace, both ends here, so host and browser talk over an address that is not
# 127.0.0.1 (browsers treat loopback as a secure context, other addresses not).
# Exports VORNE_TEST_WEB_ADDRESS (the host's end) and VORNE_TEST_WEB_PEER_ADDRESS, and
# XDG_DATA_HOME in the runtime directory: hosts under test keep their certificate and
# token there, never in the user's home.

web_start() {
  export XDG_DATA_HOME="$VORNE_TEST_RUNTIME_DIR/data"
  mkdir -p "$XDG_DATA_HOME"
  if [[ -z "${VORNE_NETNS:-}" ]]; then
    echo "web: not inside the private network namespace; no test address" >&2
    return 0
  fi
  ip link add vorne-web0 type veth peer name vorne-web1
  ip addr add 198.51.100.1/24 dev vorne-web0
  ip addr add 198.51.100.2/24 dev vorne-web1
  ip link set vorne-web0 up
  ip link set vorne-web1 up
  export VORNE_TEST_WEB_ADDRESS=198.51.100.1
  export VORNE_TEST_WEB_PEER_ADDRESS=198.51.100.2
}

web_stop() {
  ip link del vorne-web0 2>/dev/null || true
}
