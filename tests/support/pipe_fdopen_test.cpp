// Pipes whose stream cannot be created: fdopen is replaced for this program
// and fails on request.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "support/error.h"
#include "support/pipe.h"
#include "tests/support/proc_probe.h"

namespace {
std::atomic<bool> g_fail_fdopen{false};
}

extern "C" FILE *fdopen(int fd, const char *mode) noexcept {
  using Fn = FILE *(*)(int, const char *);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdopen"));
  if (g_fail_fdopen) {
    errno = ENOMEM;
    return nullptr;
  }
  return real(fd, mode);
}

namespace {

using probe::InChild;

int OpenDescriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (struct dirent *de = readdir(d)) n += de->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

const std::string kSelf = probe::Self();

// Nothing is left behind: no descriptor, no child, no changed SIGCHLD
// action; a program that never ends on its own is not waited for (a wait
// would never return).
TEST(ProcPopen, StreamCreationFailureLeavesNothingRunning) {
  struct Case {
    const char *mode;
    const char *path;
    const char *arg;
  } cases[] = {
      {"r", kSelf.c_str(), "--idle"},
      {"w", kSelf.c_str(), "--idle"},
      {"w", "/bin/cat", nullptr},
  };
  for (const auto &c : cases) {
    for (auto handler : {SIG_DFL, SIG_IGN}) {
      SCOPED_TRACE(std::string(c.mode) + " " + c.path + (handler == SIG_IGN ? " SIG_IGN" : ""));
      InChild([&](std::string &fail) {
        signal(SIGCHLD, handler);
        const int before = OpenDescriptors();
        QUELBErrSet(0, nullptr, 0);
        g_fail_fdopen = true;
        FILE *fp = QUELBProcPopen(c.path, c.mode, c.arg, nullptr);
        g_fail_fdopen = false;
        CHILD_CHECK(fail, fp == nullptr);
        CHILD_CHECK_EQ(fail, QUELBErrGet(), 0x0900);
        CHILD_CHECK(fail, waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
        CHILD_CHECK_EQ(fail, OpenDescriptors(), before);
        struct sigaction now {};
        sigaction(SIGCHLD, nullptr, &now);
        CHILD_CHECK(fail, now.sa_handler == handler);
        // The pipe functions work on afterwards (with a program that ends
        // at the close, so that SIG_IGN does not let the system reap it
        // first).
        FILE *ok = QUELBProcPopen("/bin/sh", "w", "-c", "cat >/dev/null; exit 1", nullptr);
        CHILD_CHECK(fail, ok != nullptr);
        if (ok) CHILD_CHECK_EQ(fail, QUELBProcPclose(ok), 256);
      });
    }
  }
}

}  // namespace
