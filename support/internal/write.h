// The library's one write of a few bytes to a device or lock file: write(2)
// called again when a signal interrupts it. QUELBProcWrite gives its caller's
// errno back; a family that reports the write's own error calls this.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace quelb {

// write(fd, buf, count), three calls at most while it fails with EINTR; a
// short count is returned as it is. errno is the last call's, 0 when it did
// not fail.
ssize_t WriteRetried(int fd, const void *buf, size_t count) noexcept;

}  // namespace quelb
