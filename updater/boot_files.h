// The boot-file table and the boot-partition update: fill, back up,
// install, restore and verify the boot files of an update package, and
// remove a single file from the boot partition.
#pragma once

#include <stdint.h>

// One row of the boot-file table (also a row of the flash patch plan, which
// uses the fields that the boot operations leave at 0).
struct PatchInfo {
  const char *part;     // name on the boot partition (flash plan: partition)
  const char *file;     // name in the update directory
  uint32_t start;       // flash plan only
  uint64_t datalen;     // 512-byte blocks the file occupies, times 512
  uint32_t size;        // flash plan only
  int32_t balance;      // flash plan only
  int32_t movedBlocks;  // flash plan only
  int32_t fneedupdate;  // 1 when the package brings the file
  int32_t required;     // 1 when the package must bring the file
};

// The boot-file table's template: eight rows, numeric fields 0. Row 3 is
// "vendor" on the boot partition and "vender" in the update directory.
constexpr int kBootPatchRows = 8;
extern const PatchInfo kBootPatchTemplate[kBootPatchRows];

// Fills fneedupdate and datalen of each row. Needs the update directory as
// the current directory and the boot partition mounted. 0 / -1.
int VARKBootInitPatch(PatchInfo *table, int count) noexcept;

// Copies the boot partition's files of the rows the package brings into
// "varkb@ckup" on the work volume, and then marks the backup complete: the
// file kBootBackupComplete in it lists the parts it covers (a covered part
// without a copy was not on the partition). A complete backup found there
// (left by a run that did not end) is kept as it is: only the rows it does
// not cover are copied. 0 / -1.
int UPDTBootPatchBackup(PatchInfo *table, int count) noexcept;

// The backup folder on the work volume.
constexpr char kBootBackupDir[] = "varkb@ckup";

// The marker of a complete backup in "varkb@ckup". Whoever removes the
// folder removes the marker first, so that a removal cut short never leaves
// a folder that passes for a complete backup.
constexpr char kBootBackupComplete[] = ".complete";

// Installs the package's files on the boot partition and, unless
// smallUpdate, rebuilds its "checksum.vark" from the package's. 0, -1, or
// the version reader's error code (6, 7, 8, 9).
int UPDTBootPatchInstall(PatchInfo *table, int count, int smallUpdate) noexcept;

// What collecting the checksum lines of one file found, as grep reports it:
// lines found, no line, or the checksum file could not be read or the lines
// not written.
constexpr int kChecksumLinesFound = 0;
constexpr int kChecksumNoLine = 1;
constexpr int kChecksumLinesFailed = 2;

// Appends to the file open at fd every line of the package's checksum file
// ("checksum.vark" in the current directory) that holds name: a fixed
// string, in any ASCII letter case, never a pattern, an option or a word of
// a shell. Each line is written with its newline.
int UPDTAppendChecksumLines(const char *name, int fd) noexcept;

// Puts the backed-up files back; goes through every row. 0 / -1.
int UPDTBootPatchRestore(PatchInfo *table, int count) noexcept;

// 0 when dir verifies against its "checksum.vark", else -1.
int VARKBootVerifyPatch(const char *dir) noexcept;

// Removes name from the boot partition, mounting and unmounting it: 0, -1
// when the partition cannot be mounted, or the removal command's non-zero
// status.
int UPDTRemoveBootFile(const char *name) noexcept;

// Mode -a root: verification of the recovery patch under root; the exit
// status.
int UPDTModeCheckRecoverPatch(const char *root) noexcept;
