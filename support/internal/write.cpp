#include "support/internal/write.h"

#include <errno.h>
#include <unistd.h>

namespace quelb {

ssize_t WriteRetried(int fd, const void *buf, size_t count) noexcept {
  ssize_t result = -1;
  for (int call = 0; call < 3; ++call) {
    errno = 0;
    result = write(fd, buf, count);
    if (result >= 0 || errno != EINTR) break;
  }
  return result;
}

}  // namespace quelb
