#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian packages the Debian way (debian/, dpkg-buildpackage):
#   packaging/build-deb.sh [OUTPUT_DIR]      (default build/deb; VORNE_JOBS jobs, default 4)
# The .deb files (vorne-monitor, vorne-monitor-demo and their -dbgsym) land in OUTPUT_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/deb}
mkdir -p "$out"
# dpkg-buildpackage writes its results next to the source tree; build from a copy so that
# they go nowhere else and the tree stays as it was.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/vorne-monitor"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$work/vorne-monitor"
(cd "$work/vorne-monitor" && dpkg-buildpackage -us -uc -b -j"${VORNE_JOBS:-4}")
cp "$work"/*.deb "$work"/*.ddeb "$work"/*.changes "$work"/*.buildinfo "$out"/ 2>/dev/null || true
ls "$out"/*.deb
