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

#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/support/fd_call_hook.h"

namespace flock_hook {

struct Lock {
  static constexpr const char *kName = "flock_hook";
};
using BeforeLock = fd_call_hook::Before<Lock>;

}  // namespace flock_hook

extern "C" int flock(int fd, int operation) noexcept {
  if ((operation & (LOCK_SH | LOCK_EX)) != 0) flock_hook::BeforeLock::Calling(fd);
  return static_cast<int>(syscall(SYS_flock, fd, operation));
}
