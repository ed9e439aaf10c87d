#include <errno.h>
#include <stdio.h>

#include "support/internal/source.h"
#include "support/proc.h"

// fgets that retries a read interrupted by a signal, three calls at most;
// errno is left as the caller had it.
char *QUELBProcFgets(char *buf, int size, FILE *fp) noexcept {
  QUELB_LOG_NAME("proc_fgets.c");
  const int saved = errno;
  if (!buf || !fp || size <= 0) {
    QUELB_RECORD(QUELB_ERR_BAD_ARG);
    errno = saved;
    return nullptr;
  }
  char *result = nullptr;
  for (int call = 0; call < 3; ++call) {
    errno = 0;
    result = fgets(buf, size, fp);
    if (result || errno != EINTR) break;
  }
  errno = saved;
  return result;
}
