// Flash device geometry.
#include "support/hardware.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "support/device_request.h"
#include "support/internal/unique.h"

int VARKMTDGetDeviceInfo(const char *path, struct mtd_info_user *info, int size) noexcept {
  if (path == nullptr || info == nullptr || size < static_cast<int>(sizeof(mtd_info_user))) {
    syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
    return -1;
  }
  // The whole caller-given size is zeroed, even beyond the record; `MEMGETINFO` then fills only
  // `sizeof(mtd_info_user)` bytes.
  memset(info, 0, static_cast<size_t>(size));
  quelb::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  // The descriptor is closed by `UniqueFd` on every return.
  if (!fd) {
    syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
    return -1;
  }
  if (quelb::DeviceRequest(fd.get(), MEMGETINFO, info, sizeof(mtd_info_user)) < 0) {
    syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, errno);
    return -1;
  }
  return 0;
}
