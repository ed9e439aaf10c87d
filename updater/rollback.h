// What a failed update run does at its end: the rollback decision, the
// removal of the staged files, and the failure tail.
#pragma once

#include "updater/update_run.h"

// Removes the staged archives and the package directory from the work
// volume ("VarkUpgrade.tar", "VarkUpgrade.tar.gz", "VarkUpgradePackages",
// "VarkUpgradeIndexdb.txz", "VarkUpgradeVarkhdpackImg.txz"); the checksum
// file beside them stays. A "VarkUpgrade.tar.gz" that this run moved there
// from the package is moved back to the package's "hda1.tgz" instead: it is
// the only copy of the system archive.
void UPDTRemoveStagedFiles() noexcept;

// The rollback decision for a failure marked "roll back": restores the boot
// files from their backup and removes the staged files where rollback is
// allowed, then ends the run. Returns the exit status.
int UPDTRunRollBack(UpdateRunState *run) noexcept;

// The failure tail of every failed run: the package-setting reset, the
// failure line in syslog and the update log, the stage letter with the
// negated code. Returns the code.
int UPDTRunFailureTail(UpdateRunState *run) noexcept;
