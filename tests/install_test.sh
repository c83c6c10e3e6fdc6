#!/usr/bin/env bash
# Checks what `cmake --install` and the Debian package deliver.
#
#   install_test.sh package BUILD_DIR VERSION  the .deb: name, files, Depends, unit, version
#   install_test.sh unit BUILD_DIR             systemd accepts the installed unit (77: skipped)
#   install_test.sh run BUILD_DIR              the installed server and tool work together
#   install_test.sh bridge-package BUILD_DIR VERSION
#                                              the korvane-bridge .deb (77: one package per
#                                              component is not set up in this tree)
#
# CMAKE and CPACK name the tools to use (default: from PATH). Every wait is
# bounded; all traffic stays on 127.0.0.1.
set -euo pipefail

mode=$1
build=$(cd "$2" && pwd)
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -KILL "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# install_tree PREFIX: installs the build tree there, quietly unless it fails.
install_tree() {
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

check_package() {
  local version=$1 arch deb
  arch=$(dpkg --print-architecture)
  (cd "$work" && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  deb=$work/out/korvane_${version}_${arch}.deb
  [ -f "$deb" ] || fail "no $(basename "$deb"); cpack wrote: $(ls "$work/out")"

  # Exactly the programs, the unit and the docs, with the directories that
  # hold them and nothing else; programs executable, everything else not.
  local expected=(
    "-rwxr-xr-x ./usr/bin/korvane"
    "-rwxr-xr-x ./usr/bin/korvane-server"
    "-rw-r--r-- ./usr/lib/systemd/system/korvane.service"
    "-rw-r--r-- ./usr/share/doc/korvane/LICENSE"
    "-rw-r--r-- ./usr/share/doc/korvane/README.md"
  )
  local entry dir
  {
    for entry in "${expected[@]}"; do
      echo "$entry"
      dir=${entry#* }
      while dir=$(dirname "$dir") && [ "$dir" != . ]; do echo "drwxr-xr-x $dir/"; done
    done
  } | sort -u -k2 >"$work/expected"
  dpkg-deb -c "$deb" | awk '{ print $1, $6 }' | sort -k2 >"$work/actual"
  diff -u "$work/expected" "$work/actual" || fail "the package holds other files than expected"

  # ENet is the one library outside the C and C++ runtimes; 1.3.18 carries
  # the fixes for long reliable send queues. Quill is compiled in.
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  local pattern
  for pattern in 'libenet7 \(>= 1\.3\.18\)' 'libc6( |,|$)' 'libstdc\+\+6( |,|$)'; do
    grep -Eq "(^|, )$pattern" <<<"$depends" || fail "Depends lacks /$pattern/: $depends"
  done
  if grep -qi quill <<<"$depends"; then fail "Depends names Quill: $depends"; fi

  # The unit must start the server where the package puts it, and the tool
  # must report the package's version.
  dpkg-deb -x "$deb" "$work/root"
  grep -qx 'ExecStart=/usr/bin/korvane-server' "$work/root/usr/lib/systemd/system/korvane.service" ||
    fail "the packaged unit does not start /usr/bin/korvane-server: $(grep ExecStart "$work/root/usr/lib/systemd/system/korvane.service")"
  local reported
  reported=$(timeout 10 "$work/root/usr/bin/korvane" --version)
  [ "$reported" = "korvane $(dpkg-deb -f "$deb" Version)" ] || fail "korvane --version says '$reported'"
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
  for unit in korvane:korvane-server korvane-bridge:korvane-bridge; do
    program=${unit#*:}
    unit=$prefix/lib/systemd/system/${unit%%:*}.service
    grep -qx "ExecStart=$prefix/bin/$program" "$unit" ||
      fail "$(basename "$unit") does not start the $program of its prefix: $(grep ExecStart "$unit")"
    # verify fails on an ExecStart that is not executable, but only warns
    # about unknown keys and bad values, each on a line naming the unit.
    local out status=0
    out=$(timeout 60 systemd-analyze verify "$unit" 2>&1) || status=$?
    if [ $status -ne 0 ] || grep -q korvane <<<"$out"; then
      echo "$out"
      fail "systemd-analyze verify rejects $(basename "$unit") (status $status)"
    fi
  done
}

check_run() {
  local prefix=$work/prefix
  install_tree "$prefix"
  local server=$prefix/bin/korvane-server korvane=$prefix/bin/korvane

  # The server on a port that is free: one taken meanwhile ends it at once.
  local port _
  for _ in 1 2 3 4 5; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    KORVANE_PORT=$port "$server" >"$work/server.out" 2>"$work/server.err" &
    server_pid=$!
    wait_for 20 server_started_or_gone || true
    if server_started; then break; fi
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" || true
    server_pid=
  done
  [ -n "$server_pid" ] || { cat "$work/server.err"; fail "the installed server did not start"; }

  # One publication from the installed tool to a subscriber of the same.
  timeout 30 "$korvane" sub install.test --count 1 --port "$port" --timeout 10 \
    >"$work/sub.out" 2>"$work/sub.err" &
  local sub_pid=$!
  wait_for 20 grep -q 'subscribed to install.test' "$work/sub.err" ||
    { cat "$work/sub.err"; fail "the subscriber did not subscribe"; }
  timeout 30 "$korvane" pub install.test hello --port "$port" --timeout 10 || fail "korvane pub failed"
  wait "$sub_pid" || { cat "$work/sub.err"; fail "the subscriber failed or timed out"; }
  [ "$(cat "$work/sub.out")" = hello ] || fail "the subscriber printed '$(cat "$work/sub.out")'"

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

check_bridge_package() {
  local version=$1 arch deb
  if ! grep -Eq 'set\(CPACK_DEB_COMPONENT_INSTALL "(ON|1|TRUE)"\)' "$build/CPackConfig.cmake"; then
    echo "SKIP: this tree builds one package, not one per component"
    exit 77
  fi
  arch=$(dpkg --print-architecture)
  (cd "$work" && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  deb=$work/out/korvane-bridge_${version}_${arch}.deb
  [ -f "$deb" ] || fail "no $(basename "$deb"); cpack wrote: $(ls "$work/out")"

  local expected=(
    "-rwxr-xr-x ./usr/bin/korvane-bridge"
    "-rw-r--r-- ./usr/lib/systemd/system/korvane-bridge.service"
    "-rw-r--r-- ./usr/share/doc/korvane-bridge/LICENSE"
    "-rw-r--r-- ./usr/share/doc/korvane-bridge/README.md"
    "-rw-r--r-- ./usr/share/doc/korvane-bridge/bridge.env.example"
  )
  local entry dir
  {
    for entry in "${expected[@]}"; do
      echo "$entry"
      dir=${entry#* }
      while dir=$(dirname "$dir") && [ "$dir" != . ]; do echo "drwxr-xr-x $dir/"; done
    done
  } | sort -u -k2 >"$work/expected"
  dpkg-deb -c "$deb" | awk '{ print $1, $6 }' | sort -k2 >"$work/actual"
  diff -u "$work/expected" "$work/actual" || fail "the bridge package holds other files than expected"

  local depends pattern
  depends=$(dpkg-deb -f "$deb" Depends)
  for pattern in 'libnats3\.4' 'libenet7 \(>= 1\.3\.18\)' 'libc6( |,|$)' 'libstdc\+\+6( |,|$)'; do
    grep -Eq "(^|, )$pattern" <<<"$depends" || fail "Depends lacks /$pattern/: $depends"
  done

  dpkg-deb -x "$deb" "$work/root"
  local unit=$work/root/usr/lib/systemd/system/korvane-bridge.service
  grep -qx 'ExecStart=/usr/bin/korvane-bridge' "$unit" || fail "the packaged unit does not start /usr/bin/korvane-bridge"
  grep -qx 'After=network-online.target korvane.service' "$unit" || fail "the packaged unit does not start after korvane"
  local reported
  reported=$(timeout 10 "$work/root/usr/bin/korvane-bridge" --version)
  [ "$reported" = "korvane-bridge $(dpkg-deb -f "$deb" Version)" ] || fail "korvane-bridge --version says '$reported'"
}

case $mode in
  package) check_package "$3" ;;
  unit) check_unit ;;
  run) check_run ;;
  bridge-package) check_bridge_package "$3" ;;
  *) fail "unknown mode '$mode'" ;;
esac
