// The ordinary update run.
#pragma once

// Run flags of the ordinary update run taken from the command line.
struct UpdateRunFlags {
  int smallUpdate;      // -r: only the boot files, no staging
  int finalStageS;      // -s: the final records use stage letter S
  int migrationBackup;  // -i: system-migration backup even in a small update
  int alwaysUnpack;     // -x: unpack the system archive instead of moving it
};

// The ordinary update run of the package that argv0 was started from; the
// result is the program's exit status (-1 ends with 255).
int UPDTUpdateRun(const char *argv0, const UpdateRunFlags *flags) noexcept;
