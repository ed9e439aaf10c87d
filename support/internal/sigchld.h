// Keeping children waitable. With SIGCHLD ignored (SIG_IGN) or flagged
// SA_NOCLDWAIT the kernel reaps ended children itself and a wait can only
// fail with ECHILD, losing the status. The waiting functions switch to a
// disposition that keeps the child for the wait and put the caller's back
// afterwards.
#pragma once

#include <signal.h>

namespace quelb {

struct SigchldSaved {
  bool ignored = false;    // the handler was SIG_IGN
  bool nocldwait = false;  // the flags held SA_NOCLDWAIT
  bool changed() const noexcept { return ignored || nocldwait; }
};

// Installs the current SIGCHLD action with SIG_IGN replaced by SIG_DFL and
// without SA_NOCLDWAIT; returns what was changed.
SigchldSaved SigchldMakeWaitable() noexcept;
// Puts back what SigchldMakeWaitable changed, keeping any other change made
// to the action in the meantime: SIG_IGN again while the handler is still
// SIG_DFL, SA_NOCLDWAIT added again.
void SigchldRestore(const SigchldSaved &saved) noexcept;

}  // namespace quelb
