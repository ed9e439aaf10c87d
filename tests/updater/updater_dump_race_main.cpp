// The updater with someone racing it in /tmp: right after the updater's
// first removal of the database dump script's path, a symbolic link to
// "/run/victim" takes its place, before the updater creates the script
// there (tests/support/unlink_hook.h).
#include <unistd.h>

#include "tests/support/unlink_hook.h"
#include "updater/updater.h"

int main(int argc, char **argv) {
  unlink_hook::AfterUnlink race("/tmp/.@DDPGDUMP.sh", [] {
    if (symlink("/run/victim", "/tmp/.@DDPGDUMP.sh") != 0) _exit(99);
  });
  return UpdaterMain(argc, argv);
}
