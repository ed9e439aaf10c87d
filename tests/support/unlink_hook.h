// Races on a removed name for tests: a program that includes this header (in
// one source only) has unlink(2) and unlinkat(2) replaced by versions that
// remove as the system calls do and then, while an AfterUnlink object has
// armed the path, run its action once, right after that removal of exactly
// that path and whatever the removal's result (nothing there, a refusal): as
// another process racing the caller would act between the removal and
// whatever the caller does next. The caller sees errno as the removal left
// it. The path of unlinkat(dir, name) is name in the directory that dir
// holds open, as /proc tells it (name itself when it is absolute or dir is
// AT_FDCWD; fd_path::NameAt); a null name is no path, and the call fails
// as the system call does.
//
//   unlink_hook::AfterUnlink race("/tmp/x", [] { symlink("/run/victim", "/tmp/x"); });
//   ... the code under test removes "/tmp/x", then creates it ...
//   EXPECT_TRUE(race.ran()) << "the name was never removed";
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "tests/support/fd_path.h"

namespace unlink_hook {

class AfterUnlink;

// The armed object, or null. Nothing else here has a constructor or a
// destructor of its own, so unlink may run before main and after exit.
inline std::atomic<AfterUnlink *> g_armed{nullptr};

// While the object lives, action runs once, right after the next unlink of
// exactly path in this process (a child forked later has its own copy). A
// newer object takes the place of the one armed before it.
class AfterUnlink {
 public:
  AfterUnlink(std::string path, std::function<void()> action)
      : path_(std::move(path)), action_(std::move(action)) {
    g_armed = this;
  }
  ~AfterUnlink() {
    AfterUnlink *self = this;
    g_armed.compare_exchange_strong(self, nullptr);
  }
  AfterUnlink(const AfterUnlink &) = delete;
  AfterUnlink &operator=(const AfterUnlink &) = delete;

  // Whether the action ran.
  bool ran() const { return ran_; }

  // After unlink(path): the action, if path is the armed one and it has not
  // run yet.
  static void Unlinked(const char *path) {
    AfterUnlink *armed = g_armed.load();
    if (armed == nullptr || path == nullptr || armed->path_ != path) return;
    if (!g_armed.compare_exchange_strong(armed, nullptr)) return;
    armed->action_();
    armed->ran_ = true;
  }

 private:
  std::string path_;
  std::function<void()> action_;
  bool ran_ = false;
};

}  // namespace unlink_hook

extern "C" int unlink(const char *path) noexcept {
  const int r = static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
  const int err = errno;
  unlink_hook::AfterUnlink::Unlinked(path);
  errno = err;
  return r;
}

extern "C" int unlinkat(int dir, const char *name, int flags) noexcept {
  const int r = static_cast<int>(syscall(SYS_unlinkat, dir, name, flags));
  const int err = errno;
  std::string path;
  if (unlink_hook::g_armed.load() != nullptr && fd_path::NameAt(dir, name, &path)) {
    unlink_hook::AfterUnlink::Unlinked(path.c_str());
  }
  errno = err;
  return r;
}
