#!/bin/sh
# Benchmarks of the package's archives on their way between the package and
# the work volume, run on demand (not part of the tests), in the sandbox
# appliance on ext4 loop volumes.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/build.sh plain

# The rollback's put-back of a staged "packages" (200 and 2000 files of
# 16 KiB in four directories), every file checked against the package's
# checksum file first, on one file system and across two, beside the raw
# work: one `cksum -o 3` per directory over all its files, then `mv` back,
# or `cp -a` + `sync -f` + `rm -rf` back. Medians of 3 rounds.
echo "### the rollback's put-back of a staged packages"
build/tests/putback_bench 3 200 2000
