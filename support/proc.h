// Child processes: fork with a prepared child, fork-exec-wait, and small
// process-level helpers. Pipes to programs are in support/pipe.h.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

// Child set-up flags of QUELBProcFork and QUELBProcExecl.
enum : int {
  QUELB_PROC_NULL_STDIO = 0x01,
  QUELB_PROC_CLOSE_LOCKS = 0x02,
  QUELB_PROC_CLOSE_FDS = 0x04,
  QUELB_PROC_KEEP_PATH_ONLY = 0x08,
  QUELB_PROC_CHDIR_ROOT = 0x10,
  QUELB_PROC_SETSID = 0x20,
  QUELB_PROC_DAEMON = 0x40,
  QUELB_PROC_PRIO_ZERO = 0x80,
  QUELB_PROC_RUN_AS_OWNER = 0x100,
};

pid_t QUELBProcFork(int flags) noexcept;
int QUELBProcExecl(const char *path, int flags, const char *arg, ...) noexcept;
int QUELBProcExec(const char *path, const char *arg1, const char *arg2, const char *arg3,
                  const char *arg4) noexcept;
pid_t QUELBProcForkCloseIO() noexcept;
char *QUELBProcFgets(char *buf, int size, FILE *fp) noexcept;
ssize_t QUELBProcWrite(int fd, const void *buf, size_t count) noexcept;
int QUELBFileReadUInt(const char *path) noexcept;
int QUELBProcAlive(pid_t pid) noexcept;

// Fork, exec and wait on a finished argument vector: the work of
// QUELBProcExecl, for callers that need the child's whole wait status (how
// it ended, not only its exit code).
namespace quelb {

// Forks with QUELBProcFork(flags); the child takes the caller's SIGCHLD
// disposition back, takes the identity of path's owner under
// QUELB_PROC_RUN_AS_OWNER, and runs execv(path, argv) (status 255 when any of
// that fails). The parent keeps SIGCHLD waitable while it waits.
// Returns 0 with the raw wait status in *status; 1 when QUELB_PROC_DAEMON
// detached the program (nothing to wait for; *status untouched); -1 when the
// fork or the wait failed (someone else took the status).
int ExecvWait(const char *path, int flags, char *const argv[], int *status) noexcept;

}  // namespace quelb
