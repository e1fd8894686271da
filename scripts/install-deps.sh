#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need
# (only those missing). Run as root.
set -euo pipefail
pkgs=(build-essential cmake pkg-config
      libssl-dev libuv1-dev libnetfilter-queue-dev libcjson-dev libinih-dev libsystemd-dev
      gettext                  # message catalogues (msgfmt, xgettext)
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      iptables iproute2 tcpdump util-linux procps psmisc openssl
      clang libclang-rt-dev    # clang and libFuzzer for scripts/fuzz.sh
      lintian)                 # the package test checks its verdict
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
