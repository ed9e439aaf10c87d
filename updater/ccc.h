// The cluster compatibility step: prepares a virtualization cluster host for
// the update, and undoes that preparation.
#pragma once

// 1 when the cluster function is on ("runccc" in
// "/usr/vark/etc/ccc/cccinfo.conf" is "yes" in any case), else 0. Reads the
// file with raised privileges.
int CCCIsEnabled() noexcept;

// 1 when the cluster already is in an incompatible upgrade (its marker is a
// regular file), else 0. Tests with raised privileges.
int CCCIsIncompatibleUpgrading() noexcept;

// The installed build and small-fix number from "/etc.defaults/VERSION":
// 0, or -1 (NULL argument, or no readable build number).
int CCCGetBuildNumber(int *build, int *smallFix) noexcept;

// The compatibility record (first compatible build, critical small-fix
// number): the built-in one, or both values of a root-owned override file.
// 0, or -1 for a NULL argument.
int CCCGetCompatibleRecord(int *verNum, int *critNum) noexcept;

// The verdict: 0 compatible, 1 undecided (a record was unreadable), 2
// incompatible.
int CCCCheckCompatible() noexcept;

// Prepares the cluster for the update:
//   0     prepared (guests shut down, or the prepare program exited 0);
//   1     already in an incompatible upgrade, or the prepare program exited 1;
//   2, 3  the prepare program's exit status;
//   4     no prepare program, or it could not be run or waited for, or it
//         was killed; also its exit status 4;
//   5..255 the prepare program's exit status;
//   -1    the verdict was undecided and no force marker exists.
// Map the result with UPDTCccPrepareErrCode, never by hand.
int CCCUpgradePrepare() noexcept;

// Undoes a preparation through the cluster tool: 0 when the tool ran to its
// end, whatever its exit status (which is logged); -1 when the tool is
// absent, could not be started or waited for, or was killed.
int CCCUpgradePrepareRollback() noexcept;

// Runs CCCUpgradePrepare and maps its result to the updater's code: 0 for 0
// and 1, 56 for 2, 58 for 3, 57 for anything else. Does not ask
// CCCIsEnabled: callers ask that first.
int UPDTCccPrepareErrCode() noexcept;
