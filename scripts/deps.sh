#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the main job
# need, when any is missing. Safe to run again: it does nothing then.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev nlohmann-json3-dev libbenchmark-dev libspdlog-dev
          libpcap-dev libtins-dev libhttp-parser-dev
          libnghttp2-dev libssl-dev
          g++-multilib googletest shellcheck
          libsqlite3-dev sqlite3 libjs-chart.js chromium python3
          dpkg-dev lintian debootstrap bubblewrap systemd procps util-linux binutils
          nginx-light curl tcpdump tshark openssl apache2-utils
          libpq-dev postgresql-client postgresql-15 rsyslog rsyslog-relp rsyslog-pgsql
          prometheus prometheus-node-exporter)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "Installing: ${missing[*]}"
  # tshark's package asks whether users other than root may capture: no.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
  # Installing nginx, rsyslog, postgresql-15, prometheus or its node
  # exporter would start it (nginx on port 80, the machine's syslog, a
  # cluster 'main', ports 9090 and 9100); the tests start their own
  # instances. While installing, a policy refuses every service start:
  # only where the machine has none of its own, removed afterwards.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    # Reached from the trap only, which shellcheck does not follow.
    # shellcheck disable=SC2317
    remove_policy() { $sudo rm -f "$policy"; }
    trap remove_policy EXIT
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
  fi
  # rsyslog-pgsql would make a database of its own through dbconfig-common.
  echo 'rsyslog-pgsql rsyslog-pgsql/dbconfig-install boolean false' | $sudo debconf-set-selections
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  if [ "$(trap -p EXIT)" ]; then
    remove_policy
    trap - EXIT
  fi
fi

# The 32-bit build (cmake/m32.cmake) runs its programs natively where the
# kernel executes i386 code, and under qemu-i386 elsewhere.
probe=$(mktemp -d)
if ! { echo 'int main(void) { return 0; }' | cc -m32 -x c -o "$probe/probe" - && "$probe/probe"; } 2>/dev/null &&
   ! command -v qemu-i386 >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "Installing: qemu-user (this machine cannot run i386 programs)"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends qemu-user
fi
rm -rf "$probe"
