// Fork, exec and wait on a finished argument vector: the work of
// QUELBProcExecl, for callers that need the child's whole wait status (how
// it ended, not only its exit code).
#pragma once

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
