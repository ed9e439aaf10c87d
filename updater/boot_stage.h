// The boot stage of the update run (stage P): the boot files are backed up,
// installed and verified on the boot partition, then the factory step and
// the BIOS step.
#pragma once

#include "updater/run_end.h"

// Runs the boot stage: UPDT_RUN_GO_ON when it completed (no-rollback flag
// cleared), else UPDT_RUN_STOP or UPDT_RUN_ROLL_BACK with the code stored in
// run. Writes A:10 and the P records; needs the update directory as the
// current directory.
UpdateRunNext UPDTBootStage(UpdateRunState *run) noexcept;
