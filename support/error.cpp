#include "support/error.h"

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
