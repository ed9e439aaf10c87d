// Hardware of the appliance's board: the geometry of a flash (MTD) device.
#pragma once

#include <mtd/mtd-user.h>  // struct mtd_info_user; MEMGETINFO needs <sys/ioctl.h>

// Reads the MTD geometry of the flash device at path into info (MEMGETINFO),
// after zeroing size bytes of it; size must be at least the record's 32
// bytes. 0 / -1, every failure logged.
int VARKMTDGetDeviceInfo(const char *path, struct mtd_info_user *info, int size) noexcept;
