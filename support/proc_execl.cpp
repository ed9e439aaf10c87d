#include <errno.h>
#include <stdarg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/credentials.h"
#include "support/internal/argv.h"
#include "support/internal/sigchld.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/proc.h"

int QUELBProcExecl(const char *path, int flags, const char *arg, ...) noexcept {
  QUELB_LOG_NAME("proc_execl.c");
  // The argument vector is built before the fork, so that the child does
  // nothing but set itself up and exec.
  va_list ap;
  va_start(ap, arg);
  quelb::UniqueMalloc<char *> argv = quelb::ArgvFromVarargs(path, arg, ap);
  va_end(ap);
  if (!argv.get()) return QUELB_FAIL(QUELB_ERR_CHILD, -1);

  const quelb::SigchldSaved sigchld = quelb::SigchldMakeWaitable();
  pid_t pid = QUELBProcFork(flags);
  if (pid == 0) {
    // The program gets the caller's SIGCHLD disposition, not ours.
    quelb::SigchldRestore(sigchld);
    if ((flags & QUELB_PROC_RUN_AS_OWNER) && !CredByExecutableCore(path, true)) _exit(255);
    execv(path, argv.get());
    _exit(255);
  }

  int result;
  if (pid == -1) {
    result = -1;
  } else if (flags & QUELB_PROC_DAEMON) {
    // The detach succeeded (pid is 1, not a child of ours): the program runs
    // on its own and there is nothing to wait for.
    result = 0;
  } else {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, 0);
    } while (r == -1 && errno == EINTR);
    // With SIGCHLD made waitable above, ECHILD means someone else took the
    // status: the program's result is unknown.
    if (r == -1 || !WIFEXITED(status))
      result = -1;
    else
      result = WEXITSTATUS(status);
  }

  quelb::SigchldRestore(sigchld);
  if (result == -1) QUELB_RECORD(QUELB_ERR_CHILD);
  return result;
}
