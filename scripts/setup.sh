#!/usr/bin/env bash
# Installs what building, running and testing Korvane needs on Debian 12
# (bookworm), and on nothing else: any other system is refused before apt
# is touched. Safe to run again: with everything there it does nothing and
# says nothing. It adds apt sources and pins only when ENet 1.3.18 or
# Quill 13 still has to come in (and refreshes its pins when an earlier
# version of this script wrote other ones); when a later step fails, it
# takes back what it wrote, so apt is left exactly as it was.
#
# Runs as root, or as a user who may sudo.
#
# KORVANE_SETUP_APT_DIR and KORVANE_SETUP_OS_RELEASE stand in for /etc/apt
# and /etc/os-release; they exist only so that tests can run the script
# against a fake root with a stubbed apt.
set -euo pipefail

apt_dir=${KORVANE_SETUP_APT_DIR:-/etc/apt}
os_release=${KORVANE_SETUP_OS_RELEASE:-/etc/os-release}
sources_file=$apt_dir/sources.list.d/korvane-newer.sources
pins_file=$apt_dir/preferences.d/korvane-newer

# The Quill major the logging code is written against; cmake/quill.cmake
# accepts the same one. Moving to another major is a decision made in both
# places, never something a fresh machine picks up from unstable.
quill_major=13

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi

# Packages taken from Debian 12 itself. The Python parts use Debian's own
# /usr/bin/python3 (whatever python3 comes first on PATH), so its
# development files and pytest are Debian's packages too.
base_packages=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  libcli11-dev libbenchmark-dev
  clang libclang-rt-14-dev
  dpkg-dev file
  # the Python module and its tests
  python3 python3-dev python3-pytest pybind11-dev
  # korvane-bridge (libsystemd for its readiness and watchdog), and its
  # tests' NATS clusters and throwaway CA
  nats-server libnats-dev openssl libsystemd-dev
  # korvane record and korvane play keep recordings in SQLite
  libsqlite3-dev sqlite3
  # the manual pages, made at build time
  pandoc help2man
  # the Debian packages' checks
  lintian
  # korvane-console: its web server, its metrics and its charts; its
  # browser tests' Chromium, driven by Selenium
  python3-aiohttp python3-prometheus-client node-uplot
  chromium chromium-driver python3-selenium
)

# ENet 1.3.18 comes from Debian 13 (trixie), Quill from unstable (sid).
# ENet's two packages follow trixie's updates like any package of the
# machine's own release (priority 500, above the installed version's 100);
# Quill follows sid only within its major, and no other major can be
# installed at all (a negative priority). Everything else in trixie and
# sid stays at priority 1: never taken unless asked for by name, never an
# upgrade. The first record naming a package and matching a version
# decides, so quill-dev's two records must stay in this order.
pins="Explanation: ENet 1.3.18 for Korvane, following Debian 13's updates
Package: libenet7 libenet-dev
Pin: release n=trixie
Pin-Priority: 500

Explanation: Quill ${quill_major}.x, the major Korvane is written for, from unstable
Package: quill-dev
Pin: version ${quill_major}.*
Pin-Priority: 500

Explanation: any other Quill major only by a decision (a change to Korvane)
Package: quill-dev
Pin: version *
Pin-Priority: -1

Explanation: nothing else from Debian 13 or unstable
Package: *
Pin: release n=trixie
Pin-Priority: 1

Package: *
Pin: release n=sid
Pin-Priority: 1"

# installed_versions PACKAGE... -> "PACKAGE VERSION" for each one installed.
# One dpkg-query for them all: the list is long, and each process counts on
# a busy machine.
installed_versions() {
  { dpkg-query -W -f='${Package} ${Status} ${Version}\n' "$@" 2>/dev/null || true; } |
    awk '$2 == "install" && $4 == "installed" { print $1, $5 }'
}
installed() { # installed PACKAGE -> prints its installed version, or nothing
  installed_versions "$1" | awk '{ print $2 }'
}
at_least() { # at_least PACKAGE VERSION
  local v
  v=$(installed "$1")
  [ -n "$v" ] && dpkg --compare-versions "$v" ge "$2"
}
quill_installed() {
  local v
  v=$(installed quill-dev)
  [[ $v == "$quill_major".* ]]
}
pins_stale() { # the pins of an earlier run differ from today's
  [ -e "$pins_file" ] && ! cmp -s "$pins_file" <(printf '%s\n' "$pins")
}

missing=()
present=" $(installed_versions "${base_packages[@]}" | awk '{ print $1 }' | tr '\n' ' ')"
for p in "${base_packages[@]}"; do
  [[ $present == *" $p "* ]] || missing+=("$p")
done
need_enet=0
need_quill=0
at_least libenet-dev 1.3.18 || need_enet=1
quill_installed || need_quill=1
refresh_pins=0
pins_stale && refresh_pins=1

if [ ${#missing[@]} -eq 0 ] && [ $need_enet -eq 0 ] && [ $need_quill -eq 0 ] && [ $refresh_pins -eq 0 ]; then
  exit 0
fi

# A key of os-release, without the quotes around its value; the file is
# read, never sourced.
os_field() { sed -n "s/^$1=//p" "$os_release" | tr -d "\"'" | head -n 1; }
if [ -r "$os_release" ]; then
  os_id=$(os_field ID)
  os_version=$(os_field VERSION_ID)
  os_name=$(os_field PRETTY_NAME)
else
  os_id=''
  os_version=''
  os_name="unknown (no $os_release)"
fi
if [ "$os_id" != debian ] || [ "$os_version" != 12 ]; then
  echo "setup: Korvane's set-up is for Debian 12 (bookworm) only, this system is ${os_name:-$os_id $os_version}: nothing changed" >&2
  exit 1
fi
codename=bookworm

# From here on, a failure ends the script with one line naming the step
# (`step`, or `reason` for a failure the script finds itself) and, when
# this run changed apt's files, puts them back first.
step=
reason=
backup_dir=
committed=0
on_exit() {
  local status=$? note=
  trap - EXIT
  if [ -n "$backup_dir" ] && [ $committed -eq 0 ]; then
    if restore_apt_files; then
      note="; apt's sources and pins are as they were"
    else
      note="; could not restore $sources_file and $pins_file as they were, check them by hand"
    fi
  fi
  [ -z "$backup_dir" ] || rm -rf "$backup_dir"
  if [ $status -ne 0 ] && [ -n "${reason:-$step}" ]; then
    echo "setup: ${reason:-$step failed}$note" >&2
  fi
  exit $status
}
trap on_exit EXIT
trap 'reason="interrupted during ${step:-the set-up}"; exit 130' INT
trap 'reason="stopped during ${step:-the set-up}"; exit 143' TERM

# Keeps apt's files as they are now (content, owner, mode and times), or
# notes that they are absent.
save_apt_files() {
  [ -z "$backup_dir" ] || return 0
  step="saving apt's files"
  backup_dir=$(mktemp -d)
  local f
  for f in "$sources_file" "$pins_file"; do
    if [ -e "$f" ]; then "${SUDO[@]}" cp -a "$f" "$backup_dir/$(basename "$f")"; fi
  done
}
restore_apt_files() {
  local f saved failed=0
  for f in "$sources_file" "$pins_file"; do
    saved=$backup_dir/$(basename "$f")
    if [ -e "$saved" ]; then
      "${SUDO[@]}" cp -a "$saved" "$f" || failed=1
    else
      "${SUDO[@]}" rm -f "$f" || failed=1
    fi
  done
  return $failed
}
write_file() { # write_file PATH TEXT
  step="writing $1"
  printf '%s\n' "$2" | "${SUDO[@]}" tee "$1" >/dev/null
}

# The mirror this machine's apt already uses for its main suite: deb822
# .sources files (URIs: lines) or a classic sources.list; commented lines
# never count.
find_mirror() {
  local f
  for f in "$apt_dir"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v cn="$codename" '
      function flush() { if (uri != "" && hit) { print uri; found = 1; exit } uri = ""; hit = 0 }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == cn) hit = 1 }
      END { if (!found) flush() }' "$f"
  done
  for f in "$apt_dir"/sources.list "$apt_dir"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v cn="$codename" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == cn) { print $i; exit }
      }' "$f"
  done
}

# The newest quill-dev of the pinned major that sid offers, or nothing;
# a newer major there is passed over.
quill_version_from_sid() {
  local v best=
  while read -r v; do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done < <(apt-cache madison quill-dev | awk -F'|' -v major="$quill_major" '
    { v = $2; gsub(/[[:space:]]/, "", v) }
    index(v, major ".") == 1 && $3 ~ /[[:space:]]sid\// { print v }')
  echo "$best"
}

if [ $need_enet -eq 1 ] || [ $need_quill -eq 1 ]; then
  mirror=$(find_mirror)
  mirror=${mirror%%$'\n'*}
  if [ -z "$mirror" ]; then
    echo "setup: no Debian mirror for '$codename' found in apt's sources under $apt_dir: nothing changed" >&2
    exit 1
  fi
  save_apt_files
  write_file "$sources_file" "Types: deb
URIs: $mirror
Suites: trixie sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
  write_file "$pins_file" "$pins"
elif [ $refresh_pins -eq 1 ]; then
  # Pins need no `apt-get update`: apt reads them afresh every time.
  save_apt_files
  write_file "$pins_file" "$pins"
  echo "setup: updated the pins in $pins_file" >&2
fi

options=(-y --no-install-recommends)
packages=("${missing[@]}")
[ $need_enet -eq 0 ] || packages+=(libenet-dev/trixie libenet7/trixie)
if [ ${#packages[@]} -gt 0 ] || [ $need_quill -eq 1 ]; then
  step="apt-get update"
  "${SUDO[@]}" apt-get update || exit 1
  if [ $need_quill -eq 1 ]; then
    step="looking for quill-dev $quill_major.x in sid"
    quill_version=$(quill_version_from_sid)
    if [ -z "$quill_version" ]; then
      reason="Debian unstable (sid) offers no quill-dev $quill_major.x; Korvane is written for Quill $quill_major, and moving to another major is a decision (cmake/quill.cmake and this script's pins)"
      exit 1
    fi
    packages+=("quill-dev=$quill_version")
    # A newer major installed is replaced too: the build accepts only this one.
    installed_quill=$(installed quill-dev)
    if [ -n "$installed_quill" ] && dpkg --compare-versions "$installed_quill" gt "$quill_version"; then
      options+=(--allow-downgrades)
    fi
  fi
  step="apt-get install"
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install "${options[@]}" "${packages[@]}" || exit 1
fi
committed=1
