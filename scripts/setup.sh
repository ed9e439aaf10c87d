#!/bin/sh
# Installs what the build, the tests and the fuzz targets (clang with
# libFuzzer; llvm for the sanitizers' symbolizer) need on a fresh Debian 12
# machine.
set -eu
PACKAGES="cmake g++ make pkg-config libgtest-dev libjson-c-dev libicu-dev \
  e2fsprogs xz-utils util-linux mount zlib1g-dev clang libclang-rt-14-dev llvm strace"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
fi
