#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages listed in scripts/deps/*.txt (one per line, # comments).
# Idempotent: does nothing when all are installed.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t packages < <(cat scripts/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: run as root (apt-get install needs it)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The Wayland test sessions run as this user: sway refuses to run as root.
if [[ $(id -u) -eq 0 ]] && ! id vorne-session >/dev/null 2>&1; then
  useradd --system --create-home --home-dir /var/lib/vorne-session --shell /usr/sbin/nologin \
    vorne-session
  echo "setup: made the user vorne-session for the Wayland test sessions"
fi
echo "setup: ${#packages[@]} packages present"
