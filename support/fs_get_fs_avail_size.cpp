#include <sys/vfs.h>

#include "support/fs_info.h"
#include "support/internal/source.h"

QUELB_SOURCE_NAME("fs_get_fs_avail_size.c");

uint64_t VARKFSGetFSAvailSize(const char *path) noexcept {
  if (!path) {
    syslog(LOG_ERR, "%s(%d)bad parameter", kSourceName, __LINE__);
    return 0;
  }
  struct statfs st;
  if (statfs(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}
