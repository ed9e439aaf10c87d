#include "support/internal/child.h"

#include <fcntl.h>
#include <unistd.h>

namespace quelb {

void ChildNullStdio(unsigned targets) noexcept {
  // Deliberately without O_CLOEXEC: when the open itself lands on a standard
  // descriptor, that descriptor must survive the exec.
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return;
  for (int target = 0; target <= 2; ++target) {
    if ((targets & (1u << target)) && fd != target) dup2(fd, target);
  }
  if (fd > 2) close(fd);
}

}  // namespace quelb
