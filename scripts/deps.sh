#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the main job
# need, when any is missing. Safe to run again: it does nothing then.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev nlohmann-json3-dev libbenchmark-dev libspdlog-dev
          libpcap-dev libtins-dev libhttp-parser-dev
          g++-multilib googletest shellcheck
          dpkg-dev lintian debootstrap bubblewrap systemd procps util-linux binutils
          postgresql-15 libpq-dev rsyslog rsyslog-relp rsyslog-pgsql)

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
  # rsyslog and postgresql-15 would start the machine's own syslog service
  # and a cluster 'main'; the tests start their own instances, so no
  # service may start during the install. A policy-rc.d of our own, removed
  # afterwards, only when there was none before.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    own_policy=1
    trap '$sudo rm -f "$policy"' EXIT
    printf '#!/bin/sh\n# Written by scripts/deps.sh while it installs packages.\nexit 101\n' |
      $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
  fi
  # rsyslog-pgsql would make a database of its own through dbconfig-common.
  echo 'rsyslog-pgsql rsyslog-pgsql/dbconfig-install boolean false' | $sudo debconf-set-selections
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  if [ -n "$own_policy" ]; then
    $sudo rm -f "$policy"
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
