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

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/support/fd_call_hook.h"

namespace fchmod_hook {

struct Chmod {
  static constexpr const char *kName = "fchmod_hook";
};
using BeforeChmod = fd_call_hook::Before<Chmod>;

}  // namespace fchmod_hook

extern "C" int fchmod(int fd, mode_t mode) noexcept {
  fchmod_hook::BeforeChmod::Calling(fd);
  return static_cast<int>(syscall(SYS_fchmod, fd, mode));
}
