// The updater with someone racing it in /tmp: after the updater made the
// database dump script under a fresh name beside its path, and right before
// it puts the script there, a new symbolic link to "/run/victim" takes the
// path in place of whatever stood there (tests/support/rename_hook.h);
// "/run/raced" tells that it did.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "tests/support/rename_hook.h"
#include "updater/updater.h"

int main(int argc, char **argv) {
  rename_hook::BeforeRename race("/tmp/.@DDPGDUMP.sh", RENAME_NOREPLACE, [] {
    if ((unlink("/tmp/.@DDPGDUMP.sh") != 0 && errno != ENOENT) ||
        symlink("/run/victim", "/tmp/.@DDPGDUMP.sh") != 0)
      _exit(99);
    const int fd = open("/run/raced", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || close(fd) != 0) _exit(99);
  });
  return UpdaterMain(argc, argv);
}
