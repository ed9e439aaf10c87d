#include "support/internal/sigchld.h"

#include <signal.h>

namespace quelb {

SigchldSaved SigchldMakeWaitable() noexcept {
  SigchldSaved saved;
  struct sigaction sa {};
  if (sigaction(SIGCHLD, nullptr, &sa) != 0) return saved;
  // The kernel looks at the handler's value alone: SIG_IGN given through
  // sa_sigaction with SA_SIGINFO reaps children just the same.
  if (sa.sa_handler == SIG_IGN) {
    saved.ignored = true;
    sa.sa_handler = SIG_DFL;
  }
  if (sa.sa_flags & SA_NOCLDWAIT) {
    saved.nocldwait = true;
    sa.sa_flags &= ~SA_NOCLDWAIT;
  }
  if (saved.changed() && sigaction(SIGCHLD, &sa, nullptr) != 0) return SigchldSaved{};
  return saved;
}

void SigchldRestore(const SigchldSaved &saved) noexcept {
  if (!saved.changed()) return;
  struct sigaction sa {};
  if (sigaction(SIGCHLD, nullptr, &sa) != 0) return;
  if (saved.ignored && sa.sa_handler == SIG_DFL) sa.sa_handler = SIG_IGN;
  if (saved.nocldwait) sa.sa_flags |= SA_NOCLDWAIT;
  sigaction(SIGCHLD, &sa, nullptr);
}

}  // namespace quelb
