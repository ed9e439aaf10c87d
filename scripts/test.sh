#!/bin/sh
# Installs what is needed, builds the plain and the sanitizer trees and runs
# the whole test suite in both, then once more from a copy of the tree under
# /tmp and inside a chroot (scripts/test-elsewhere.sh), then builds the fuzz
# targets and runs each for a few seconds (scripts/fuzz.sh). Exits non-zero
# when anything fails.
set -u
cd "$(dirname "$0")/.."
sh scripts/setup.sh || exit 1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for kind in plain asan; do
  dir=build; [ "$kind" = asan ] && dir=build-asan
  echo "=== $kind build ==="
  if ! sh scripts/build.sh "$kind"; then status=1; continue; fi
  echo "=== $kind tests ==="
  ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure || status=1
done
echo "=== elsewhere: under /tmp and in a chroot ==="
sh scripts/test-elsewhere.sh || status=1
echo "=== fuzz targets ==="
sh scripts/fuzz.sh 8 || status=1
exit $status
