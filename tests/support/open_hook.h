// Races on a name that is about to be opened, for tests: a program that
// includes this header (in one source only) has open(2) and openat(2)
// replaced by versions that, while a BeforeOpen object has armed a path,
// run its action right before an open of exactly that path (or, armed as a
// prefix, of any path that begins with it), and then open as the system
// calls do: as another process racing the caller would act
// between the caller's last look at the name and its open. The path of
// openat(dir, name) is name in the directory that dir holds open, as /proc
// tells it (name itself when it is absolute or dir is AT_FDCWD;
// fd_path::NameAt); a null name is no path, and the call fails as the
// system call does. Opens that the action itself makes run no action.
//
//   open_hook::BeforeOpen race("/volume1/x", [] { rename("/volume1/y", "/volume1/x"); });
//   ... the code under test looks at "/volume1/x", then opens it ...
//   EXPECT_TRUE(race.ran()) << "the name was never opened";
//
//   open_hook::BeforeOpen count("/volume1/x", [] {}, true);  // every open counted
//   EXPECT_EQ(count.runs(), 1);
//
//   // The next open of any path that begins with "/tmp/x.".
//   open_hook::BeforeOpen any("/tmp/x.", [] { ... }, false, open_hook::Match::kPrefix);
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "tests/support/fd_path.h"

namespace open_hook {

class BeforeOpen;

// How an armed path is matched: the path opened is exactly it, or begins
// with it.
enum class Match { kExact, kPrefix };

// The armed objects; empty slots are null. Nothing else here has a
// constructor or a destructor of its own, so open may run before main and
// after exit.
inline std::atomic<BeforeOpen *> g_armed[4];
// Set while an action runs on this thread: its own opens run no action.
inline thread_local bool t_inAction = false;

// While the object lives, action runs right before the next open in this
// process (a child forked later has its own copy) of exactly path (or of a
// path that begins with it, with Match::kPrefix): once, or before every such
// open with `every`. Up to four objects are armed at a time, each for its
// own path.
class BeforeOpen {
 public:
  BeforeOpen(std::string path, std::function<void()> action, bool every = false,
             Match match = Match::kExact)
      : path_(std::move(path)), action_(std::move(action)), every_(every), match_(match) {
    for (std::atomic<BeforeOpen *> &slot : g_armed) {
      BeforeOpen *empty = nullptr;
      if (slot.compare_exchange_strong(empty, this)) return;
    }
    fprintf(stderr, "open_hook: more than four armed at a time\n");
    abort();
  }
  ~BeforeOpen() { Disarm(); }
  BeforeOpen(const BeforeOpen &) = delete;
  BeforeOpen &operator=(const BeforeOpen &) = delete;

  // Whether the action ran, and how often.
  bool ran() const { return runs_ > 0; }
  int runs() const { return runs_.load(); }

  // Before an open of path: the action of each armed object that matches
  // it.
  static void Opening(const char *path) {
    if (path == nullptr || t_inAction) return;
    for (std::atomic<BeforeOpen *> &slot : g_armed) {
      BeforeOpen *armed = slot.load();
      if (armed == nullptr || !armed->Matches(path)) continue;
      if (!armed->every_) armed->Disarm();
      t_inAction = true;
      armed->action_();
      t_inAction = false;
      ++armed->runs_;
    }
  }

  static bool AnyArmed() {
    for (std::atomic<BeforeOpen *> &slot : g_armed)
      if (slot.load() != nullptr) return true;
    return false;
  }

 private:
  // Whether an open of path runs the action.
  bool Matches(const char *path) const {
    return match_ == Match::kPrefix ? strncmp(path, path_.c_str(), path_.size()) == 0
                                    : path_ == path;
  }

  void Disarm() {
    for (std::atomic<BeforeOpen *> &slot : g_armed) {
      BeforeOpen *self = this;
      slot.compare_exchange_strong(self, nullptr);
    }
  }

  std::string path_;
  std::function<void()> action_;
  bool every_;
  Match match_;
  std::atomic<int> runs_{0};
};

// The mode argument of an open that creates.
inline bool TakesMode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// openat(dir, name, flags, mode) after the armed actions for its path.
inline int OpenAt(int dir, const char *name, int flags, mode_t mode) {
  const int saved = errno;
  std::string path;
  if (BeforeOpen::AnyArmed() && !t_inAction && fd_path::NameAt(dir, name, &path)) {
    BeforeOpen::Opening(path.c_str());
  }
  errno = saved;
  return static_cast<int>(syscall(SYS_openat, dir, name, flags, mode));
}

}  // namespace open_hook

extern "C" int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (open_hook::TakesMode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return open_hook::OpenAt(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int dir, const char *name, int flags, ...) {
  mode_t mode = 0;
  if (open_hook::TakesMode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return open_hook::OpenAt(dir, name, flags, mode);
}

// The same calls under their large-file names, which are the same on a
// 64-bit system.
extern "C" int open64(const char *path, int flags, ...) __attribute__((alias("open")));
extern "C" int openat64(int dir, const char *name, int flags, ...) __attribute__((alias("openat")));
