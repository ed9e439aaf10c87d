// Races on a file that is about to be locked, for tests: a program that
// includes this header (in one source only) has flock(2) replaced by a
// version that, while a BeforeLock object has armed a prefix, runs its
// action right before a flock that takes a lock (LOCK_SH or LOCK_EX, not
// LOCK_UN) on a file whose path, as /proc tells it, begins with that prefix,
// and then locks as the system call does: as another process racing the
// caller would act between the making of a file and its lock. The action is
// given the path. Locks that the action itself takes run no action.
//
//   flock_hook::BeforeLock race("/tmp/x.", [](const std::string &fresh) { ... });
//   ... the code under test makes "/tmp/x.XXXXXX" and locks it ...
//   EXPECT_TRUE(race.ran()) << "nothing was locked";
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace flock_hook {

class BeforeLock;

// The armed objects; empty slots are null. Nothing else here has a
// constructor or a destructor of its own, so flock may run before main and
// after exit.
inline std::atomic<BeforeLock *> g_armed[4];
// Set while an action runs on this thread: its own locks run no action.
inline thread_local bool t_inAction = false;

// While the object lives, action runs right before the next lock in this
// process (a child forked later has its own copy) of a file whose path
// begins with prefix: once, or before every such lock with `every`. Up to
// four objects are armed at a time.
class BeforeLock {
 public:
  BeforeLock(std::string prefix, std::function<void(const std::string &path)> action,
             bool every = false)
      : prefix_(std::move(prefix)), action_(std::move(action)), every_(every) {
    for (std::atomic<BeforeLock *> &slot : g_armed) {
      BeforeLock *empty = nullptr;
      if (slot.compare_exchange_strong(empty, this)) return;
    }
    fprintf(stderr, "flock_hook: more than four armed at a time\n");
    abort();
  }
  ~BeforeLock() { Disarm(); }
  BeforeLock(const BeforeLock &) = delete;
  BeforeLock &operator=(const BeforeLock &) = delete;

  // Whether the action ran, and how often.
  bool ran() const { return runs_ > 0; }
  int runs() const { return runs_.load(); }

  // Before a lock of path: the action of each armed object whose prefix
  // path begins with.
  static void Locking(const std::string &path) {
    if (t_inAction) return;
    for (std::atomic<BeforeLock *> &slot : g_armed) {
      BeforeLock *armed = slot.load();
      if (armed == nullptr || path.compare(0, armed->prefix_.size(), armed->prefix_) != 0)
        continue;
      if (!armed->every_) armed->Disarm();
      t_inAction = true;
      armed->action_(path);
      t_inAction = false;
      ++armed->runs_;
    }
  }

  static bool AnyArmed() {
    for (std::atomic<BeforeLock *> &slot : g_armed)
      if (slot.load() != nullptr) return true;
    return false;
  }

 private:
  void Disarm() {
    for (std::atomic<BeforeLock *> &slot : g_armed) {
      BeforeLock *self = this;
      slot.compare_exchange_strong(self, nullptr);
    }
  }

  std::string prefix_;
  std::function<void(const std::string &)> action_;
  bool every_;
  std::atomic<int> runs_{0};
};

}  // namespace flock_hook

extern "C" int flock(int fd, int operation) noexcept {
  const int saved = errno;
  if ((operation & (LOCK_SH | LOCK_EX)) != 0 && flock_hook::BeforeLock::AnyArmed() &&
      !flock_hook::t_inAction) {
    char link[64];
    char target[4096] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (readlink(link, target, sizeof target - 1) > 0) flock_hook::BeforeLock::Locking(target);
  }
  errno = saved;
  return static_cast<int>(syscall(SYS_flock, fd, operation));
}
