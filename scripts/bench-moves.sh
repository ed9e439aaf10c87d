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
# or `cp -a` + `sync -f` + `rm -rf` back. Medians of 3 alternating rounds.
echo "### the rollback's put-back of a staged packages"
build/tests/putback_bench 3 200 2000

# The moves of a "packages" across two file systems (2000 files of 16 KiB,
# then 50 of 1 MiB, in four directories that also hold a hard-linked pair, a
# sparse file and files with an extended attribute): the updater's move to
# the work volume and its put-back into the package, each beside `cp -a` +
# `sync -f` + `rm -rf` and `mv` of the same tree. Medians of 5 alternating
# rounds.
echo "### the moves across file systems"
for tree in "2000 16" "50 1024"; do
  set -- $tree
  echo "=== $1 files of $2 KiB"
  build/tests/moves_bench "$1" "$2" 5
done
