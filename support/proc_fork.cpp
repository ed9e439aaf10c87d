#include <errno.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/internal/child.h"
#include "support/internal/sigchld.h"
#include "support/internal/source.h"
#include "support/lock.h"
#include "support/proc.h"

extern char **environ;

namespace {

// The child's environment under QUELB_PROC_KEEP_PATH_ONLY. A static array
// and the inherited "PATH=..." string: clearenv() and setenv() lock and
// allocate, which a child of a multi-threaded process must not do.
char *g_path_only_environ[2];

void KeepPathOnly() noexcept {
  char *path_entry = nullptr;
  for (char **e = environ; e && *e; ++e) {
    const char *s = *e;
    if (s[0] == 'P' && s[1] == 'A' && s[2] == 'T' && s[3] == 'H' && s[4] == '=') {
      path_entry = *e;
      break;
    }
  }
  g_path_only_environ[0] = path_entry;
  g_path_only_environ[1] = nullptr;
  environ = g_path_only_environ;
}

void CloseFdsFrom3() noexcept {
  long max = sysconf(_SC_OPEN_MAX);
  if (max <= 3) return;
  if (close_range(3, static_cast<unsigned>(max - 1), 0) == 0) return;
  for (long fd = 3; fd < max; ++fd) close(static_cast<int>(fd));
}

// Waits for the intermediate child of a detach: 1 when it ended with 0 (or
// was reaped by someone else), -1 otherwise.
pid_t WaitIntermediate(pid_t pid) noexcept {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r == -1 && errno == EINTR);
  if (r == -1) return errno == ECHILD ? 1 : -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

}  // namespace

pid_t QUELBProcFork(int flags) noexcept {
  QUELB_LOG_NAME("proc_fork.c");
  fflush(nullptr);

  // The status of the intermediate child is the only report of a detach;
  // keep it from being reaped by the kernel.
  quelb::SigchldSaved sigchld;
  if (flags & QUELB_PROC_DAEMON) sigchld = quelb::SigchldMakeWaitable();

  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    quelb::SigchldRestore(sigchld);
    errno = saved;
    return QUELB_FAIL(QUELB_ERR_FORK, -1);
  }
  if (pid > 0) {
    if (!(flags & QUELB_PROC_DAEMON)) return pid;
    pid_t result = WaitIntermediate(pid);
    quelb::SigchldRestore(sigchld);
    return result;
  }

  // Child.
  if (flags & QUELB_PROC_PRIO_ZERO) setpriority(PRIO_PROCESS, 0, 0);
  if (flags & QUELB_PROC_KEEP_PATH_ONLY) KeepPathOnly();
  if (flags & (QUELB_PROC_CLOSE_LOCKS | QUELB_PROC_CLOSE_FDS)) QUELBFileLockCloseAll();
  if (flags & QUELB_PROC_NULL_STDIO) quelb::ChildNullStdio(0x7);
  if (flags & QUELB_PROC_CLOSE_FDS) CloseFdsFrom3();
  if (flags & QUELB_PROC_DAEMON) {
    pid_t grandchild = fork();
    if (grandchild < 0) {
      QUELB_LOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
      _exit(255);
    }
    if (grandchild > 0) _exit(0);
    // The detached program gets the caller's SIGCHLD disposition back.
    quelb::SigchldRestore(sigchld);
    usleep(1);
  }
  if (flags & QUELB_PROC_SETSID) setsid();
  if (flags & QUELB_PROC_CHDIR_ROOT) {
    int ignored = chdir("/");  // on failure the child stays where the caller was
    (void)ignored;
  }
  return 0;
}
