// Staging of the system archive: "hda1.tgz" of the package moved or unpacked
// onto the work volume with its checksum file, and the package's other
// archives moved beside it.
#pragma once

#include <stdint.h>

#include "updater/version.h"

// Names of the staged files on the work volume.
constexpr char kStagedTar[] = "VarkUpgrade.tar";                  // "hda1.tgz" unpacked
constexpr char kStagedTarGz[] = "VarkUpgrade.tar.gz";             // "hda1.tgz" moved
constexpr char kStagedPackages[] = "VarkUpgradePackages";         // "packages" moved
constexpr char kStagedIndexdb[] = "VarkUpgradeIndexdb.txz";       // "indexdb.txz" moved
constexpr char kStagedHdpack[] = "VarkUpgradeVarkhdpackImg.txz";  // "varkhdpack_img.txz" moved

// Stages the package of the update directory onto the work volume: moves
// "hda1.tgz" there as "VarkUpgrade.tar.gz", or unpacks it as
// "VarkUpgrade.tar" (always with alwaysUnpack, else when the volume has room
// for the package's four extract sizes plus 10 MiB), writes the volume's
// "checksum.vark" for it, writes C:70 and moves "packages", "indexdb.txz" and
// "varkhdpack_img.txz" beside it. 0, or -1 after the staged files were
// removed again (UPDTRemoveStagedFiles).
int UPDTStageSystemArchive(const PatchVersion *patch, int alwaysUnpack) noexcept;

// 1 when the regular file `staged` is the package's own file `name` (a path
// relative to the update directory): the package's checksum file lists name
// with the checksum and size that the checksum tool gives for staged. Else 0.
// An archive that a run moved out of the package is known by this.
int UPDTIsPackageFile(const char *staged, const char *name) noexcept;

// 1 when the directory `staged` holds at least one file and every file
// below it is the package's own, under `name`, as UPDTIsPackageFile tells
// ("VarkUpgradePackages/A.spk" is "packages/A.spk"). Else 0.
int UPDTIsPackageDir(const char *staged, const char *name) noexcept;

// Puts `staged`, a file or directory that a run moved out of the package
// onto the work volume, back into the package as `name`, atomically whatever
// file systems the two lie on: moved into the package's put-back folder
// ".putback" first, written out, then renamed to `name`. A kill or a power
// loss during the copy leaves no part of it under `name`. 0 when `name` is in
// the package again; -1 when `staged` stays where it was (or, should only the
// rename fail, in the put-back folder, where UPDTFinishPutBack finds it).
// `staged` must be whole; what the folder holds of `name` is removed first
// (the run has let UPDTFinishPutBacks look at it at its start).
int UPDTPutBack(const char *staged, const char *name) noexcept;

// Finishes a put-back of `name` that a run which did not end left in the
// package's put-back folder: a whole copy of the package's own `name` (a
// file as UPDTIsPackageFile tells; a directory as UPDTIsPackageDir tells
// that holds every file the checksum file lists under `name`) is renamed
// into place when the package lacks `name`; anything else there is removed.
// 1 when it put `name` into the package, else 0.
int UPDTFinishPutBack(const char *name) noexcept;

// UPDTFinishPutBack for the system archive and every other archive of the
// package: what a run that did not end left in the put-back folder is in
// the package, or gone, before anything of the run looks at the package.
void UPDTFinishPutBacks() noexcept;

// 1 when a volume with freeKiB KiB free has room to unpack: none of the
// package's four sizes is negative, they add up to more than 0 and freeKiB is
// at least their sum plus 10240 KiB; else 0. Sums that overflow never have
// room.
int UPDTStagingHasRoom(const PatchVersion *patch, uint64_t freeKiB) noexcept;

// The progress value of an unpacking that has written `bytes` of an archive
// whose unpacked size is declared as extractKiB: 70 at the declared size,
// always within 0..70 (0 when nothing sensible is declared).
int UPDTStagingPercent(int64_t bytes, int64_t extractKiB) noexcept;
