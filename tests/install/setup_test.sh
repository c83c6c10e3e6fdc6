#!/usr/bin/env bash
# Checks scripts/setup.sh against a fake root (its /etc/apt and
# /etc/os-release) with apt-get, apt-cache and dpkg-query stubbed on PATH,
# and sudo and id too where a case runs as a user: the real apt is never run
# and the machine's apt is never read or written.
#
#   setup_test.sh SETUP_SCRIPT
#
# Every case runs the script under `timeout`; all failures are reported,
# then the status is 1 if there was any.
set -euo pipefail

setup=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
case_name=
fail() {
  echo "FAIL [$case_name]: $*" >&2
  failures=$((failures + 1))
}

# ---------------------------------------------------------------- stubs
# They read what a case decides from STUB_* variables and log every call to
# STUB_LOG, "(sudo)" marking a call made through the sudo stub.
bin=$work/bin
user_bin=$work/user-bin
mkdir -p "$bin" "$user_bin"

# STUB_STATUS holds "PACKAGE VERSION" lines, a later line overriding an
# earlier one; VERSION "-" means not installed, and a "* VERSION" line gives
# every package not named a version.
cat >"$bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
# As `dpkg-query -W -f='${Package} ${Status} ${Version}\n' PACKAGE...` answers.
packages=()
for arg; do
  case $arg in -*) ;; *) packages+=("$arg") ;; esac
done
awk -v wanted="${packages[*]}" '
  $1 == "*" { fallback = $2; next }
  { named[$1] = $2 }
  END {
    status = 0
    n = split(wanted, list, " ")
    for (i = 1; i <= n; i++) {
      p = list[i]
      v = (p in named) ? named[p] : fallback
      if (v == "" || v == "-") { print "dpkg-query: no packages found matching " p > "/dev/stderr"; status = 1 }
      else print p " install ok installed " v
    }
    exit status
  }' "$STUB_STATUS"
EOF

# STUB_FAIL names the apt-get command that fails (update, install or
# nothing). Each call saves the pins in effect at that moment to
# STUB_SEEN_PINS; a successful install marks its packages installed.
cat >"$bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get${SUDO_STUB:+ (sudo)} $*" >>"$STUB_LOG"
pins=$STUB_APT_DIR/preferences.d/korvane-newer
if [ -e "$pins" ]; then cp "$pins" "$STUB_SEEN_PINS"; else rm -f "$STUB_SEEN_PINS"; fi
if [ "$1" = "${STUB_FAIL:-}" ]; then
  echo "E: stubbed $1 failure" >&2
  exit 100
fi
if [ "$1" = install ]; then
  shift
  for arg; do
    case $arg in
      -*) ;;
      *=*) echo "${arg%%=*} ${arg#*=}" ;;
      */*) echo "${arg%%/*} 1.3.18+ds-1+b1" ;;
      *) echo "$arg 1.0-1" ;;
    esac
  done >>"$STUB_STATUS"
fi
EOF

# STUB_MADISON is what `apt-cache madison quill-dev` prints.
cat >"$bin/apt-cache" <<'EOF'
#!/usr/bin/env bash
echo "apt-cache $*" >>"$STUB_LOG"
if [ "$*" != "madison quill-dev" ]; then
  echo "apt-cache stub: unexpected call: $*" >&2
  exit 1
fi
printf '%s' "$STUB_MADISON"
EOF

cat >"$user_bin/id" <<'EOF'
#!/usr/bin/env bash
if [ "$*" = -u ]; then echo 1000; else exec /usr/bin/id "$@"; fi
EOF
cat >"$user_bin/sudo" <<'EOF'
#!/usr/bin/env bash
echo "sudo $*" >>"$STUB_LOG"
SUDO_STUB=1 exec "$@"
EOF
chmod +x "$bin"/* "$user_bin"/*

# ---------------------------------------------------------------- data
mirror=http://mirror.example/debian

madison_line() { printf ' quill-dev | %s | %s %s/main amd64 Packages\n' "$1" "$mirror" "$2"; }
declare -A madison=(
  [sid13]=$(madison_line 13.2.0-1 sid)
  [sid14]=$(madison_line 14.0.0-1 sid)
  # sid has moved on, while a second sid source (a snapshot mirror, say)
  # still offers the 13 series; trixie's 13.0 is not sid's.
  [moved_on]=$(madison_line 14.0.0-1 sid; madison_line 13.2.0-1 sid; madison_line 13.1.0-1 sid; madison_line 13.3.0-1 trixie)
)

declare -A os_releases=(
  [debian12]='PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION_CODENAME=bookworm
ID=debian'
  [debian13]='PRETTY_NAME="Debian GNU/Linux 13 (trixie)"
VERSION_ID="13"
VERSION_CODENAME=trixie
ID=debian'
  [sid]='PRETTY_NAME="Debian GNU/Linux trixie/sid"
VERSION_CODENAME=trixie
ID=debian'
  [ubuntu]='PRETTY_NAME="Ubuntu 22.04.4 LTS"
VERSION_ID="22.04"
ID=ubuntu
ID_LIKE=debian'
)

# Installed packages as "PACKAGE=VERSION" words ("PACKAGE=-" for absent);
# "all" installs every package at 1.0-1, with ENet 1.3.18 and Quill 13.
installed_sets() {
  case $1 in
    none) ;;
    all*)
      echo "* 1.0-1"
      echo "libenet-dev 1.3.18+ds-1+b1"
      echo "libenet7 1.3.18+ds-1+b1"
      echo "quill-dev 13.1.0-1"
      local word
      for word in ${1#all}; do echo "${word%%=*} ${word#*=}"; done
      ;;
  esac
}

# The sources and pins an earlier version of this script wrote: the same
# suites, everything at priority 1.
earlier_sources="Types: deb
URIs: $mirror
Suites: trixie sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
earlier_pins="Package: *
Pin: release n=trixie
Pin-Priority: 1

Package: *
Pin: release n=sid
Pin-Priority: 1"

# ---------------------------------------------------------------- fixture
root=
# make_root OS PRIOR: a fresh fake root. PRIOR "earlier" adds the files of
# an earlier run, dated in the past so that a rewrite shows.
make_root() {
  root=$(mktemp -d "$work/root.XXXX")
  mkdir -p "$root/etc/apt/sources.list.d" "$root/etc/apt/preferences.d"
  cat >"$root/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  printf 'Package: nodejs\nPin: origin deb.nodesource.com\nPin-Priority: 600\n' >"$root/etc/apt/preferences.d/nodejs"
  if [ "$2" = earlier ]; then
    printf '%s\n' "$earlier_sources" >"$root/etc/apt/sources.list.d/korvane-newer.sources"
    printf '%s\n' "$earlier_pins" >"$root/etc/apt/preferences.d/korvane-newer"
    touch -d '2024-03-01 12:00:00' "$root/etc/apt/sources.list.d/korvane-newer.sources" \
      "$root/etc/apt/preferences.d/korvane-newer"
  fi
  if [ "$1" != missing ]; then printf '%s\n' "${os_releases[$1]}" >"$root/etc/os-release"; fi
  : >"$root/log"
}

# Every file under /etc/apt with its mode, owner, time and content.
snapshot() {
  (cd "$root/etc/apt" && find . -type f -printf '%p %M %u %T@\n' | sort && find . -type f -exec sha256sum {} + | sort)
}

# run_setup AS: runs the script as root or as a user (through the sudo
# stub) on the fake root; sets status, out and err.
run_setup() {
  local path=$bin:$PATH
  [ "$1" = root ] || path=$user_bin:$path
  status=0
  env PATH="$path" \
    KORVANE_SETUP_APT_DIR="$root/etc/apt" KORVANE_SETUP_OS_RELEASE="$root/etc/os-release" \
    STUB_LOG="$root/log" STUB_STATUS="$root/status" STUB_APT_DIR="$root/etc/apt" \
    STUB_SEEN_PINS="$root/seen-pins" STUB_FAIL="${stub_fail:-}" STUB_MADISON="${stub_madison:-}" \
    timeout 60 bash "$setup" >"$root/out" 2>"$root/err" || status=$?
  out=$(cat "$root/out")
  err=$(cat "$root/err")
}

# The pins of a file as "PACKAGE|PIN|PRIORITY" lines, in order.
pin_records() {
  awk '
    /^Package:/ { sub(/^Package:[[:space:]]*/, ""); package = $0 }
    /^Pin:/ { sub(/^Pin:[[:space:]]*/, ""); pin = $0 }
    /^Pin-Priority:/ { print package "|" pin "|" $2 }' "$1"
}
# ENet follows trixie (a priority above an installed version's 100); Quill
# 13.x may come from anywhere apt has it, no other Quill at all (the first
# record matching a version decides, so the order matters); everything
# else in trixie and sid is never taken by itself.
expected_pins="libenet7 libenet-dev|release n=trixie|500
quill-dev|version 13.*|500
quill-dev|version *|-1
*|release n=trixie|1
*|release n=sid|1"

# ------------------------------------------------- a failure takes back what it wrote
# name | prior files | installed | failing apt-get command (none if empty) | quill-dev in apt-cache | last line on stderr
failure_cases=(
  "update fails on a fresh machine|none|none|update|sid13|setup: apt-get update failed; apt's sources and pins are as they were"
  "install fails on a fresh machine|none|none|install|sid13|setup: apt-get install failed; apt's sources and pins are as they were"
  "update fails over an earlier run's files|earlier|none|update|sid13|setup: apt-get update failed; apt's sources and pins are as they were"
  "install fails over an earlier run's files|earlier|none|install|sid13|setup: apt-get install failed; apt's sources and pins are as they were"
  "install fails after the pins were refreshed|earlier|all nats-server=-|install|sid13|setup: apt-get install failed; apt's sources and pins are as they were"
  "no Quill 13 left in sid|none|none||sid14|setup: Debian unstable (sid) offers no quill-dev 13.x; Korvane is written for Quill 13, and moving to another major is a decision (cmake/quill.cmake and this script's pins); apt's sources and pins are as they were"
)
for row in "${failure_cases[@]}"; do
  IFS='|' read -r case_name prior installed stub_fail madison_key expected <<<"$row"
  stub_madison=${madison[$madison_key]}
  make_root debian12 "$prior"
  installed_sets "$installed" >"$root/status"
  before=$(snapshot)
  run_setup root
  [ "$status" -ne 0 ] || fail "status 0"
  [ "$(tail -n 1 <<<"$err")" = "$expected" ] || fail "last line on stderr: $(tail -n 1 <<<"$err")"
  # The new pins were in place when apt ran (so there was something to
  # take back), and apt's files are exactly as before now.
  grep -qxF 'Pin: version 13.*' "$root/seen-pins" 2>/dev/null || fail "the new pins were not in place when apt ran"
  [ "$(snapshot)" = "$before" ] || fail "apt's files changed: $(diff <(echo "$before") <(snapshot) || true)"
  if [ -z "$stub_fail" ] && grep -q '^apt-get.* install' "$root/log"; then fail "installed without a Quill 13: $(cat "$root/log")"; fi
done

# ------------------------------------------------- anything but Debian 12 is refused
# name | os-release | how the message names the system
refusal_cases=(
  "Debian 13|debian13|Debian GNU/Linux 13 (trixie)"
  "Debian unstable|sid|Debian GNU/Linux trixie/sid"
  "Ubuntu|ubuntu|Ubuntu 22.04.4 LTS"
  "no os-release|missing|unknown (no @ROOT@/etc/os-release)"
)
stub_fail=
stub_madison=${madison[sid13]}
for row in "${refusal_cases[@]}"; do
  IFS='|' read -r case_name os system <<<"$row"
  make_root "$os" none
  installed_sets none >"$root/status"
  before=$(snapshot)
  run_setup root
  system=${system//@ROOT@/$root}
  [ "$status" -eq 1 ] || fail "status $status"
  [ "$err" = "setup: Korvane's set-up is for Debian 12 (bookworm) only, this system is $system: nothing changed" ] ||
    fail "stderr: $err"
  [ ! -s "$root/log" ] || fail "apt was called: $(cat "$root/log")"
  [ "$(snapshot)" = "$before" ] || fail "apt's files changed"
done

# ------------------------------------------------- success, then a second run that does nothing
# name | as | prior files | installed | quill-dev in apt-cache | packages installed ("" for no apt-get at all) | apt's files: written, refreshed (pins only) or untouched
success_cases=(
  "fresh machine as root|root|none|none|sid13|@BASE@ libenet-dev/trixie libenet7/trixie quill-dev=13.2.0-1|written"
  "fresh machine through sudo|user|none|none|sid13|@BASE@ libenet-dev/trixie libenet7/trixie quill-dev=13.2.0-1|written"
  "sid moved on to Quill 14, Quill 12 installed|root|none|all quill-dev=12.5.0-1|moved_on|quill-dev=13.2.0-1|written"
  "Quill 14 installed|root|none|all quill-dev=14.0.0-1|sid13|--allow-downgrades quill-dev=13.2.0-1|written"
  "ENet too old|root|none|all libenet-dev=1.3.17+ds-2|sid13|libenet-dev/trixie libenet7/trixie|written"
  "a base package missing, no newer suites needed|root|none|all nats-server=-|sid13|nats-server|untouched"
  "everything there, an earlier run's pins|user|earlier|all|sid13||refreshed"
  "everything there|root|none|all|sid13||untouched"
)
# Packages the set-up must install on a fresh machine besides the toolchain.
required_base="pybind11-dev python3 python3-dev python3-pytest nats-server libnats-dev libsystemd-dev libsqlite3-dev sqlite3 pandoc help2man lintian openssl
  python3-aiohttp python3-prometheus-client node-uplot chromium chromium-driver python3-selenium"
stub_fail=
for row in "${success_cases[@]}"; do
  IFS='|' read -r case_name as prior installed madison_key expected_install files <<<"$row"
  stub_madison=${madison[$madison_key]}
  make_root debian12 "$prior"
  installed_sets "$installed" >"$root/status"
  before=$(snapshot)
  run_setup "$as"
  [ "$status" -eq 0 ] || { fail "status $status: $err"; continue; }

  # What apt-get installed: the packages expected, with any missing base
  # package standing in for @BASE@.
  installs=$(sed -n 's/^apt-get\( (sudo)\)\{0,1\} install -y --no-install-recommends //p' "$root/log")
  if [ -z "$expected_install" ]; then
    if grep -q '^apt-get' "$root/log"; then fail "apt-get ran: $(cat "$root/log")"; fi
  elif [[ $expected_install == *@BASE@* ]]; then
    newer=${expected_install#@BASE@ }
    [[ " $installs" == *" $newer" ]] || fail "installed '$installs', expected it to end with '$newer'"
    for p in $required_base; do
      [[ " $installs " == *" $p "* ]] || fail "$p not installed: $installs"
    done
  else
    [ "$installs" = "$expected_install" ] || fail "installed '$installs', expected '$expected_install'"
  fi
  updates=$(grep -c '^apt-get\( (sudo)\)\{0,1\} update$' "$root/log" || true)
  if [ -n "$installs" ] && [ "$updates" -ne 1 ]; then fail "$updates apt-get updates before installing: $(cat "$root/log")"; fi

  sources=$root/etc/apt/sources.list.d/korvane-newer.sources
  pins=$root/etc/apt/preferences.d/korvane-newer
  case $files in
    written | refreshed)
      [ "$(pin_records "$pins")" = "$expected_pins" ] || fail "pins: $(pin_records "$pins")"
      [ "$(stat -c %a "$pins")" = 644 ] || fail "pins file mode $(stat -c %a "$pins")"
      ;;
  esac
  case $files in
    written)
      grep -qx "URIs: $mirror" "$sources" || fail "sources do not name the machine's mirror: $(cat "$sources")"
      grep -qx "Suites: trixie sid" "$sources" || fail "sources suites: $(cat "$sources")"
      grep -qxF 'Pin: version 13.*' "$root/seen-pins" 2>/dev/null || fail "the pins were not in place when apt ran"
      ;;
    refreshed)
      [ "$(cat "$sources")" = "$earlier_sources" ] || fail "sources changed: $(cat "$sources")"
      [ "$err" = "setup: updated the pins in $pins" ] || fail "stderr: $err"
      ;;
    untouched)
      [ "$(snapshot)" = "$before" ] || fail "apt's files changed: $(diff <(echo "$before") <(snapshot) || true)"
      [ -z "$err" ] || fail "stderr: $err"
      ;;
  esac
  if [ "$as" = user ]; then
    # Everything that needs root went through sudo.
    if grep '^apt-get' "$root/log" | grep -qv '^apt-get (sudo)'; then fail "apt-get without sudo: $(cat "$root/log")"; fi
    if [ "$files" != untouched ] && ! grep -q "^sudo tee $pins\$" "$root/log"; then
      fail "the pins were not written through sudo: $(cat "$root/log")"
    fi
  fi

  # A second run finds everything there: no output, no apt, no change.
  case_name="$case_name, second run"
  : >"$root/log"
  before=$(snapshot)
  run_setup "$as"
  [ "$status" -eq 0 ] || fail "status $status"
  [ -z "$out$err" ] || fail "output: $out$err"
  [ ! -s "$root/log" ] || fail "calls: $(cat "$root/log")"
  [ "$(snapshot)" = "$before" ] || fail "apt's files changed"
done

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all set-up cases passed"
