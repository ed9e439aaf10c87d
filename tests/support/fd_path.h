// The path that a *at call names, for the test hooks that replace such
// calls (tests/support/unlink_hook.h, tests/support/rename_hook.h).
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace fd_path {

// The path of name in dir into *path: name itself when it is absolute or dir
// is AT_FDCWD, else name in the directory that dir holds open, as /proc
// tells it. False for a null name, which the call itself refuses with
// EFAULT, and when /proc cannot tell.
inline bool NameAt(int dir, const char *name, std::string *path) {
  if (name == nullptr) return false;
  if (dir == AT_FDCWD || name[0] == '/') {
    *path = name;
    return true;
  }
  char link[64];
  char target[4096] = {};
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  if (readlink(link, target, sizeof target - 1) <= 0) return false;
  *path = std::string(target) + "/" + name;
  return true;
}

}  // namespace fd_path
