#!/usr/bin/env bash
# Checks what `cmake --install` and the Debian packages deliver.
#
#   install_test.sh package BUILD_DIR VERSION  the six .debs: names, files, Depends, units, versions, manual pages, lintian
#   install_test.sh unit BUILD_DIR             systemd accepts the installed units (77: skipped)
#   install_test.sh run BUILD_DIR              the installed server, tool and console work together
#   install_test.sh exports BUILD_DIR          the installed shared library: soname, exported symbols
#   install_test.sh sdk BUILD_DIR              examples/ built against the installed tree, with
#                                              find_package and with pkg-config, run against the server
#
# CMAKE, CPACK and CXX name the tools to use (default: from PATH);
# CONSUMER_FLAGS are compiler and linker flags that programs built against
# the installed library need (a sanitized build's). Every wait is bounded;
# all traffic stays on 127.0.0.1.
set -euo pipefail

mode=$1
build=$(cd "$2" && pwd)
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}
cxx=${CXX:-c++}
read -r -a consumer_flags <<<"${CONSUMER_FLAGS:-}"

work=$(mktemp -d)
server_pid=
console_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -KILL "$server_pid" 2>/dev/null || true; fi
  if [ -n "$console_pid" ]; then kill -KILL "$console_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# step TEXT: says what comes next and when, so that a run ended from
# outside (a timeout) shows where it was.
step() { echo "[${SECONDS} s] $*"; }

# install_tree PREFIX: installs the build tree there, quietly unless it fails.
install_tree() {
  step "cmake --install into $1"
  "$cmake" --install "$build" --prefix "$1" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install failed"; }
}

# wait_for SECONDS COMMAND...: runs COMMAND until it succeeds; false when
# the time is up first.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

server_started() { grep -q 'Server started on port' "$work/server.out"; }
server_gone() { ! kill -0 "$server_pid" 2>/dev/null; }
server_started_or_gone() { server_started || server_gone; }

# start_server PROGRAM: runs the server on a free loopback port, which it
# leaves in $port; one taken meanwhile ends the server at once, so a few
# ports are tried.
start_server() {
  local _
  step "starting $1"
  for _ in 1 2 3 4 5; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    KORVANE_PORT=$port "$1" >"$work/server.out" 2>"$work/server.err" &
    server_pid=$!
    wait_for 20 server_started_or_gone || true
    if server_started; then return; fi
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" || true
    server_pid=
  done
  cat "$work/server.err"
  fail "the installed server did not start"
}

stop_server() {
  kill -INT "$server_pid"
  wait_for 20 server_gone || fail "the server still runs 20 s after SIGINT"
  wait "$server_pid" || true
  server_pid=
}

# A CMake variable of the build tree.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
source=$(cache_value korvane_SOURCE_DIR)

# The listing of a package: mode and path, and the target of a link.
package_files() {
  dpkg-deb -c "$1" | awk '{ line = $1 " " $6; if ($7 == "->") line = line " -> " $8; print line }' | sort -k2
}

# expect_files DEB ENTRY...: the package holds exactly these files, links
# and the directories above them, nothing else.
expect_files() {
  local deb=$1 entry dir
  shift
  {
    for entry in "$@"; do
      echo "$entry"
      dir=${entry#* }
      dir=${dir%% -> *}
      while dir=$(dirname "$dir") && [ "$dir" != . ]; do echo "drwxr-xr-x $dir/"; done
    done
  } | sort -u -k2 >"$work/expected"
  package_files "$deb" >"$work/actual"
  diff -u "$work/expected" "$work/actual" || fail "$(basename "$deb") holds other files than expected"
}

check_package() {
  local version=$1 arch libdir config
  arch=$(dpkg --print-architecture)
  libdir=usr/$(cache_value CMAKE_INSTALL_LIBDIR)
  config=$(cache_value CMAKE_BUILD_TYPE | tr '[:upper:]' '[:lower:]')
  step "cpack: building the packages"
  (cd "$work" && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  local server=$work/out/korvane_${version}_${arch}.deb
  local library=$work/out/libkorvane-client1_${version}_${arch}.deb
  local dev=$work/out/libkorvane-client-dev_${version}_${arch}.deb
  local python=$work/out/python3-korvane_${version}_${arch}.deb
  local bridge=$work/out/korvane-bridge_${version}_${arch}.deb
  local console=$work/out/korvane-console_${version}_all.deb
  local deb
  for deb in "$server" "$library" "$dev" "$python" "$bridge" "$console"; do
    [ -f "$deb" ] || fail "no $(basename "$deb"); cpack wrote: $(ls "$work/out")"
  done
  # Every install rule names its component: nothing lands in a package of
  # leftovers.
  local leftovers=("$work/out"/*[Uu]nspecified*.deb)
  [ ! -e "${leftovers[0]}" ] || fail "cpack wrote a package of unnamed files: $(ls "$work/out")"

  # Programs executable, everything else not; each package its own
  # copyright file and changelog.
  expect_files "$server" \
    "-rwxr-xr-x ./usr/bin/korvane" \
    "-rwxr-xr-x ./usr/bin/korvane-server" \
    "-rw-r--r-- ./usr/lib/systemd/system/korvane.service" \
    "-rw-r--r-- ./usr/share/doc/korvane/changelog.gz" \
    "-rw-r--r-- ./usr/share/doc/korvane/copyright" \
    "-rw-r--r-- ./usr/share/doc/korvane/operating.md" \
    "-rw-r--r-- ./usr/share/doc/korvane/tool.md" \
    "-rw-r--r-- ./usr/share/man/man1/korvane-server.1.gz" \
    "-rw-r--r-- ./usr/share/man/man1/korvane.1.gz"
  expect_files "$library" \
    "lrwxrwxrwx ./$libdir/libkorvane-client.so.1 -> libkorvane-client.so.$version" \
    "-rw-r--r-- ./$libdir/libkorvane-client.so.$version" \
    "-rw-r--r-- ./usr/share/doc/libkorvane-client1/changelog.gz" \
    "-rw-r--r-- ./usr/share/doc/libkorvane-client1/copyright"
  expect_files "$dev" \
    "-rw-r--r-- ./usr/include/korvane/client.h" \
    "-rw-r--r-- ./usr/include/korvane/export.h" \
    "-rw-r--r-- ./usr/include/korvane/version.h" \
    "-rw-r--r-- ./$libdir/cmake/korvane/korvane-config-version.cmake" \
    "-rw-r--r-- ./$libdir/cmake/korvane/korvane-config.cmake" \
    "-rw-r--r-- ./$libdir/cmake/korvane/korvane-targets-${config:-noconfig}.cmake" \
    "-rw-r--r-- ./$libdir/cmake/korvane/korvane-targets.cmake" \
    "-rw-r--r-- ./$libdir/libkorvane-client.a" \
    "lrwxrwxrwx ./$libdir/libkorvane-client.so -> libkorvane-client.so.1" \
    "-rw-r--r-- ./$libdir/pkgconfig/korvane-client.pc" \
    "-rw-r--r-- ./usr/share/doc/libkorvane-client-dev/changelog.gz" \
    "-rw-r--r-- ./usr/share/doc/libkorvane-client-dev/copyright" \
    "-rw-r--r-- ./usr/share/doc/libkorvane-client-dev/cpp.md" \
    "-rw-r--r-- ./usr/share/doc/libkorvane-client-dev/protocol.md"
  local module
  module=$(cd "$build/python/korvane" && ls _korvane.cpython-*.so)
  expect_files "$python" \
    "-rw-r--r-- ./usr/lib/python3/dist-packages/korvane/__init__.py" \
    "-rw-r--r-- ./usr/lib/python3/dist-packages/korvane/__init__.pyi" \
    "-rw-r--r-- ./usr/lib/python3/dist-packages/korvane/$module" \
    "-rw-r--r-- ./usr/lib/python3/dist-packages/korvane/aio.py" \
    "-rw-r--r-- ./usr/lib/python3/dist-packages/korvane/aio.pyi" \
    "-rw-r--r-- ./usr/lib/python3/dist-packages/korvane/py.typed" \
    "-rw-r--r-- ./usr/share/doc/python3-korvane/changelog.gz" \
    "-rw-r--r-- ./usr/share/doc/python3-korvane/copyright" \
    "-rw-r--r-- ./usr/share/doc/python3-korvane/python.md"
  expect_files "$bridge" \
    "-rwxr-xr-x ./usr/bin/korvane-bridge" \
    "-rw-r--r-- ./usr/lib/systemd/system/korvane-bridge.service" \
    "-rw-r--r-- ./usr/share/doc/korvane-bridge/bridge.env.example" \
    "-rw-r--r-- ./usr/share/doc/korvane-bridge/bridge.md" \
    "-rw-r--r-- ./usr/share/doc/korvane-bridge/changelog.gz" \
    "-rw-r--r-- ./usr/share/doc/korvane-bridge/copyright" \
    "-rw-r--r-- ./usr/share/man/man1/korvane-bridge.1.gz"
  local console_dir=./usr/lib/python3/dist-packages/korvane_console console_files=() file
  for file in __init__ __main__ events feeds follower log_parser main metrics model tap token_file web; do
    console_files+=("-rw-r--r-- $console_dir/$file.py")
  done
  for file in index.html console.js console.css login.html login.css favicon.svg; do
    console_files+=("-rw-r--r-- $console_dir/static/$file")
  done
  expect_files "$console" \
    "-rwxr-xr-x ./usr/bin/korvane-console" \
    "${console_files[@]}" \
    "-rw-r--r-- ./usr/lib/systemd/system/korvane-console.service" \
    "-rw-r--r-- ./usr/share/doc/korvane-console/changelog.gz" \
    "-rw-r--r-- ./usr/share/doc/korvane-console/console.md" \
    "-rw-r--r-- ./usr/share/doc/korvane-console/console.png" \
    "-rw-r--r-- ./usr/share/doc/korvane-console/copyright" \
    "-rw-r--r-- ./usr/share/man/man1/korvane-console.1.gz"

  # ENet is the one library outside the C and C++ runtimes; 1.3.18 carries
  # the fixes for long reliable send queues. Quill is compiled into the
  # server, the client library into the tool.
  local depends pattern
  for deb in "$server" "$library" "$python" "$bridge"; do
    depends=$(dpkg-deb -f "$deb" Depends)
    for pattern in 'libenet7 \(>= 1\.3\.18\)' 'libc6( |,|$)' 'libstdc\+\+6( |,|$)'; do
      grep -Eq "(^|, )$pattern" <<<"$depends" || fail "$(basename "$deb"): Depends lacks /$pattern/: $depends"
    done
    if grep -Eqi 'quill|libkorvane' <<<"$depends"; then fail "$(basename "$deb"): Depends names $depends"; fi
  done
  # The headers and link are for this very build of the library.
  depends=$(dpkg-deb -f "$dev" Depends)
  [ "$depends" = "libkorvane-client1 (= $version)" ] || fail "libkorvane-client-dev: Depends is '$depends'"
  # The module is built for Debian 12's Python alone; the bridge brings libnats.
  depends=$(dpkg-deb -f "$python" Depends)
  grep -Eq '(^|, )python3 \(<< 3\.12\)' <<<"$depends" || fail "python3-korvane: Depends is '$depends'"
  depends=$(dpkg-deb -f "$bridge" Depends)
  grep -Eq '(^|, )libnats3\.4' <<<"$depends" || fail "korvane-bridge: Depends lacks libnats: '$depends'"
  # The console is Python alone: one package for every architecture, with
  # the module for its tap, the web server, the metrics and the charts.
  [ "$(dpkg-deb -f "$console" Architecture)" = all ] || fail "korvane-console: Architecture is $(dpkg-deb -f "$console" Architecture)"
  depends=$(dpkg-deb -f "$console" Depends)
  [ "$depends" = "python3 (>= 3.11~), python3-korvane (>= $version), python3-aiohttp, python3-prometheus-client, node-uplot" ] ||
    fail "korvane-console: Depends is '$depends'"

  # Programs built against the library depend on this version or later of
  # its soname; libc updates the loader cache when it is installed.
  local control=$work/control
  dpkg-deb -e "$library" "$control"
  [ "$(cat "$control/shlibs")" = "libkorvane-client 1 libkorvane-client1 (>= $version)" ] ||
    fail "the library's shlibs file says: $(cat "$control/shlibs")"
  grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "the library package does not trigger ldconfig"

  # Every copyright file is Debian's machine-readable format with the
  # project's licence.
  dpkg-deb -x "$server" "$work/root"
  dpkg-deb -x "$library" "$work/root"
  dpkg-deb -x "$dev" "$work/root"
  dpkg-deb -x "$python" "$work/root"
  dpkg-deb -x "$bridge" "$work/root"
  dpkg-deb -x "$console" "$work/root"
  local name copyright
  for name in korvane libkorvane-client1 libkorvane-client-dev python3-korvane korvane-bridge korvane-console; do
    copyright=$work/root/usr/share/doc/$name/copyright
    head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
      fail "$name: the copyright file is not in the machine-readable format"
    grep -qx 'License: Expat' "$copyright" || fail "$name: the copyright file does not name the Expat (MIT) licence"
    gzip -cd "$work/root/usr/share/doc/$name/changelog.gz" | head -n 1 | grep -q "^korvane ($version) " ||
      fail "$name: the changelog's latest entry is not $version"
  done

  # The unit must start the server where the package puts it, and the tool
  # must report the package's version and not need the shared library.
  grep -qx 'ExecStart=/usr/bin/korvane-server' "$work/root/usr/lib/systemd/system/korvane.service" ||
    fail "the packaged unit does not start /usr/bin/korvane-server: $(grep ExecStart "$work/root/usr/lib/systemd/system/korvane.service")"
  local reported
  reported=$(timeout 10 "$work/root/usr/bin/korvane" --version)
  [ "$reported" = "korvane $(dpkg-deb -f "$server" Version)" ] || fail "korvane --version says '$reported'"
  if readelf -d "$work/root/usr/bin/korvane" | grep -q 'libkorvane-client'; then
    fail "the korvane tool needs the shared client library"
  fi
  # The bridge's unit likewise, after the server's.
  local bridge_unit=$work/root/usr/lib/systemd/system/korvane-bridge.service
  grep -qx 'ExecStart=/usr/bin/korvane-bridge' "$bridge_unit" || fail "the packaged bridge unit does not start /usr/bin/korvane-bridge"
  grep -qx 'After=network-online.target korvane.service' "$bridge_unit" || fail "the packaged bridge unit does not start after korvane"
  reported=$(timeout 10 "$work/root/usr/bin/korvane-bridge" --version)
  [ "$reported" = "korvane-bridge $(dpkg-deb -f "$bridge" Version)" ] || fail "korvane-bridge --version says '$reported'"
  # The console's unit follows the server's journal, after the server, and
  # can read it; the program reports the package's version.
  local console_unit=$work/root/usr/lib/systemd/system/korvane-console.service
  grep -qx 'ExecStart=/usr/bin/korvane-console --journal korvane' "$console_unit" ||
    fail "the packaged console unit: $(grep ExecStart= "$console_unit")"
  grep -qx 'After=korvane.service' "$console_unit" || fail "the packaged console unit does not start after korvane"
  grep -qx 'SupplementaryGroups=systemd-journal' "$console_unit" || fail "the packaged console unit cannot read the journal"
  reported=$(PYTHONPATH=$work/root/usr/lib/python3/dist-packages timeout 10 /usr/bin/python3 "$work/root/usr/bin/korvane-console" --version)
  [ "$reported" = "korvane-console $(dpkg-deb -f "$console" Version)" ] || fail "korvane-console --version says '$reported'"
  # pkg-config reads the packaged file as it is: it must name /usr.
  grep -qx 'prefix=/usr' "$work/root/$libdir/pkgconfig/korvane-client.pc" ||
    fail "the packaged korvane-client.pc: $(cat "$work/root/$libdir/pkgconfig/korvane-client.pc")"

  # Each program's manual page reads as a page, with what its source says:
  # the server's settings and exit status, every command of the tool, the
  # bridge's variables.
  local page text
  local -a expected
  for page in korvane-server:KORVANE_PORT:'EXIT STATUS' korvane:'korvane topic':'korvane sub':'korvane pub':'korvane bench' \
      korvane-bridge:KORVANE_BRIDGE_NATS_TLS_HOSTNAME:'--status-interval' korvane-console:'--journal':'--token-file'; do
    IFS=: read -r -a expected <<<"$page"
    text=$(MANWIDTH=100 man -l "$work/root/usr/share/man/man1/${expected[0]}.1.gz" 2>"$work/man.err") ||
      fail "man cannot show ${expected[0]}: $(cat "$work/man.err")"
    [ ! -s "$work/man.err" ] || fail "man warns about ${expected[0]}: $(cat "$work/man.err")"
    for pattern in NAME "${expected[@]}"; do
      grep -qF -- "$pattern" <<<"$text" || fail "the manual page of ${expected[0]} lacks '$pattern'"
    done
  done

  # Debian's own checks: no error, and each warning explained in
  # docs/operating.md.
  command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh installs it)"
  step "lintian on the packages"
  lintian --tag-display-limit 0 "$server" "$library" "$dev" "$python" "$bridge" "$console" >"$work/lintian.out" 2>"$work/lintian.err" ||
    true
  if grep -q '^E: ' "$work/lintian.out"; then
    cat "$work/lintian.out"
    fail "lintian reports errors"
  fi
  local tag
  sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' "$work/lintian.out" | sort -u >"$work/warnings"
  while read -r tag; do
    grep -q "\`$tag\`" "$source/docs/operating.md" ||
      { cat "$work/lintian.out"; fail "lintian warning $tag is not explained in docs/operating.md"; }
  done <"$work/warnings"
}

check_unit() {
  if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed"
    exit 77
  fi
  # Where systemd cannot be examined at all (some containers), even a
  # trivial unit fails; that says nothing about ours.
  mkdir -p "$work/probe"
  printf '[Service]\nExecStart=/bin/true\n' >"$work/probe/probe.service"
  if ! probe=$(timeout 60 systemd-analyze verify "$work/probe/probe.service" 2>&1); then
    echo "SKIP: systemd-analyze verify does not work here: $probe"
    exit 77
  fi

  local prefix=$work/prefix unit program
  install_tree "$prefix"
  for unit in korvane:korvane-server korvane-bridge:korvane-bridge "korvane-console:korvane-console --journal korvane"; do
    program=${unit#*:}
    unit=$prefix/lib/systemd/system/${unit%%:*}.service
    grep -qx "ExecStart=$prefix/bin/$program" "$unit" ||
      fail "$(basename "$unit") does not start the $program of its prefix: $(grep ExecStart "$unit")"
    # verify fails on an ExecStart that is not executable, but only warns
    # about unknown keys and bad values, each on a line naming the unit.
    local out status=0
    # The units name their manual pages, which verify looks up.
    out=$(MANPATH=$prefix/share/man timeout 60 systemd-analyze verify "$unit" 2>&1) || status=$?
    if [ $status -ne 0 ] || grep -q korvane <<<"$out"; then
      echo "$out"
      fail "systemd-analyze verify rejects $(basename "$unit") (status $status)"
    fi
  done
}

# How much each service may do, as systemd scores it: at most 2.0 for the
# server's unit and the bridge's. Offline, the score comes from the unit
# files alone, so this runs wherever systemd-analyze has --offline.
check_exposure() {
  if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed"
    exit 77
  fi
  if ! systemd-analyze security --help 2>&1 | grep -q -- --offline; then
    echo "SKIP: this systemd-analyze has no security --offline (systemd 250 or later has)"
    exit 77
  fi
  local prefix=$work/prefix unit out score
  install_tree "$prefix"
  for unit in korvane korvane-bridge; do
    out=$(timeout 60 systemd-analyze security --offline=true --no-pager "$prefix/lib/systemd/system/$unit.service" 2>&1) ||
      true
    score=$(sed -n "s/.*Overall exposure level for $unit.service: \([0-9.]*\).*/\1/p" <<<"$out")
    [ -n "$score" ] || { echo "$out"; fail "systemd-analyze security gives no exposure for $unit.service"; }
    awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' ||
      { echo "$out"; fail "$unit.service has an exposure of $score, over 2.0"; }
    echo "$unit.service: exposure $score"
  done
  # The hardening changes nothing about how the server runs and stops.
  unit=$prefix/lib/systemd/system/korvane.service
  for line in "ExecStart=$prefix/bin/korvane-server" KillSignal=SIGINT Environment=KORVANE_PORT=6767 Type=exec; do
    grep -qx -- "$line" "$unit" || fail "korvane.service lacks $line"
  done
  unit=$prefix/lib/systemd/system/korvane-bridge.service
  for line in Type=notify RestartPreventExitStatus=3; do
    grep -qx -- "$line" "$unit" || fail "korvane-bridge.service lacks $line"
  done
}

check_run() {
  local prefix=$work/prefix
  install_tree "$prefix"
  local korvane=$prefix/bin/korvane
  start_server "$prefix/bin/korvane-server"

  # One publication from the installed tool to a subscriber of the same.
  timeout 30 "$korvane" sub install.test --count 1 --port "$port" --timeout 10 \
    >"$work/sub.out" 2>"$work/sub.err" &
  local sub_pid=$!
  wait_for 20 grep -q 'subscribed to install.test' "$work/sub.err" ||
    { cat "$work/sub.err"; fail "the subscriber did not subscribe"; }
  timeout 30 "$korvane" pub install.test hello --port "$port" --timeout 10 || fail "korvane pub failed"
  wait "$sub_pid" || { cat "$work/sub.err"; fail "the subscriber failed or timed out"; }
  [ "$(cat "$work/sub.out")" = hello ] || fail "the subscriber printed '$(cat "$work/sub.out")'"

  # `man korvane` finds the installed page.
  MANPATH=$prefix/share/man man -P cat korvane 2>&1 | grep -qF 'korvane pub' || fail "man korvane does not show the tool's page"

  check_console "$prefix"

  # The round trip above proves the service loop runs, so the SIGINT
  # handler is in place: the server stops in order, its last line says so.
  kill -INT "$server_pid"
  wait_for 20 server_gone ||
    fail "the server still runs 20 s after SIGINT"
  local status=0
  wait "$server_pid" || status=$?
  server_pid=
  [ $status -eq 0 ] || { cat "$work/server.err"; fail "the server exited with status $status after SIGINT"; }
  tail -n 1 "$work/server.out" | grep -q 'Server shutting down' ||
    { cat "$work/server.out"; fail "the server's last line is not its shutdown line"; }
}

# console_shows URL CODE: the console's /api/state, as `state`, makes the
# Python expression CODE true.
console_shows() {
  /usr/bin/python3 -c '
import json, sys, urllib.request
state = json.load(urllib.request.urlopen(sys.argv[1] + "api/state", timeout=5))
sys.exit(0 if eval(sys.argv[2]) else 1)' "$1" "$2"
}

# check_console PREFIX: the installed console follows the running server's
# log file and shows what the round trip before did; it serves the charts
# from Debian's node-uplot.
check_console() {
  local prefix=$1 site url
  site=$(cd "$prefix" && ls -d lib/python3*/dist-packages)
  PYTHONPATH=$prefix/$site "$prefix/bin/korvane-console" --log "$work/server.out" --listen 127.0.0.1:0 \
    2>"$work/console.err" &
  console_pid=$!
  wait_for 20 grep -q '^korvane-console: serving ' "$work/console.err" ||
    { cat "$work/console.err"; fail "the installed console did not start"; }
  url=$(sed -n 's/^korvane-console: serving \(http:[^,]*\),.*/\1/p' "$work/console.err")
  wait_for 20 console_shows "$url" \
    "state['server']['up'] and state['server']['port'] == $port and [t['name'] for t in state['topics']] == ['install.test']" ||
    { cat "$work/console.err"; fail "the installed console does not show the server and its topic"; }
  /usr/bin/python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1] + "uplot/uPlot.iife.min.js", timeout=5)' "$url" ||
    fail "the installed console does not serve node-uplot's chart library"
  kill -INT "$console_pid"
  wait "$console_pid" || fail "the installed console did not stop in order on SIGINT"
  console_pid=
}

check_exports() {
  local prefix=$work/prefix library
  install_tree "$prefix"
  library=$prefix/$(cache_value CMAKE_INSTALL_LIBDIR)/libkorvane-client.so.1
  [ -f "$library" ] || fail "no $library"
  readelf -d "$library" | grep -q 'Library soname: \[libkorvane-client\.so\.1\]' ||
    fail "the soname is not libkorvane-client.so.1: $(readelf -d "$library" | grep SONAME)"

  # Only the API of <korvane/client.h>: no ENet, no protocol, no client
  # internals, no instantiations of standard templates.
  nm -D --defined-only -C "$library" | cut -d' ' -f3- | sort -u >"$work/exported"
  grep -Ev '^(korvane::(Connection|Error)::|korvane::(version|port_from_environment)\(\)$|korvane::to_string\(korvane::(ErrorKind|ConnectionState)\)$|korvane::(close_wait|set_close_reporter)\(|(typeinfo|typeinfo name|vtable) for korvane::Error$)' \
    "$work/exported" >"$work/unexpected" || true
  grep -E 'korvane::Connection::Impl|korvane::Connection::impl\(' "$work/exported" >>"$work/unexpected" || true
  if [ -s "$work/unexpected" ]; then
    cat "$work/unexpected"
    fail "the shared library exports more than the public API"
  fi
  # ... and all of it.
  local symbol
  for symbol in 'korvane::version()' 'korvane::Connection::connect(' 'korvane::Connection::publish(' \
      'korvane::Connection::native_handle() const' 'korvane::Connection::process()' 'typeinfo for korvane::Error'; do
    grep -qF "$symbol" "$work/exported" || fail "the shared library does not export $symbol"
  done
}

# roundtrip LABEL SUBSCRIBER PUBLISHER: the subscriber gets the publisher's
# message byte for byte. A subscriber given a count stops by itself; the
# event-loop one is stopped by Ctrl-C once its line is out.
roundtrip() {
  local label=$1 subscriber=$2 publisher=$3 sub_pid status=0
  local payload=$'h\xc3\xa9llo\tfrom "the" installed tree \\ ~'
  printf '%s\n' "$payload" >"$work/expected.out"
  # Emptied here, not by the redirections below: those happen in the
  # background, and the wait for "subscribed" must not find the last run's.
  : >"$work/sub.out"
  : >"$work/sub.err"
  if [[ $subscriber == *event_loop* ]]; then
    KORVANE_PORT=$port timeout 30 "$subscriber" sdk.test >"$work/sub.out" 2>"$work/sub.err" &
  else
    KORVANE_PORT=$port timeout 30 "$subscriber" sdk.test 1 >"$work/sub.out" 2>"$work/sub.err" &
  fi
  sub_pid=$!
  wait_for 20 grep -q 'subscribed to sdk.test' "$work/sub.err" ||
    { cat "$work/sub.err"; fail "$label: the subscriber did not subscribe"; }
  KORVANE_PORT=$port timeout 30 "$publisher" sdk.test "$payload" || fail "$label: the publisher failed"
  if [[ $subscriber == *event_loop* ]]; then
    wait_for 20 cmp -s "$work/expected.out" "$work/sub.out" || true
    kill -INT "$sub_pid"
  fi
  wait "$sub_pid" || status=$?
  [ $status -eq 0 ] || { cat "$work/sub.err" "$work/server.out"; fail "$label: the subscriber exited with status $status"; }
  cmp "$work/expected.out" "$work/sub.out" ||
    { cat "$work/sub.err" "$work/server.out"; fail "$label: the subscriber printed '$(cat "$work/sub.out")'"; }
}

# no_enet_headers LABEL DEPFILE...: the compiler read no ENet header (the
# dependency files list every header it read, system ones included).
no_enet_headers() {
  local label=$1
  shift
  if grep -l 'enet/' "$@"; then fail "$label: compiling an example read ENet's headers"; fi
  grep -q 'korvane/client\.h' "$@" || fail "$label: the dependency files do not list <korvane/client.h>"
}

check_sdk() {
  local prefix=$work/prefix libdir examples=$source/examples variant
  install_tree "$prefix"
  libdir=$prefix/$(cache_value CMAKE_INSTALL_LIBDIR)

  # find_package in a project of its own, against the shared library and
  # against the static archive; nothing from this build tree.
  local static
  for variant in shared static; do
    local dir=$work/cmake-$variant
    static=OFF
    [ $variant = shared ] || static=ON
    step "building examples/ ($variant)"
    "$cmake" -S "$examples" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
      -DKORVANE_EXAMPLES_STATIC=$static \
      -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror ${consumer_flags[*]}" >"$work/configure.log" 2>&1 ||
      { cat "$work/configure.log"; fail "examples ($variant): configuring with find_package failed"; }
    grep -qx "korvane_DIR:PATH=$libdir/cmake/korvane" "$dir/CMakeCache.txt" ||
      fail "examples ($variant): found $(grep korvane_DIR "$dir/CMakeCache.txt")"
    "$cmake" --build "$dir" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "examples ($variant): build failed"; }
    (cd "$dir" && ninja -t deps) >"$work/deps-$variant"
    no_enet_headers "examples ($variant)" "$work/deps-$variant"
  done
  readelf -d "$work/cmake-shared/publisher" | grep -q 'libkorvane-client\.so\.1' ||
    fail "the publisher built with korvane::client does not use the shared library"
  if readelf -d "$work/cmake-static/publisher" | grep -q 'libkorvane-client'; then
    fail "the publisher built with korvane::client_static needs the shared library"
  fi

  # pkg-config: its flags alone; ENet only for linking the static archive.
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  local cflags libs static_libs
  cflags=$(pkg-config --cflags korvane-client)
  libs=$(pkg-config --libs korvane-client)
  static_libs=$(pkg-config --static --libs korvane-client)
  [ "$cflags" = "-I$prefix/include " ] || [ "$cflags" = "-I$prefix/include" ] || fail "pkg-config --cflags: '$cflags'"
  grep -qw -- '-lenet' <<<"$static_libs" || fail "pkg-config --static --libs lacks ENet: '$static_libs'"
  if grep -qw -- '-lenet' <<<"$libs"; then fail "pkg-config --libs names ENet: '$libs'"; fi
  local pc=$work/pkg-config example
  mkdir -p "$pc"
  for example in publisher subscriber; do
    # shellcheck disable=SC2086 # the flags are words
    "$cxx" -std=c++20 -Wall -Wextra -Werror "${consumer_flags[@]}" $cflags -MD -MF "$pc/$example.d" \
      "$examples/$example.cpp" -o "$pc/$example" $libs -Wl,-rpath,"$libdir" ||
      fail "$example: building with pkg-config failed"
  done
  # The archive beside the shared library is named explicitly, or the
  # linker would take the shared one.
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 "${consumer_flags[@]}" $cflags -MD -MF "$pc/publisher-static.d" \
    "$examples/publisher.cpp" -o "$pc/publisher-static" ${static_libs/-lkorvane-client/-l:libkorvane-client.a} ||
    fail "publisher: linking the static archive with pkg-config --static failed"
  no_enet_headers "pkg-config" "$pc"/*.d
  if readelf -d "$pc/publisher-static" | grep -q 'libkorvane-client'; then
    fail "the publisher linked with pkg-config --static needs the shared library"
  fi

  # Each build against the installed server.
  start_server "$prefix/bin/korvane-server"
  roundtrip "find_package, shared" "$work/cmake-shared/subscriber" "$work/cmake-shared/publisher"
  roundtrip "find_package, shared, event loop" "$work/cmake-shared/event_loop_subscriber" "$work/cmake-shared/publisher"
  roundtrip "find_package, static" "$work/cmake-static/event_loop_subscriber" "$work/cmake-static/publisher"
  roundtrip "pkg-config" "$pc/subscriber" "$pc/publisher"
  roundtrip "pkg-config, static" "$pc/subscriber" "$pc/publisher-static"
  stop_server
}

case $mode in
  package) check_package "$3" ;;
  unit) check_unit ;;
  exposure) check_exposure ;;
  run) check_run ;;
  exports) check_exports ;;
  sdk) check_sdk ;;
  *) fail "unknown mode '$mode'" ;;
esac
