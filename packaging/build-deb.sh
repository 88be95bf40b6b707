#!/usr/bin/env bash
# Builds the Debian package from the project's install rules:
#   packaging/build-deb.sh [BUILD_DIR]      (default build/package; -j4)
# The package lands in BUILD_DIR as vorne-monitor_VERSION_ARCH.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/package}
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DVORNE_BENCH=OFF
cmake --build "$build" -j4
(cd "$build" && cpack -G DEB)
ls "$build"/*.deb
