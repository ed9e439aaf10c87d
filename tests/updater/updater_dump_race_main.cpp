// The updater with someone racing it in /tmp: right after the updater's
// first removal of the database dump script's path, a symbolic link to
// "/run/victim" takes its place, before the updater creates the script
// there. unlink(2) is replaced for this program; every call still removes.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "updater/updater.h"

extern "C" int unlink(const char *path) noexcept {
  static bool raced = false;
  const int r = unlinkat(AT_FDCWD, path, 0);
  if (!raced && strcmp(path, "/tmp/.@DDPGDUMP.sh") == 0) {
    raced = true;
    const int err = errno;
    if (symlink("/run/victim", path) != 0) _exit(99);
    errno = err;
  }
  return r;
}

int main(int argc, char **argv) { return UpdaterMain(argc, argv); }
