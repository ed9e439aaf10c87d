#include <sys/stat.h>

#include "support/file.h"
#include "support/internal/source.h"

// 1 when path (symbolic links followed) is a regular file. Records nothing.
int QUELBFileIsRegular(const char *path) noexcept {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : 0;
}
