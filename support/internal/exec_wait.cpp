#include "support/internal/exec_wait.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/credentials.h"
#include "support/internal/sigchld.h"
#include "support/proc.h"

namespace quelb {

int ExecvWait(const char *path, int flags, char *const argv[], int *status) noexcept {
  const SigchldSaved sigchld = SigchldMakeWaitable();
  pid_t pid = QUELBProcFork(flags);
  if (pid == 0) {
    // The program gets the caller's SIGCHLD disposition, not ours.
    SigchldRestore(sigchld);
    if ((flags & QUELB_PROC_RUN_AS_OWNER) && !CredByExecutableCore(path, true)) _exit(255);
    execv(path, argv);
    _exit(255);
  }

  int result;
  if (pid == -1) {
    result = -1;
  } else if (flags & QUELB_PROC_DAEMON) {
    // The detach succeeded (pid is 1, not a child of ours): the program runs
    // on its own and there is nothing to wait for.
    result = 1;
  } else {
    int raw = 0;
    pid_t r;
    do {
      r = waitpid(pid, &raw, 0);
    } while (r == -1 && errno == EINTR);
    // With SIGCHLD made waitable above, ECHILD means someone else took the
    // status: the program's result is unknown.
    if (r == -1) {
      result = -1;
    } else {
      *status = raw;
      result = 0;
    }
  }
  SigchldRestore(sigchld);
  return result;
}

}  // namespace quelb
