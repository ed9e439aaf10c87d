// The ends of an update run: the run's state, the end as after success,
// the stop, and the failure tail that every failed run ends with.
#pragma once

#include "updater/version.h"

// Run flags of the ordinary update run taken from the command line.
struct UpdateRunFlags {
  int smallUpdate;      // -r: only the boot files, no staging
  int finalStageS;      // -s: the final records use stage letter S
  int migrationBackup;  // -i: system-migration backup even in a small update
  int alwaysUnpack;     // -x: unpack the system archive instead of moving it
};

// State of one run, kept for its length.
struct UpdateRunState {
  UpdateRunFlags flags;
  int startDir;        // descriptor of the start directory; -1 when none
  int code;            // 0 until a step fails, then the updater's error code
  char stage;          // progress stage letter in force: A, P, C, R or S
  int noRollback;      // a failure marked "roll back" rolls nothing back
  PatchVersion patch;  // the package record of the analysis
  int factoryFatal;    // the factory step's failure must not be rolled back
};

// How a step hands the run on: go on with the next step, or end it with the
// code the step stored.
enum UpdateRunNext : int {
  UPDT_RUN_GO_ON = 0,
  UPDT_RUN_STOP = 1,       // return to the start directory; the backup stays
  UPDT_RUN_ROLL_BACK = 2,  // the rollback decision
};

// The ends of a run; each returns the exit status.
// As after success: remove the boot-file backup folder (unless keepBackup),
// return to the start directory, then R:0 / S:0 with code 0, else the
// failure tail.
int UPDTRunEndAsSuccess(UpdateRunState *run, int keepBackup) noexcept;
// Stop: return to the start directory and the failure tail.
int UPDTRunStop(UpdateRunState *run) noexcept;
// The failure tail of every failed run: the package-setting reset, the
// failure line in syslog and the update log, the stage letter with the
// negated code. Returns the code.
int UPDTRunFailureTail(UpdateRunState *run) noexcept;
