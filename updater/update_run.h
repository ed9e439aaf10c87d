// The ordinary update run: entry, analysis and the stages in order.
#pragma once

#include "updater/run_end.h"

// The ordinary update run of the package that argv0 was started from; the
// result is the program's exit status (-1 ends with 255). It stops with 3
// before anything is changed when the update directory is not to be trusted
// (UPDTEnterPackageDir) or, but in a group update, when others may write
// into the top directory of the work volume or swap it or a directory on the
// way to it for their own (quelb::DirIsKept).
int UPDTUpdateRun(const char *argv0, const UpdateRunFlags *flags) noexcept;
