#!/usr/bin/env bash
# The Debian package, end to end:
#
#   tests/package_test.sh BUILD_DIR
#
# Builds the package (scripts/package.sh into BUILD_DIR/package), checks it
# with lintian and its file list, checks the systemd units (verify must
# print nothing; the offline security score of each at most its limit),
# installs it into a minimal Debian root (debootstrap --variant=minbase,
# made once and cached as BUILD_DIR/debian-root.tar) with dpkg -i and
# apt-get -f install, and runs the installed collector there as an
# unprivileged user with exactly the environment the unit and
# /etc/default/wq5collector give it, replaying the bundled sample: once
# plainly in the root, once inside the unit's sandbox rebuilt with
# bubblewrap (read-only root, only the log directory writable, no network,
# no capabilities). Each run is stopped with SIGTERM and must exit 0 with
# every record whole (the installed wq5check). Last, remove and purge.
#
# Needs root (debootstrap, chroot, dpkg in the root) and network access to
# the Debian mirror the first time; skips (exit 77) with the reason otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

# A missing tool or right skips (exit 77); in CI (CI=true), where
# scripts/deps.sh installs every tool and the tests run as root, it fails:
# a skip there would hide a missing install step.
skip() {
  if [ "${CI:-}" = true ]; then echo "FAIL: CI=true and $*" >&2; exit 1; fi
  echo "SKIP: $*"
  exit 77
}
fail() { echo "FAIL: $*" >&2; exit 1; }

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot and dpkg in a Debian root)"
for tool in dpkg-deb dpkg-buildflags lintian debootstrap bwrap systemd-analyze setpriv chroot readelf cpack; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps.sh installs it)"
done
build=$(realpath "$1")
pkgdir=$build/package
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
version=$(sed -n 's/^project(wq5collector VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$pkgdir/wq5collector_${version}_${arch}.deb

work=$(mktemp -d "${TMPDIR:-/tmp}/wq5pkg.XXXXXX")
root=$work/root
collector_pid=""
# Reached from the trap only, which shellcheck does not follow.
# shellcheck disable=SC2317
cleanup() {
  [ -n "$collector_pid" ] && kill -KILL "$collector_pid" 2>/dev/null
  mountpoint -q "$root/proc" 2>/dev/null && umount -l "$root/proc"
  rm -rf "$work"
}
trap cleanup EXIT

echo "== package"
WQ5_PACKAGE_DIR=$pkgdir scripts/package.sh >"$work/package.log" 2>&1 ||
  { cat "$work/package.log"; fail "scripts/package.sh failed"; }
[ -f "$deb" ] || fail "no $deb"

echo "== lintian"
lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"

echo "== contents"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#' >"$work/contents"
private=/usr/lib/$multiarch/wq5collector
expected=(/usr/sbin/wq5collector "$private/libmoq.so" "$private/libzub1api.so"
  /etc/default/wq5collector /lib/systemd/system/wq5collector.service
  /lib/systemd/system/wq5collector-capture.service
  /usr/share/man/man8/wq5collector.8.gz /usr/share/doc/wq5collector/copyright
  /usr/share/doc/wq5collector/changelog.gz /usr/share/wq5collector/samples/demo.har)
for tool in wq5check wq5cat wq5report wq5ship; do
  # Every tool this tree builds is in the package, with its man page.
  if [ -e "$pkgdir/$tool" ]; then
    expected+=("/usr/bin/$tool" "/usr/share/man/man1/$tool.1.gz")
  fi
done
if [ -e "$pkgdir/wq5ship" ]; then
  expected+=(/lib/systemd/system/wq5ship.service /etc/default/wq5ship /usr/share/wq5collector/schema.sql)
fi
for path in "${expected[@]}"; do
  grep -qxF -e "$path" "$work/contents" || fail "the package lacks $path"
done
dpkg-deb -f "$deb" Depends | grep -q 'libpcap' || fail "Depends does not name libpcap (shlibdeps)"
dpkg-deb -f "$deb" Recommends | grep -qw 'chromium' || fail "Recommends does not name chromium (ZUB1_BROWSE)"
if dpkg-deb -f "$deb" Depends | grep -qw 'chromium'; then
  fail "Depends names chromium, which only ZUB1_BROWSE needs"
fi
dpkg-deb -x "$deb" "$work/unpacked"
runpath=$(readelf -d "$work/unpacked/usr/sbin/wq5collector" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
[ "$runpath" = "$private" ] || fail "the collector's run path is '$runpath', not $private"
if grep -rlF -e "$src" -e "$build" "$work/unpacked"; then
  fail "installed files name the build tree"
fi

echo "== systemd units"
units=$work/units
mkdir -p "$units"
unit_names=(wq5collector wq5collector-capture)
limits=(wq5collector:1.0 wq5collector-capture:2.0)
if [ -e "$work/unpacked/lib/systemd/system/wq5ship.service" ]; then
  unit_names+=(wq5ship)
  limits+=(wq5ship:2.0)
fi
for unit in "${unit_names[@]}"; do
  # A copy whose ExecStart names the unpacked program, which exists here.
  sed "s#^ExecStart=/usr/#ExecStart=$work/unpacked/usr/#" \
    "$work/unpacked/lib/systemd/system/$unit.service" >"$units/$unit.service"
done
unit_files=()
for unit in "${unit_names[@]}"; do unit_files+=("./$unit.service"); done
out=$(cd "$units" && MANPATH=$work/unpacked/usr/share/man systemd-analyze verify "${unit_files[@]}" 2>&1) ||
  fail "systemd-analyze verify failed: $out"
[ -z "$out" ] || fail "systemd-analyze verify printed: $out"
score() {
  (cd "$units" && systemd-analyze security --offline=true "./$1.service" 2>/dev/null) |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}
for pair in "${limits[@]}"; do
  unit=${pair%%:*} limit=${pair#*:}
  value=$(score "$unit")
  [ -n "$value" ] || fail "no security score for $unit"
  echo "$unit: exposure $value (limit $limit)"
  awk -v v="$value" -v l="$limit" 'BEGIN { exit !(v <= l) }' || fail "$unit scores $value, above $limit"
done

echo "== minimal Debian root"
cache=$build/debian-root.tar
if [ ! -f "$cache" ]; then
  suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
  debootstrap --variant=minbase "$suite" "$work/bootstrap" http://deb.debian.org/debian \
    >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; skip "debootstrap failed (no mirror?)"; }
  tar -C "$work/bootstrap" -cf "$cache.part" . && mv "$cache.part" "$cache"
  rm -rf "$work/bootstrap"
fi
mkdir -p "$root"
tar -C "$root" -xf "$cache"
# The unprivileged user in the root must be able to reach its log directory.
chmod 755 "$work"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
in_root dpkg -i "/tmp/$(basename "$deb")" >"$work/install.log" 2>&1 || true
{ in_root apt-get update -qq && in_root apt-get -f install -y -qq; } >>"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "apt-get -f install could not complete the installation"; }
# shellcheck disable=SC2016
in_root dpkg-query -W -f='${Status}\n' wq5collector | grep -qx 'install ok installed' ||
  { cat "$work/install.log"; fail "the package is not installed"; }
# Installing starts nothing and creates no log directory by itself.
[ ! -e "$root/var/log/wq5collector" ] || fail "installing created /var/log/wq5collector"

# The settings an operator writes: every kind, the bundled sample, a status file.
logdir=/var/log/wq5collector
cat >>"$root/etc/default/wq5collector" <<EOF2
WQ5_LOG_HTTP=Y
WQ5_LOG_HTTPOBJ=Y
WQ5_LOG_HTTPS=Y
WQ5_LOG_MS_VIDEO=Y
WQ5_LOG_MS_AUDIO=Y
WQ5_LOG_REAL_VIDEO=Y
WQ5_LOG_REAL_AUDIO=Y
WQ5_LOG_QUICKTIME=Y
WQ5_COLLECTOR_ID=pkgtest
ZUB1_REPLAY=/usr/share/wq5collector/samples/demo.har
ZUB1_STATUS_FILE=$logdir/status.json
ZUB1_THREADS=1
EOF2
# The environment systemd gives the service: the unit's Environment= lines,
# then the settings file's assignments (comments and blank lines skipped).
unit_env=()
while IFS= read -r line; do unit_env+=("$line"); done < <(
  sed -n 's/^Environment=//p' "$root/lib/systemd/system/wq5collector.service"
  grep -E '^[A-Z0-9_]+=' "$root/etc/default/wq5collector")

# runs the installed collector as nobody with that environment through
# the launcher given, waits for the end of the replay, stops it with
# SIGTERM and checks the records.
run_collector() {
  local name=$1
  shift
  rm -rf "${root:?}$logdir"
  mkdir -p "$root$logdir"
  chown nobody:nogroup "$root$logdir"
  "$@" 2>"$work/$name.stderr" &
  local launcher=$!
  # The collector is the launcher's deepest descendant (chroot, setpriv
  # and bwrap exec or fork on the way).
  local pid=$launcher child
  for _ in $(seq 1 100); do
    pid=$launcher
    while child=$(pgrep -P "$pid" | head -n 1) && [ -n "$child" ]; do pid=$child; done
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = wq5collector ] && break
    sleep 0.1
  done
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = wq5collector ] || fail "$name: the collector did not start"
  collector_pid=$pid
  for _ in $(seq 1 300); do
    [ -s "$root$logdir/status.json" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$root$logdir/status.json" ] || fail "$name: the replay did not finish"
  [ -n "${probe:-}" ] && "$probe" "$pid"
  kill -TERM "$pid"
  local status=0
  wait "$launcher" || status=$?
  collector_pid=""
  [ "$status" -eq 0 ] || { cat "$work/$name.stderr"; fail "$name: exit status $status after SIGTERM"; }
  in_root /usr/bin/wq5check "$logdir" >"$work/check.txt" || { cat "$work/check.txt"; fail "$name: wq5check finds faults"; }
  # The bundled sample holds 4 pages, 9 objects of them, a video and an audio stream.
  for pair in hpage:4 hobj:9 video:1 audio:1; do
    local tag=${pair%%:*} want=${pair#*:} got
    got=$(cat "$root$logdir"/*.wq5 | grep -c "^<$tag>" || true)
    [ "$got" -eq "$want" ] || fail "$name: $got $tag records, $want expected"
  done
  grep -q pkgtest "$root$logdir"/*.wq5 || fail "$name: the settings file's collector id is not in the records"
  echo "$name: exit 0, records whole"
}

echo "== installed collector as nobody"
run_collector chroot chroot --userspec=nobody:nogroup "$root" /usr/bin/env -i "${unit_env[@]}" \
  sh -c "cd $logdir && exec /usr/sbin/wq5collector"

echo "== inside the unit's sandbox (bubblewrap)"
# What the unit sets up, without booting systemd: a read-only root, /proc,
# private /dev and /tmp, the log directory the only writable place, no
# network, every capability dropped, no new privileges, user nobody.
# shellcheck disable=SC2317
sandbox_probe() {  # pid: what the sandboxed process may do
  local pid=$1
  grep -q '^CapEff:[[:space:]]*0*$' "/proc/$pid/status" || fail "sandbox: capabilities left: $(grep CapEff "/proc/$pid/status")"
  # Only the loopback interface exists in its network namespace.
  local ifaces
  ifaces=$(tail -n +3 "/proc/$pid/net/dev" | cut -d: -f1 | tr -d ' ' | tr '\n' ' ')
  [ "$ifaces" = "lo " ] || fail "sandbox: network interfaces: $ifaces"
}
probe=sandbox_probe
sandbox=(setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs --inh-caps=-all --bounding-set=-all
  bwrap --unshare-all --die-with-parent --ro-bind "$root" / --proc /proc --dev /dev --tmpfs /tmp
  --bind "$root$logdir" "$logdir" --chdir "$logdir" --cap-drop ALL --clearenv)
for assignment in "${unit_env[@]}"; do
  sandbox+=(--setenv "${assignment%%=*}" "${assignment#*=}")
done
run_collector bubblewrap "${sandbox[@]}" /usr/sbin/wq5collector
probe=""
# Inside the same sandbox nothing but the log directory takes a write.
for target in /etc /usr/sbin /var/log /var/tmp / "$logdir"; do
  if "${sandbox[@]}" /bin/sh -c "echo x > $target/wq5-probe" 2>/dev/null; then
    [ "$target" = "$logdir" ] || fail "sandbox: could write to $target"
  else
    [ "$target" != "$logdir" ] || fail "sandbox: could not write to its log directory"
  fi
done
rm -f "$root$logdir/wq5-probe"

echo "== remove and purge"
in_root dpkg -r wq5collector >/dev/null
[ ! -e "$root/usr/sbin/wq5collector" ] || fail "remove left the collector"
[ -f "$root/etc/default/wq5collector" ] || fail "remove took the settings"
ls "$root$logdir"/*.wq5 >/dev/null || fail "remove took the logs"
in_root dpkg -P wq5collector >/dev/null
[ ! -e "$root/etc/default/wq5collector" ] || fail "purge left the settings"
ls "$root$logdir"/*.wq5 >/dev/null || fail "purge took the logs"
echo "package test passed"
