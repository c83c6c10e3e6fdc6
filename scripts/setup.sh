#!/usr/bin/env bash
# Installs what building, running and testing Korvane needs on Debian 12.
# Safe to run again: it installs only what is missing and touches apt's
# sources only when ENet 1.3.18 or Quill 13 still has to come in.
set -euo pipefail

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi

# Packages taken from the machine's own release.
base_packages=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  libcli11-dev libbenchmark-dev
  clang libclang-rt-14-dev
  dpkg-dev file
  # korvane-bridge, and its tests' NATS clusters and throwaway CA
  nats-server libnats-dev openssl
)

installed() { # installed PACKAGE -> prints its version, or nothing
  dpkg-query -W -f='${Status} ${Version}\n' "$1" 2>/dev/null |
    awk '$1 == "install" && $3 == "installed" { print $4 }'
}
at_least() { # at_least PACKAGE VERSION
  local v; v=$(installed "$1")
  [ -n "$v" ] && dpkg --compare-versions "$v" ge "$2"
}

missing=()
for p in "${base_packages[@]}"; do
  [ -n "$(installed "$p")" ] || missing+=("$p")
done
need_newer=0
at_least libenet-dev 1.3.18 || need_newer=1
at_least quill-dev 13 || need_newer=1

if [ ${#missing[@]} -eq 0 ] && [ $need_newer -eq 0 ]; then
  exit 0
fi

# The mirror this machine's apt already uses for its main suite: deb822
# .sources files (URIs: lines) or a classic sources.list; commented lines
# never count.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
find_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v cn="$codename" '
      function flush() { if (uri != "" && hit) { print uri; found = 1; exit } uri = ""; hit = 0 }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == cn) hit = 1 }
      END { if (!found) flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v cn="$codename" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == cn) { print $i; exit }
      }' "$f"
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  "${SUDO[@]}" apt-get update
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ $need_newer -eq 1 ]; then
  mirror=$(find_mirror)
  mirror=${mirror%%$'\n'*}
  if [ -z "$mirror" ]; then
    echo "setup: no Debian mirror for '$codename' found in apt's sources" >&2
    exit 1
  fi
  # ENet 1.3.18 comes from Debian 13 (trixie), Quill 13 from unstable (sid).
  # Both suites are pinned at priority 1 so that nothing installed is ever
  # upgraded from them; only the packages named below are taken.
  "${SUDO[@]}" tee /etc/apt/sources.list.d/korvane-newer.sources >/dev/null <<SRC
Types: deb
URIs: $mirror
Suites: trixie sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  "${SUDO[@]}" tee /etc/apt/preferences.d/korvane-newer >/dev/null <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: 1

Package: *
Pin: release n=sid
Pin-Priority: 1
PIN
  "${SUDO[@]}" apt-get update
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    libenet-dev/trixie libenet7/trixie quill-dev/sid
fi
