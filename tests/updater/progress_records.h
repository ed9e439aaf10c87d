// Every progress record that this process writes, in order, for tests that
// call the updater's steps directly: a program that includes this header (in
// one source only) has pwrite(2) replaced by a version that writes as the
// system call does and, while a Recorder lives, keeps the bytes of every
// write whose descriptor names "/tmp/update.progress". The file itself only
// shows the last record, each being written over the start of it.
//
//   progress_records::Recorder progress;
//   ... the code under test writes P:65, P:70 ...
//   EXPECT_EQ(progress.Short(), (std::vector<std::string>{"P:65", "P:70"}));
#pragma once

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace progress_records {

class Recorder;

// The recorder that is listening, or null. Nothing else here has a
// constructor or a destructor of its own, so pwrite may run before main and
// after exit.
inline std::atomic<Recorder *> g_listening{nullptr};

// While the object lives, the records written in this process (a child
// forked later has its own copy) are kept in it. A newer object takes the
// place of the one listening before it.
class Recorder {
 public:
  Recorder() { g_listening = this; }
  ~Recorder() {
    Recorder *self = this;
    g_listening.compare_exchange_strong(self, nullptr);
  }
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // The records so far, as a run's are given (sandbox::RunResult): with the
  // trailing ':' and blanks removed, "P:65".
  std::vector<std::string> Short() const {
    sandbox::RunResult run;
    run.progress_writes = writes_;
    return run.ShortProgress();
  }

  // After a write of n bytes from buf to fd at offset: kept when fd names the
  // progress file.
  static void Written(int fd, const void *buf, ssize_t n, off_t offset) {
    Recorder *listening = g_listening.load();
    if (listening == nullptr || n <= 0) return;
    char link[32];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(link, target, sizeof target);
    constexpr char kProgress[] = "/tmp/update.progress";
    if (len != static_cast<ssize_t>(strlen(kProgress)) ||
        memcmp(target, kProgress, static_cast<size_t>(len)) != 0)
      return;
    listening->writes_.push_back(
        {getpid(), offset, std::string(static_cast<const char *>(buf), static_cast<size_t>(n))});
  }

 private:
  std::vector<sandbox::ProgressWrite> writes_;
};

}  // namespace progress_records

extern "C" ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  const ssize_t n = syscall(SYS_pwrite64, fd, buf, count, offset);
  const int err = errno;
  progress_records::Recorder::Written(fd, buf, n, offset);
  errno = err;
  return n;
}
