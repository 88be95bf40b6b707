#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian packages with dpkg-buildpackage, checks them (lintian, the menu
# entries, the AppStream metainfo), installs them with apt, runs the installed programs
# and removes the packages again. Needs root (apt-get install) and the packages of
# scripts/deps/*.txt (scripts/setup.sh). Leaves the packages in build/deb.
#   VORNE_JOBS  parallel build jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/deb
rm -rf "$out"
mkdir -p build

echo "== package: build"
start=$SECONDS
VORNE_JOBS=${VORNE_JOBS:-$(nproc)} packaging/build-deb.sh "$out" >"build/deb-build.log" 2>&1 || {
  tail -60 build/deb-build.log
  exit 1
}
echo "package: built in $((SECONDS - start)) s"
debs=("$out"/vorne-monitor_*.deb "$out"/vorne-monitor-demo_*.deb)
ls "$out"/*-dbgsym_*.deb >/dev/null  # the debug symbols came out as packages of their own

echo "== package: lintian"
# Errors and warnings fail; overrides, if any, carry their reason in debian/*.lintian-overrides.
lintian --fail-on error,warning --tag-display-limit 0 "$out"/vorne-monitor_*.changes

echo "== package: menu entries and metainfo"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$out"/vorne-monitor_*.deb "$unpacked"
desktop-file-validate "$unpacked"/usr/share/applications/vorne-monitor.desktop \
  "$unpacked"/etc/xdg/autostart/vorne-monitor.desktop
# CI has no network: the URLs of the metainfo are not fetched.
appstreamcli validate --no-net "$unpacked"/usr/share/metainfo/*.metainfo.xml

echo "== package: install, run, remove"
export DEBIAN_FRONTEND=noninteractive
if dpkg-query -W -f='${Status}' vorne-monitor 2>/dev/null | grep -q 'install ok installed'; then
  echo "package: vorne-monitor is installed already; not touching this machine's copy" >&2
  exit 1
fi
apt-get install -y -qq --no-install-recommends "${debs[@]/#/./}" >/dev/null
cleanup() {
  apt-get purge -y -qq vorne-monitor vorne-monitor-demo >/dev/null || true
  rm -rf "$unpacked"
}
trap cleanup EXIT
status=0
for program in vorne-monitor vorne-view vorne-detect vorne-demo-editor; do
  line=$("/usr/bin/$program" --version) || status=1
  echo "package: $line"
  [[ $line == "$program "* ]] || status=1
  man -w "$program" >/dev/null || { echo "package: no manual page for $program" >&2; status=1; }
done
dpkg-query -W -f='${Conffiles}\n' vorne-monitor | grep -q /etc/xdg/autostart/vorne-monitor.desktop ||
  { echo "package: the autostart entry is no conffile" >&2; status=1; }
apt-get purge -y -qq vorne-monitor vorne-monitor-demo >/dev/null
trap 'rm -rf "$unpacked"' EXIT
for program in vorne-monitor vorne-demo-editor; do
  if [[ -e /usr/bin/$program ]]; then
    echo "package: /usr/bin/$program left after removal" >&2
    status=1
  fi
done
((status == 0)) && echo "package: ok"
exit "$status"
