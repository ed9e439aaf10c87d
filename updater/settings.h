// Run settings: process-wide values that the command line and the first
// steps of the run fill, and that the run and its steps read.
#pragma once

#include "updater/boot_files.h"

// Longest texts the settings hold (their buffers have one byte more).
constexpr int kWorkVolumeMax = 31;
constexpr int kUpdateDirMax = 255;
constexpr int kMsgLanguageMax = 7;
constexpr int kProgramPathMax = 1023;
// Longest recovery-patch root that -a accepts.
constexpr int kRecoverRootMax = 31;

// Volume the update stages its files on ("/volume1" unless -v, -r, -d or -g
// on an eMMC-boot model chose another).
extern char gWorkVolume[kWorkVolumeMax + 1];
// Directory of the unpacked update package (empty until -f, -b or the run
// sets it).
extern char gUpdateDir[kUpdateDirMax + 1];
// Language of the compatibility check's messages ("enu" unless -l).
extern char gMsgLanguage[kMsgLanguageMax + 1];
// argv[0], kept by -p for the compatibility check.
extern char gProgramPath[kProgramPathMax + 1];
// -g was given.
extern int gGroupUpdate;
// The model boots from eMMC ("support_emmc_boot").
extern int gEmmcBoot;
// Running in the installer environment (no "/initrd").
extern int gInstaller;

// The working table of the run: the boot-file rows (or the rows of a flash
// patch plan) in use, gPatchCount of them, followed by at least one row whose
// part is null.
constexpr int kPatchTableRows = kBootPatchRows;
extern PatchInfo gPatchTable[kPatchTableRows + 1];
extern int gPatchCount;
// This run has moved the package's "hda1.tgz" to the work volume, or found
// it moved there and could not take it back: the staged "VarkUpgrade.tar.gz"
// is then the only copy of the system archive.
extern int gArchiveMoved;
