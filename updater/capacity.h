// Capacity and identity checks of an update package, the system partition's
// size, "/tmpRoot", and mode -d.
#pragma once

#include <stdint.h>

#include "updater/version.h"

// 0 when the package in the update directory may be installed, else the
// updater's error code. `patch` receives the package's version record.
int CheckPackageSize(int installer, PatchVersion *patch) noexcept;

// 1 when the system partition holds at least needKiB + 10240 KiB, else 0
// (also for a negative needKiB).
int UPDTIsSysPartSufficient(int64_t needKiB) noexcept;

// 1 when "/dev/sda" has the old resizable layout, else 0.
int UPDTIsSysPartResizable(int64_t part1Sectors) noexcept;

// Size in sectors of partition `partNo` of `disk` as "/sbin/sfdisk" lists
// it, or -1; start sector and type id through the pointers on success.
int64_t RCPartitionConfigs(int partNo, const char *disk, uint64_t *pStart, uint64_t *pId) noexcept;

// 1 when "/tmpRoot" has `dev` mounted, else 0.
int UPDTIsRootMounted(const char *dev) noexcept;

// Mounts `dev` at "/tmpRoot": 0 when mounted (already or now), else non-zero.
int UPDTMountRoot(const char *dev) noexcept;

// Room for the unpacked packages on the internal volumes: the mount points
// that "/proc/mounts" lists read-write under "/volume", walked in order.
struct InternalVolumeRoom {
  int listed;    // mount points listed
  int external;  // listed ones that are no internal volume, counted up to
                 // the volume that had room
  int internal;  // internal volumes looked at
  int found;     // 1 when an internal volume had room
};

// Looks for the first internal volume with strictly more than twice
// `packageExtractSize` KiB available. A negative size, or one whose double
// does not fit 64 bits, is room that no volume has. 0 with *room filled; -1
// when the list cannot be allocated; -2 when the mount points cannot be
// listed (the last error says why). Logs nothing.
int UPDTFindInternalVolumeRoom(int64_t packageExtractSize, InternalVolumeRoom *room) noexcept;

// Mode -d dir: version check of the system on disk against the package in
// dir; the exit status.
int UPDTModeCheckDiskVersion(const char *dir) noexcept;
