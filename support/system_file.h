// Queries about the system and an update package: the package's extra
// files, the system partition's device and the hardware model.
#pragma once

// Slot size of a name in VARKSystemPatchFileGet's array.
enum : int { SYSTEM_PATCH_NAME_SIZE = 64 };

int VARKSystemPatchFileGet(const char *dir, char names[][SYSTEM_PATCH_NAME_SIZE], int cbNames,
                           int *pCount) noexcept;
int VARKDiskSysDevicePathGet(char *buf, int cbBuf) noexcept;
int VARKHwVersionGet(char *buf, int cbBuf) noexcept;
