#include <errno.h>
#include <unistd.h>

#include "support/internal/source.h"
#include "support/proc.h"

// One write that is retried when a signal interrupts it, three calls at
// most; a short count is returned as it is. errno is left as the caller had
// it.
ssize_t QUELBProcWrite(int fd, const void *buf, size_t count) noexcept {
  QUELB_LOG_NAME("proc_write.c");
  const int saved = errno;
  if (!buf || count == 0 || fd < 0) {
    QUELB_RECORD(QUELB_ERR_BAD_ARG);
    errno = saved;
    return -1;
  }
  ssize_t result = -1;
  for (int call = 0; call < 3; ++call) {
    errno = 0;
    result = write(fd, buf, count);
    if (result >= 0 || errno != EINTR) break;
  }
  errno = saved;
  return result;
}
