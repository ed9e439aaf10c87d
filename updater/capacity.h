// Capacity and identity checks of an update package, the system partition's
// size, "/tmpRoot", and mode -d.
#pragma once

#include <stdint.h>

#include "updater/version.h"

// 0 when the package in the update directory may be installed, else the
// updater's error code. `patch` receives the package's version record.
int CheckPackageSize(int installer, PatchVersion *patch) noexcept;

// 1 when the system partition holds at least needKiB + 10240 KiB, else 0.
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

// Mode -d dir: version check of the system on disk against the package in
// dir; the exit status.
int UPDTModeCheckDiskVersion(const char *dir) noexcept;
