// The built-in pre- and post-update hooks (modes -k pre and -k post).
#pragma once

#include <stdint.h>

// One row of a hook table; a table ends with a row whose action is NULL.
struct HookEntry {
  // 0: every installed build; otherwise the row applies while the installed
  // build, compared as unsigned, is not above this value.
  uint32_t version;
  // The hook: 0 success, anything else a failure code. It runs in a child
  // process and its result reaches the runner as that child's exit status.
  int (*action)();
  // kHookHard: a failing pre-update row stops the pre-update run.
  int32_t type;
};

constexpr int32_t kHookHard = 2;

// Runs the built-in pre-update (pre 1) or post-update (any other value)
// table. Pre-update: 0, or the result of the first failing hard row (-1 when
// its child could not be started, waited for, or was killed). Post-update:
// always 0, every failure logged. The result is mode -k's exit status.
int UPDTHookRunAll(int pre) noexcept;

// UPDTHookRunAll over the given table.
int UPDTHookRunTable(const HookEntry *table, int pre) noexcept;

// Runs the entry's action when it applies to the installed build: the
// action's result, 0 when it does not apply, -1 for a NULL entry.
int UPDTHookRunEntry(const HookEntry *entry, unsigned int build) noexcept;

// Runs action in a forked child (standard descriptors on /dev/null) and
// returns its exit status; -1 when the fork or the wait failed, the child was
// killed by a signal, or action is NULL. A non-zero result whose low byte is
// 0 arrives as 255, never as success.
int UPDTHookRunAction(int (*action)()) noexcept;

// The pre-update action: 0 when the cluster function is off, else the
// updater code of the cluster preparation (0, 56, 57 or 58).
int UPDTHookCccPrepare() noexcept;

// The post-update action: 0 when the cluster function is off or the
// preparation was rolled back, else -1.
int UPDTHookCccRollback() noexcept;
