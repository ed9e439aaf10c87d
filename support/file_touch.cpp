#include <fcntl.h>
#include <syslog.h>

#include "support/file.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"

// Makes sure an empty file exists at path unless a regular file is there.
// Never truncates, never waits on a FIFO or device, and never creates the
// target of a symbolic link.
int QUELBFileTouch(const char *path) noexcept {
  QUELB_LOG_NAME("file_touch.c");
  if (!path) {
    QUELB_LOG(LOG_ERR, "Bad parameters");
    return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  }
  if (QUELBFileIsRegular(path)) return 0;

  quelb::UniqueFd fd(
      open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    QUELB_LOG(LOG_ERR, "file exist: %s, errno=%m", path);
    return -1;
  }
  return 0;
}
