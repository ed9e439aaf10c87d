#include <stdarg.h>
#include <sys/wait.h>

#include "support/internal/argv.h"
#include "support/internal/exec_wait.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/proc.h"

QUELB_SOURCE_NAME("proc_execl.c");

int QUELBProcExecl(const char *path, int flags, const char *arg, ...) noexcept {
  // The argument vector is built before the fork, so that the child does
  // nothing but set itself up and exec.
  va_list ap;
  va_start(ap, arg);
  quelb::UniqueMalloc<char *> argv = quelb::ArgvFromVarargs(path, arg, ap);
  va_end(ap);
  if (!argv.get()) return QUELB_FAIL(QUELB_ERR_CHILD, -1);

  int status = 0;
  int result;
  switch (quelb::ExecvWait(path, flags, argv.get(), &status)) {
    case 0:
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    case 1:
      result = 0;  // detached: nothing to wait for
      break;
    default:
      result = -1;
      break;
  }
  if (result == -1) QUELB_RECORD(QUELB_ERR_CHILD);
  return result;
}
