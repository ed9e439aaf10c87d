// Flash (MTD) devices: their geometry, as the kernel's MTD driver reports
// it.
#pragma once

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

// Fills info (size bytes, at least the 32 of mtd_info_user; the bytes after
// those are zeroed) with the geometry of the flash device at path. 0, or -1
// with the record unchanged.
int VARKMTDGetDeviceInfo(const char *path, mtd_info_user *info, int size) noexcept;
