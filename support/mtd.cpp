#include "support/mtd.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "support/device_request.h"
#include "support/internal/unique.h"

static_assert(sizeof(mtd_info_user) == 32, "MEMGETINFO fills the kernel's 32-byte record");
static_assert(MEMGETINFO == 0x80204D01);

// The messages carry the function's name and the line.
int VARKMTDGetDeviceInfo(const char *path, mtd_info_user *info, int size) noexcept {
  if (!path || !info) {
    syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
    return -1;
  }
  if (size < static_cast<int>(sizeof(mtd_info_user))) {
    syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
    return -1;
  }
  quelb::UniqueFd device(open(path, O_RDONLY | O_CLOEXEC));
  if (!device) {
    syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
    return -1;
  }
  // The request fills a record of our own; the caller's is written only
  // once the request has succeeded.
  mtd_info_user geometry = {};
  if (quelb::DeviceRequest(device.get(), MEMGETINFO, &geometry, sizeof geometry) < 0) {
    syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, errno);
    return -1;
  }
  memset(static_cast<void *>(info), 0, static_cast<size_t>(size));
  memcpy(static_cast<void *>(info), &geometry, sizeof geometry);
  return 0;
}
