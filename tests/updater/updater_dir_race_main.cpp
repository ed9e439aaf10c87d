// The updater with the name of its package's directory swapped after it
// entered the directory: right before the first open of "/volume1/pkg" (the
// judging of the directory entered, which looks at the name step by step),
// "/volume1/pkg.next" takes that name (tests/support/open_hook.h);
// "/run/raced" tells that it did.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "tests/support/open_hook.h"
#include "updater/updater.h"

int main(int argc, char **argv) {
  open_hook::BeforeOpen race("/volume1/pkg", [] {
    if (rename("/volume1/pkg.next", "/volume1/pkg") != 0) _exit(99);
    const int fd = open("/run/raced", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || close(fd) != 0) _exit(99);
  });
  return UpdaterMain(argc, argv);
}
