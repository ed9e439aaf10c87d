/*
 * Gives the bytes available to unprivileged users on the filesystem holding path (f_bavail times
 * f_bsize), and 0 on a null path or statfs failure.
 */
#include <sys/vfs.h>

#include "support/fs_info.h"
#include "support/internal/source.h"

uint64_t VARKFSGetFSAvailSize(const char *path) noexcept {
  QUELB_LOG_NAME("fs_get_fs_avail_size.c");
  if (!path) {
    syslog(LOG_ERR, "%s(%d)bad parameter", kSourceName, __LINE__);
    return 0;
  }
  struct statfs st;
  if (statfs(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}
