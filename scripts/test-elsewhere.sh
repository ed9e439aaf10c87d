#!/bin/sh
# Runs the test suite where a CI system or a package builder would: from a
# copy of the tree under /tmp (which the sandbox covers with a fresh tmpfs),
# and from inside a chroot (a private mount namespace whose root is the
# host's root bound on a directory, with a fresh /proc and the host's /dev and
# /sys, as a package builder's chroot has them). Both use one plain build of
# the copy. Nothing is left behind: everything lives in one mktemp directory
# under /tmp, removed on every exit, and the chroot's mounts exist only in
# the namespace that unshare makes for it. Exits non-zero when anything
# fails.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/updater-elsewhere.XXXXXX) || exit 1
cleanup() {
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
# The compiler's and the tests' temporary files stay in the directory too.
mkdir "$work/tmp" "$work/src" "$work/root" || exit 1
export TMPDIR="$work/tmp"
src="$work/src"

echo "=== copy of the tree under $work ==="
# The tree as it stands, without build trees and git's data.
(cd "$top" && tar -cf - --exclude=./.git --exclude='./build*' .) | tar -xf - -C "$src" || exit 1
sh "$src/scripts/build.sh" plain >"$work/build.log" 2>&1 || {
  cat "$work/build.log"
  exit 1
}
status=0
ctest --test-dir "$src/build" -j "$(nproc)" --output-on-failure || status=1

echo "=== the same build in a chroot ==="
# Inside the namespace: the host's root (with what is mounted below it) bound
# on $work/root, a fresh proc over its /proc, then the suite chrooted there.
unshare --mount --propagation private sh -eu -c '
  root=$1 build=$2
  mount --rbind / "$root"
  mount -t proc proc "$root/proc"
  exec chroot "$root" ctest --test-dir "$build" -j "$(nproc)" --output-on-failure
' chroot-suite "$work/root" "$src/build" || status=1
exit $status
