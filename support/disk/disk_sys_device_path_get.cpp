/*
 * Writes the system disk's device path into the caller's buffer, chosen by configuration:
 * "/dev/md0" with RAID, a failure on SAS models, else "/dev/sda1".
 */
#include <stdio.h>

#include "support/conf.h"
#include "support/internal/source.h"
#include "support/system_file.h"

int VARKDiskSysDevicePathGet(char *buf, int cbBuf) noexcept {
  QUELB_LOG_NAME("disk/disk_sys_device_path_get.c");
  const int raid = QUELBConfSupportRaid();
  if (!buf || cbBuf <= 0) {
    QUELB_LOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
    return -1;
  }
  if (raid) {
    snprintf(buf, static_cast<size_t>(cbBuf), "%s", "/dev/md0");
    return 0;
  }
  if (QUELBConfSupportSas()) {
    QUELB_LOG(LOG_ERR,
              "SAS model should goes here ! Please check varkinfo.conf or implement 1 bay sas "
              "logic here");
    return -1;
  }
  // snprintf cuts the path to cbBuf - 1 bytes and still returns 0; for example, cbBuf 5 yields
  // "/dev".
  snprintf(buf, static_cast<size_t>(cbBuf), "%s/%sa1", "/dev", "sd");
  return 0;
}
