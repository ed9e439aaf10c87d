#!/bin/sh
# Configures and builds one tree: build/ (plain) or build-asan/ (with
# AddressSanitizer and UBSan), given as "plain" or "asan".
set -eu
cd "$(dirname "$0")/.."
kind=${1:-plain}
case "$kind" in
  plain) dir=build; sanitize=OFF ;;
  asan) dir=build-asan; sanitize=ON ;;
  *) echo "usage: $0 [plain|asan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j "$(nproc)"
