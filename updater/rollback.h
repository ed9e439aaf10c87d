// The rollback decision of a failed update run: the boot files restored
// from their backup and the staged files removed, then the run's end.
#pragma once

#include "updater/run_end.h"

// The rollback decision for a failure marked "roll back": restores the boot
// files from their backup and removes the staged files where rollback is
// allowed, then ends the run. Returns the exit status.
int UPDTRunRollBack(UpdateRunState *run) noexcept;
