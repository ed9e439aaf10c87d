// Races on a name that is being put in place, for tests: a program that
// includes this header (in one source only) has renameat2(2) replaced by a
// version that, while a BeforeRename object has armed a new name and a
// rename flag, runs its action right before a rename to exactly that name
// with that flag, and then renames as the system call does: as
// another process racing the caller would act between the caller's last
// look at the name and its rename. The new name of renameat2(dir, name) is
// name in the directory that dir holds open, as /proc tells it (name itself
// when it is absolute or dir is AT_FDCWD; fd_path::NameAt); a null name is
// no path, and the call fails as the system call does.
//
//   rename_hook::BeforeRename race("/tmp/x", RENAME_NOREPLACE, [] { mkdir("/tmp/x", 0777); });
//   ... the code under test makes a new entry beside "/tmp/x" and puts it there ...
//   EXPECT_TRUE(race.ran()) << "nothing was put at the name";
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "tests/support/fd_path.h"

namespace rename_hook {

class BeforeRename;

// The armed objects; empty slots are null. Nothing else here has a
// constructor or a destructor of its own, so renameat2 may run before main
// and after exit.
inline std::atomic<BeforeRename *> g_armed[4];

// While the object lives, action runs right before the next renameat2 in
// this process (a child forked later has its own copy) whose new name is
// exactly path and whose flags hold `flag`: once, or before every such
// rename with `every`. Up to four objects are armed at a time, each for its
// own name and flag.
class BeforeRename {
 public:
  BeforeRename(std::string path, unsigned int flag, std::function<void()> action,
               bool every = false)
      : path_(std::move(path)), flag_(flag), action_(std::move(action)), every_(every) {
    for (std::atomic<BeforeRename *> &slot : g_armed) {
      BeforeRename *empty = nullptr;
      if (slot.compare_exchange_strong(empty, this)) return;
    }
    fprintf(stderr, "rename_hook: more than four armed at a time\n");
    abort();
  }
  ~BeforeRename() { Disarm(); }
  BeforeRename(const BeforeRename &) = delete;
  BeforeRename &operator=(const BeforeRename &) = delete;

  // Whether the action ran, and how often.
  bool ran() const { return runs_ > 0; }
  int runs() const { return runs_; }

  // Before renameat2(..., path, flags): the action of each armed object
  // whose path and flag these are.
  static void Renaming(const char *path, unsigned int flags) {
    if (path == nullptr) return;
    for (std::atomic<BeforeRename *> &slot : g_armed) {
      BeforeRename *armed = slot.load();
      if (armed == nullptr || (flags & armed->flag_) == 0 || armed->path_ != path) continue;
      if (!armed->every_) armed->Disarm();
      armed->action_();
      ++armed->runs_;
    }
  }

  static bool AnyArmed() {
    for (std::atomic<BeforeRename *> &slot : g_armed)
      if (slot.load() != nullptr) return true;
    return false;
  }

 private:
  void Disarm() {
    for (std::atomic<BeforeRename *> &slot : g_armed) {
      BeforeRename *self = this;
      slot.compare_exchange_strong(self, nullptr);
    }
  }

  std::string path_;
  unsigned int flag_;
  std::function<void()> action_;
  bool every_;
  int runs_ = 0;
};

}  // namespace rename_hook

extern "C" int renameat2(int oldDir, const char *oldPath, int newDir, const char *newPath,
                         unsigned int flags) noexcept {
  const int saved = errno;
  std::string path;
  if (rename_hook::BeforeRename::AnyArmed() && fd_path::NameAt(newDir, newPath, &path)) {
    rename_hook::BeforeRename::Renaming(path.c_str(), flags);
  }
  errno = saved;
  return static_cast<int>(syscall(SYS_renameat2, oldDir, oldPath, newDir, newPath, flags));
}
