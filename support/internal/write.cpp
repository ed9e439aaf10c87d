#include "support/internal/write.h"

#include <errno.h>
#include <unistd.h>

namespace quelb {

namespace {

// Calls write_some(bytes, n) with the rest of buf until all count bytes are
// written; a call interrupted by a signal is made again.
template <typename WriteSome>
bool WriteEvery(const void *buf, size_t count, WriteSome write_some) {
  const char *p = static_cast<const char *>(buf);
  while (count > 0) {
    const ssize_t n = write_some(p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ssize_t WriteRetried(int fd, const void *buf, size_t count) noexcept {
  ssize_t result = -1;
  for (int call = 0; call < 3; ++call) {
    errno = 0;
    result = write(fd, buf, count);
    if (result >= 0 || errno != EINTR) break;
  }
  return result;
}

bool WriteAll(int fd, const void *buf, size_t count) noexcept {
  return WriteEvery(buf, count, [fd](const char *p, size_t n) { return write(fd, p, n); });
}

bool WriteAllAt(int fd, const void *buf, size_t count, off_t offset) noexcept {
  return WriteEvery(buf, count, [fd, &offset](const char *p, size_t n) {
    const ssize_t written = pwrite(fd, p, n, offset);
    if (written > 0) offset += written;
    return written;
  });
}

}  // namespace quelb
