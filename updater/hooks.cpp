// The built-in pre- and post-update hooks: the table runner and the cluster
// step's two actions.
#include "updater/hooks.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "support/file.h"
#include "support/internal/sigchld.h"
#include "support/internal/source.h"
#include "support/proc.h"
#include "updater/ccc.h"

namespace {

constexpr const char kVersionFile[] = "/etc.defaults/VERSION";

constexpr HookEntry kPreUpdateHooks[] = {
    {0, UPDTHookCccPrepare, kHookHard},
    {0, nullptr, 0},
};

constexpr HookEntry kPostUpdateHooks[] = {
    {0, UPDTHookCccRollback, kHookHard},
    {0, nullptr, 0},
};

// The installed build as the 32-bit number the entries' versions are
// compared with (unsigned): a negative build counts as its unsigned form, one
// beyond 32 bits as the largest, never as what is left of its low bits.
unsigned BuildNumber(const char *text) noexcept {
  const long value = strtol(text, nullptr, 10);
  if (value > static_cast<long>(UINT32_MAX)) return UINT32_MAX;
  if (value < INT32_MIN) return static_cast<uint32_t>(INT32_MIN);
  return static_cast<uint32_t>(value);
}

}  // namespace

int UPDTHookRunAll(int pre) noexcept {
  return UPDTHookRunTable(pre == 1 ? kPreUpdateHooks : kPostUpdateHooks, pre);
}

int UPDTHookRunTable(const HookEntry *table, int pre) noexcept {
  QUELB_LOG_NAME("updater_hook.c");
  char buildText[16] = {};
  if (QUELBFileGetKeyValue(kVersionFile, "buildnumber", buildText, sizeof buildText, 0) < 0)
    QUELB_LOG(LOG_ERR, "Failed to get buildnum from %s", kVersionFile);
  const unsigned build = BuildNumber(buildText);

  for (const HookEntry *entry = table; entry->action; ++entry) {
    const int r = UPDTHookRunEntry(entry, build);
    if (r == 0) continue;
    if (pre != 1) {
      QUELB_LOG(LOG_ERR, "post-hook of version %d failed, err=%d", static_cast<int>(entry->version),
                r);
    } else if (entry->type == kHookHard) {
      QUELB_LOG(LOG_ERR, "upgrade flow is interruptted by hard type pre-hook, err=%d", r);
      return r;
    }
  }
  return 0;
}

int UPDTHookRunEntry(const HookEntry *entry, unsigned int build) noexcept {
  QUELB_LOG_NAME("updater_hook.c");
  if (!entry) {
    QUELB_LOG(LOG_ERR, "bad parameter");
    return -1;
  }
  if (entry->version != 0) {
    if (entry->version < build) return 0;
    QUELB_LOG(LOG_ERR, "execute hook action for version: %d", static_cast<int>(entry->version));
  }
  const int r = UPDTHookRunAction(entry->action);
  if (r != 0) QUELB_LOG(LOG_ERR, "failed to execute action: %d", static_cast<int>(entry->version));
  return r;
}

int UPDTHookRunAction(int (*action)()) noexcept {
  QUELB_LOG_NAME("updater_hook.c");
  if (!action) {
    QUELB_LOG(LOG_ERR, "bad parameter");
    return -1;
  }
  // The child's exit status is the action's result: keep it for our wait.
  const quelb::SigchldSaved sigchld = quelb::SigchldMakeWaitable();
  const pid_t pid = QUELBProcForkCloseIO();
  if (pid < 0) {
    quelb::SigchldRestore(sigchld);
    QUELB_LOG(LOG_ERR, "fork failed");
    return -1;
  }
  if (pid == 0) {
    // The updater is single-threaded: the child may run the whole action.
    // Only the low byte of the result survives the exit; a failure must not
    // arrive as 0.
    quelb::SigchldRestore(sigchld);
    const int r = action();
    _exit(r != 0 && (r & 0xFF) == 0 ? 255 : r);
  }

  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w == -1 && errno == EINTR);
  const int err = errno;
  quelb::SigchldRestore(sigchld);
  if (w == -1) {
    errno = err;
    QUELB_LOG(LOG_ERR, "failed to wait for hook action, errno=%m");
    return -1;
  }
  if (WIFSIGNALED(status)) {
    QUELB_LOG(LOG_ERR, "hook action killed by signal %d", WTERMSIG(status));
    return -1;
  }
  return WEXITSTATUS(status);
}

int UPDTHookCccPrepare() noexcept { return CCCIsEnabled() ? UPDTCccPrepareErrCode() : 0; }

int UPDTHookCccRollback() noexcept {
  QUELB_LOG_NAME("updater_hook_post_lib.c");
  if (!CCCIsEnabled()) return 0;
  const int r = CCCUpgradePrepareRollback();
  if (r != 0) {
    QUELB_LOG(LOG_ERR, "Failed to rollback upgrade prepare, ret: %d", r);
    return -1;
  }
  return 0;
}
