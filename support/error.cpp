#include "support/error.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "support/internal/source.h"
#include "support/internal/unique.h"

namespace {
struct LastError {
  int code;
  const char *file;
  int line;
};
thread_local LastError g_last_error = {0, nullptr, 0};
}  // namespace

int QUELBErrGet() noexcept { return g_last_error.code; }

const char *QUELBErrGetFile() noexcept { return g_last_error.file; }

int QUELBErrGetLine() noexcept { return g_last_error.line; }

void QUELBErrSet(int code, const char *file, int line) noexcept {
  g_last_error.code = code;
  g_last_error.file = file;
  g_last_error.line = line;
}

const char *QUELBErrFileText() noexcept {
  return g_last_error.file ? g_last_error.file : "(null)";
}

// Appends msg and a newline to path. A line that may not have reached the
// disk (failed flush, sync or close) is a failure: the caller keeps the log.
int QUELBErrorLogSet(const char *path, const char *msg) noexcept {
  QUELB_LOG_NAME("error_log_set.c");
  if (!path || !msg) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);

  quelb::UniqueFile f(fopen(path, "a+e"));
  if (!f) return QUELB_FAIL(QUELB_ERR_OPEN, -1);

  // fputs, not fprintf: no length limit on msg.
  if (fputs(msg, f.get()) == EOF || fputs("\n", f.get()) == EOF)
    return QUELB_FAIL(QUELB_ERR_WRITE, -1);
  if (fflush(f.get()) != 0) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
  // Pipes, character devices and read-only mounts cannot be synced; the
  // line is written all the same.
  if (fsync(fileno(f.get())) != 0 && errno != EINVAL && errno != EROFS)
    return QUELB_FAIL(QUELB_ERR_WRITE, -1);
  if (f.close() != 0) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
  return 0;
}
