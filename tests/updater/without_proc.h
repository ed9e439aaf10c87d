// Runs updater code where the mount points cannot be listed: in a child of
// the body whose own mount namespace has lost /proc, and with it
// "/proc/mounts". Shared by the tests of the room checks.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace without_proc {

// fn's result as the child's exit status; -1 when the child could not be set
// up or did not exit.
inline int Run(int (*fn)()) {
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  if (pid == 0) {
    // Only this child loses /proc.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/proc", MNT_DETACH) != 0) {
      _exit(200);
    }
    _exit(fn());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 200) {
    ADD_FAILURE() << "the child without /proc did not run to its end";
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace without_proc
