#!/bin/sh
# Installs what is needed, builds, and runs the updater in the sandbox
# appliance on a sample update package.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/build.sh plain
exec build/tests/appliance_demo "$@"
