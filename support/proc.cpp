#include "support/proc.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/credentials.h"
#include "support/internal/argv.h"
#include "support/internal/child.h"
#include "support/internal/sigchld.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/lock.h"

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
  if (flags & QUELB_PROC_CLOSE_FDS) quelb::ChildCloseFrom(3);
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

int QUELBProcExecl(const char *path, int flags, const char *arg, ...) noexcept {
  QUELB_LOG_NAME("proc_execl.c");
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

int QUELBProcExec(const char *path, const char *arg1, const char *arg2, const char *arg3,
                  const char *arg4) noexcept {
  return QUELBProcExecl(path, 0xBB, arg1, arg2, arg3, arg4, nullptr);
}

pid_t QUELBProcForkCloseIO() noexcept {
  QUELB_LOG_NAME("proc_fork_close_io.c");
  // Whatever the caller has buffered is written once, by the caller, and not
  // a second time by a child that ends through exit().
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    QUELB_LOG(LOG_ERR, "fork error, errno=%m");
    return -1;
  }
  if (pid == 0) quelb::ChildNullStdio(0x7);
  return pid;
}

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

int QUELBFileReadUInt(const char *path) noexcept {
  if (!path) return -1;
  quelb::UniqueFile f(fopen(path, "re"));
  if (!f) return -1;
  unsigned value = 0;
  if (fscanf(f.get(), "%u\n", &value) != 1) return 0;
  return static_cast<int>(value);
}

int QUELBProcAlive(pid_t pid) noexcept { return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0; }
