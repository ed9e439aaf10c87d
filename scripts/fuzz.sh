#!/bin/sh
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UBSan) in
# build-fuzz/ and runs each for SECONDS seconds (default 8), starting from
# its seed corpus fuzz/corpus/<name>/. New inputs go to
# build-fuzz/corpus/<name>/, crash reproducers to build-fuzz/crashes/.
# Exits non-zero when a target cannot be built or finds a crash. Run as root:
# the targets that read the appliance's fixed paths run in a mount namespace
# of their own.
#
#   sh scripts/fuzz.sh            # every target, 8 s each (the CI stage)
#   sh scripts/fuzz.sh 600        # every target, 10 minutes each
#   sh scripts/fuzz.sh 600 file   # one target
set -u
cd "$(dirname "$0")/.."
seconds=${1:-8}
only=${2:-}
dir=build-fuzz
cmake -S fuzz -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
cmake --build "$dir" -j "$(nproc)" || exit 1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" _fuzz.cpp)
  [ -n "$only" ] && [ "$only" != "$name" ] && continue
  mkdir -p "$dir/corpus/$name" "$dir/crashes/$name"
  printf '=== fuzz %s (%ss) ===\n' "$name" "$seconds"
  if "$dir/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$dir/crashes/$name/" \
      "$dir/corpus/$name" "fuzz/corpus/$name" >"$dir/$name.log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^#[0-9]+ *DONE" "$dir/$name.log" | tail -2
  else
    status=1
    tail -n 60 "$dir/$name.log"
    echo "fuzz $name: FAILED (reproducer in $dir/crashes/$name/)"
  fi
done
exit $status
