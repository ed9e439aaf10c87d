// What the test hooks that act right before a call on an open file share
// (tests/support/flock_hook.h, tests/support/fchmod_hook.h): objects armed
// with a path prefix, whose action runs right before such a call on a file
// whose path, as /proc tells it, begins with that prefix. Each hook names
// its own kind (Tag), so that each has slots of its own.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace fd_call_hook {

// While the object lives, action runs right before the next call of its
// kind in this process (a child forked later has its own copy) on a file
// whose path begins with prefix: once, or before every such call with
// `every`. The action is given the path; calls that the action itself makes
// run no action. Up to four objects of a kind are armed at a time. Nothing
// else here has a constructor or a destructor of its own, so the hooked call
// may run before main and after exit.
template <typename Tag>
class Before {
 public:
  Before(std::string prefix, std::function<void(const std::string &path)> action,
         bool every = false)
      : prefix_(std::move(prefix)), action_(std::move(action)), every_(every) {
    for (std::atomic<Before *> &slot : armed_) {
      Before *empty = nullptr;
      if (slot.compare_exchange_strong(empty, this)) return;
    }
    fprintf(stderr, "%s: more than four armed at a time\n", Tag::kName);
    abort();
  }
  ~Before() { Disarm(); }
  Before(const Before &) = delete;
  Before &operator=(const Before &) = delete;

  // Whether the action ran, and how often.
  bool ran() const { return runs_ > 0; }
  int runs() const { return runs_.load(); }

  // Right before a call of this kind on fd: the action of each armed object
  // whose prefix the file's path begins with. errno stays as it was.
  static void Calling(int fd) {
    if (inAction_ || !AnyArmed()) return;
    const int saved = errno;
    char link[64];
    char target[4096] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (readlink(link, target, sizeof target - 1) > 0) RunFor(target);
    errno = saved;
  }

 private:
  static bool AnyArmed() {
    for (std::atomic<Before *> &slot : armed_)
      if (slot.load() != nullptr) return true;
    return false;
  }

  static void RunFor(const std::string &path) {
    for (std::atomic<Before *> &slot : armed_) {
      Before *armed = slot.load();
      if (armed == nullptr || path.compare(0, armed->prefix_.size(), armed->prefix_) != 0)
        continue;
      if (!armed->every_) armed->Disarm();
      inAction_ = true;
      armed->action_(path);
      inAction_ = false;
      ++armed->runs_;
    }
  }

  void Disarm() {
    for (std::atomic<Before *> &slot : armed_) {
      Before *self = this;
      slot.compare_exchange_strong(self, nullptr);
    }
  }

  // The armed objects of this kind; empty slots are null.
  static inline std::atomic<Before *> armed_[4];
  // Set while an action runs on this thread.
  static inline thread_local bool inAction_ = false;

  std::string prefix_;
  std::function<void(const std::string &)> action_;
  bool every_;
  std::atomic<int> runs_{0};
};

}  // namespace fd_call_hook
