#!/bin/sh
# Benchmark of the system-archive staging, run on demand (not part of the
# tests): in the sandbox appliance, unpacking a 200 MiB system archive with
# the updater's staging step against `xz -cd` of the same archive to the
# same volume, and the staging process's peak memory for 20 and 200 MiB.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/build.sh plain
for mib in 20 200; do
  echo "=== $mib MiB"
  build/tests/staging_bench "$mib" 3
done
