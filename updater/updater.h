// The updater program: start-up, command line and dispatch, the version
// gate, and the modes that live in the program's main source file.
#pragma once

#include "updater/updater_util.h"

// The program's whole run; main() returns its result.
int UpdaterMain(int argc, char **argv);

// The version gate: 0 when package may be installed over installed, else
// -1 with 13, 20 or 10 in *err. skipUpgradePath drops the required
// intermediate versions; skipUpgradePath or allowSameBuild admits an equal
// build.
int UPDTCheckVersion(const SysVersion *installed, const PatchVersion *package, int skipUpgradePath,
                     int allowSameBuild, int *err) noexcept;

// Run flags of the ordinary update run taken from the command line.
struct UpdateRunFlags {
  int smallUpdate;      // -r: only the boot files, no staging
  int finalStageS;      // -s: the final records use stage letter S
  int migrationBackup;  // -i: system-migration backup even in a small update
  int alwaysUnpack;     // -x: unpack the system archive instead of moving it
};

// The modes. Each returns the program's exit status (-1 ends with 255).
// -f dir: factory-partition update from dir.
int UPDTModeFactoryUpdate(const char *dir) noexcept;
// -b dir: BIOS update from dir.
int UPDTModeBiosUpdate(const char *dir) noexcept;
// -d dir: version check of the system on disk against the package in dir.
int UPDTModeCheckDiskVersion(const char *dir) noexcept;
// -a root: verification of the recovery patch under root.
int UPDTModeCheckRecoverPatch(const char *root) noexcept;
// The ordinary update run of the package that argv0 was started from.
int UPDTUpdateRun(const char *argv0, const UpdateRunFlags *flags) noexcept;
