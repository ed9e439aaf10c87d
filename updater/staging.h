// Staging of the system archive: "hda1.tgz" of the package moved or unpacked
// onto the work volume with its checksum file, and the package's other
// archives moved beside it.
#pragma once

#include <stdint.h>

#include "updater/version.h"

// Stages the package of the update directory onto the work volume: moves
// "hda1.tgz" there as "VarkUpgrade.tar.gz", or unpacks it as
// "VarkUpgrade.tar" (always with alwaysUnpack, else when the volume has room
// for the package's four extract sizes plus 10 MiB), writes the volume's
// "checksum.vark" for it (through the volume's work folder), writes C:70 and
// moves "packages", "indexdb.txz" and "varkhdpack_img.txz" beside it
// (updater/package_files.h). The package's archive that a run which did not
// end moved to the volume and that cannot go back is staged where it stands,
// as after a move. 0, or -1 after the staged files were removed again
// (UPDTRemoveStagedFiles).
int UPDTStageSystemArchive(const PatchVersion *patch, int alwaysUnpack) noexcept;

// 1 when a volume with freeKiB KiB free has room to unpack: none of the
// package's four sizes is negative, they add up to more than 0 and freeKiB is
// at least their sum plus 10240 KiB; else 0. Sums that overflow never have
// room.
int UPDTStagingHasRoom(const PatchVersion *patch, uint64_t freeKiB) noexcept;

// The progress value of an unpacking that has written `bytes` of an archive
// whose unpacked size is declared as extractKiB: 70 at the declared size,
// always within 0..70 (0 when nothing sensible is declared).
int UPDTStagingPercent(int64_t bytes, int64_t extractKiB) noexcept;
