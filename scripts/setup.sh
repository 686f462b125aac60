#!/usr/bin/env bash
# Installs what the 32-bit host build needs on a Debian machine: the multilib
# compiler and the i386 GoogleTest, GoogleMock and Google Benchmark packages.
# As root it installs them; otherwise it prints the commands to run.
set -eu

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

arch_ok=1
dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386 || arch_ok=0

for p in g++-multilib cmake make libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386; do
  have_pkg "$p" || need+=("$p")
done

if [ "$arch_ok" = 1 ] && [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "The build needs these packages: ${need[*]}" >&2
  echo "Run as root:" >&2
  [ "$arch_ok" = 1 ] || echo "  dpkg --add-architecture i386" >&2
  echo "  apt-get update && apt-get install -y ${need[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
[ "$arch_ok" = 1 ] || dpkg --add-architecture i386
apt-get update -qq
apt-get install -y -qq "${need[@]}" >/dev/null
