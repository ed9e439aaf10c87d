// The library's writes that must not stop short: write(2) called again when
// a signal interrupts it, and, for whole buffers, again with the rest after
// a short count. QUELBProcWrite gives its caller's errno back; a family that
// reports the write's own error calls these.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace quelb {

// write(fd, buf, count), three calls at most while it fails with EINTR; a
// short count is returned as it is. errno is the last call's, 0 when it did
// not fail.
ssize_t WriteRetried(int fd, const void *buf, size_t count) noexcept;

// Writes all count bytes of buf to fd: write(2) again with the rest after a
// short count, and whenever a signal interrupts it. true when every byte was
// written; false when write(2) failed (errno says why) or took nothing.
bool WriteAll(int fd, const void *buf, size_t count) noexcept;

// The same with pwrite(2) from offset on; fd's own file offset stays.
bool WriteAllAt(int fd, const void *buf, size_t count, off_t offset) noexcept;

}  // namespace quelb
