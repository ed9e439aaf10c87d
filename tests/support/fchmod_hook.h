// A look at a file right before it is given a mode, for tests: a program
// that includes this header (in one source only) has fchmod(2) replaced by
// a version that, while a BeforeChmod object has armed a prefix, runs its
// action right before an fchmod of a file whose path, as /proc tells it,
// begins with that prefix, and then changes the mode as the system call
// does. The action is given the path. Calls that the action itself makes
// run no action.
//
//   fchmod_hook::BeforeChmod look("/tmp/x.", [](const std::string &fresh) { ... });
//   ... the code under test makes "/tmp/x.XXXXXX" and gives it its mode ...
//   EXPECT_TRUE(look.ran()) << "no mode was given";
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace fchmod_hook {

class BeforeChmod;

// The armed objects; empty slots are null. Nothing else here has a
// constructor or a destructor of its own, so fchmod may run before main and
// after exit.
inline std::atomic<BeforeChmod *> g_armed[4];
// Set while an action runs on this thread: its own calls run no action.
inline thread_local bool t_inAction = false;

// While the object lives, action runs right before the next fchmod in this
// process (a child forked later has its own copy) of a file whose path
// begins with prefix: once, or before every such call with `every`. Up to
// four objects are armed at a time.
class BeforeChmod {
 public:
  BeforeChmod(std::string prefix, std::function<void(const std::string &path)> action,
              bool every = false)
      : prefix_(std::move(prefix)), action_(std::move(action)), every_(every) {
    for (std::atomic<BeforeChmod *> &slot : g_armed) {
      BeforeChmod *empty = nullptr;
      if (slot.compare_exchange_strong(empty, this)) return;
    }
    fprintf(stderr, "fchmod_hook: more than four armed at a time\n");
    abort();
  }
  ~BeforeChmod() { Disarm(); }
  BeforeChmod(const BeforeChmod &) = delete;
  BeforeChmod &operator=(const BeforeChmod &) = delete;

  // Whether the action ran, and how often.
  bool ran() const { return runs_ > 0; }
  int runs() const { return runs_.load(); }

  // Before an fchmod of path: the action of each armed object whose prefix
  // path begins with.
  static void Changing(const std::string &path) {
    if (t_inAction) return;
    for (std::atomic<BeforeChmod *> &slot : g_armed) {
      BeforeChmod *armed = slot.load();
      if (armed == nullptr || path.compare(0, armed->prefix_.size(), armed->prefix_) != 0) continue;
      if (!armed->every_) armed->Disarm();
      t_inAction = true;
      armed->action_(path);
      t_inAction = false;
      ++armed->runs_;
    }
  }

  static bool AnyArmed() {
    for (std::atomic<BeforeChmod *> &slot : g_armed)
      if (slot.load() != nullptr) return true;
    return false;
  }

 private:
  void Disarm() {
    for (std::atomic<BeforeChmod *> &slot : g_armed) {
      BeforeChmod *self = this;
      slot.compare_exchange_strong(self, nullptr);
    }
  }

  std::string prefix_;
  std::function<void(const std::string &)> action_;
  bool every_;
  std::atomic<int> runs_{0};
};

}  // namespace fchmod_hook

extern "C" int fchmod(int fd, mode_t mode) noexcept {
  const int saved = errno;
  if (fchmod_hook::BeforeChmod::AnyArmed() && !fchmod_hook::t_inAction) {
    char link[64];
    char target[4096] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (readlink(link, target, sizeof target - 1) > 0) fchmod_hook::BeforeChmod::Changing(target);
  }
  errno = saved;
  return static_cast<int>(syscall(SYS_fchmod, fd, mode));
}
