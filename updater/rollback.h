// What a failed update run does at its end: the rollback decision, the
// removal of the staged files, and the failure tail.
#pragma once

#include "updater/update_run.h"

// Removes the staged archives and the package directory from the work
// volume ("VarkUpgrade.tar", "VarkUpgrade.tar.gz", "VarkUpgradePackages",
// "VarkUpgradeIndexdb.txz", "VarkUpgradeVarkhdpackImg.txz"); the checksum
// file beside them stays. A staged archive that is the package's only copy
// goes back into the package instead: a "VarkUpgrade.tar.gz" that this run
// moved there, and any archive that an earlier run of the package moved out
// of it (the package lacks it, and its checksum file lists the staged one).
void UPDTRemoveStagedFiles() noexcept;

// The rollback decision for a failure marked "roll back": restores the boot
// files from their backup and removes the staged files where rollback is
// allowed, then ends the run. Returns the exit status.
int UPDTRunRollBack(UpdateRunState *run) noexcept;

// The failure tail of every failed run: the package-setting reset, the
// failure line in syslog and the update log, the stage letter with the
// negated code. Returns the code.
int UPDTRunFailureTail(UpdateRunState *run) noexcept;
