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

void ChildCloseFrom(int lowest) noexcept {
  const long max = sysconf(_SC_OPEN_MAX);
  if (max <= lowest) return;
  if (close_range(static_cast<unsigned>(lowest), static_cast<unsigned>(max - 1), 0) == 0) return;
  for (long fd = lowest; fd < max; ++fd) close(static_cast<int>(fd));
}

}  // namespace quelb
