// Races on what a started program is about to read, for tests: a program
// that includes this header (in one source only) has fork(2) replaced by a
// version that, while a BeforeFork object is armed, runs its action once,
// right before the next fork of this process, then forks as the C library
// does (its fork handlers included): as another process racing the caller
// would act between the caller's last look at a file and the moment the
// program it starts opens it. The action runs in the caller, before the
// child exists; it must not start a program itself.
//
//   fork_hook::BeforeFork race([] { mkfifo("/volume1/x", 0600); });
//   ... the code under test checks "/volume1/x", then starts a program on it ...
//   EXPECT_TRUE(race.ran()) << "no program was started";
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <utility>

namespace fork_hook {

class BeforeFork;

// The armed object, or null. Nothing else here has a constructor or a
// destructor of its own, so fork may run before main and after exit.
inline std::atomic<BeforeFork *> g_armed{nullptr};

// While the object lives, action runs once, right before the next fork of
// this process. A newer object takes the place of the one armed before it.
class BeforeFork {
 public:
  explicit BeforeFork(std::function<void()> action) : action_(std::move(action)) { g_armed = this; }
  ~BeforeFork() {
    BeforeFork *self = this;
    g_armed.compare_exchange_strong(self, nullptr);
  }
  BeforeFork(const BeforeFork &) = delete;
  BeforeFork &operator=(const BeforeFork &) = delete;

  // Whether the action ran.
  bool ran() const { return ran_; }

  // Before a fork: the action, if one is armed and has not run yet.
  static void Forking() {
    BeforeFork *armed = g_armed.load();
    if (armed == nullptr || !g_armed.compare_exchange_strong(armed, nullptr)) return;
    armed->action_();
    armed->ran_ = true;
  }

 private:
  std::function<void()> action_;
  bool ran_ = false;
};

}  // namespace fork_hook

extern "C" pid_t fork() noexcept {
  using Fork = pid_t (*)();
  static const Fork real = reinterpret_cast<Fork>(dlsym(RTLD_NEXT, "fork"));
  const int err = errno;
  fork_hook::BeforeFork::Forking();
  errno = err;
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real();
}
