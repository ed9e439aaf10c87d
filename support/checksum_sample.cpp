#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/checksum.h"
#include "support/error.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"

// Nothing here logs or records a last error: the codes are returned.

namespace {

struct Triple {
  long size;
  long position;
  long sum;
};

// Fixed samples of the entries that have no content to read.
constexpr Triple kBlockDevice = {0, 117, 2552};
constexpr Triple kCharDevice = {0, 130, 1814};
constexpr Triple kFifo = {0, 51, 1824};
constexpr Triple kEmpty = {0, 0, 2767};

int Output(const Triple &t, long *position, long *sum, long *size) {
  *position = t.position;
  *sum = t.sum;
  *size = t.size;
  return 0;
}

}  // namespace

int VARKChecksumSample(const char *path, long *position, long *sum, long *size) noexcept {
  struct stat st;
  if (path == nullptr || position == nullptr || sum == nullptr || size == nullptr ||
      lstat(path, &st) != 0)
    return QUELB_ERR_STAT;

  if (S_ISBLK(st.st_mode)) return Output(kBlockDevice, position, sum, size);
  if (S_ISCHR(st.st_mode)) return Output(kCharDevice, position, sum, size);
  if (S_ISFIFO(st.st_mode)) return Output(kFifo, position, sum, size);
  const long fileSize = static_cast<long>(st.st_size);
  if (fileSize <= 0) return Output(kEmpty, position, sum, size);

  // A stored field is size plus position; a negative input draws a new one.
  long pos = *position < 0 ? random() % fileSize : *position - fileSize;
  if (pos < 0) return QUELB_ERR_BEFORE_START;

  if (S_ISLNK(st.st_mode)) return Output({fileSize, pos, pos}, position, sum, size);

  // The entry was not a link when looked at; never follow one that replaced
  // it, and never wait on a FIFO that replaced it.
  quelb::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return QUELB_ERR_OPEN;

  // Keep four bytes in reach near the end of the file. A position this rule
  // produced stays where it is when the rule runs on it again.
  if (pos < fileSize - 3) {
    // stays
  } else if (pos > 3) {
    pos -= 4;
  } else {
    pos = fileSize < 4 ? 0 : fileSize - 4;
  }

  if (lseek(fd.get(), pos, SEEK_SET) == static_cast<off_t>(-1)) return QUELB_ERR_SEEK;
  unsigned char bytes[4] = {0, 0, 0, 0};
  const size_t want = fileSize < 4 ? static_cast<size_t>(fileSize) : 4;
  ssize_t got;
  do {
    got = read(fd.get(), bytes, want);
  } while (got < 0 && errno == EINTR);
  if (got < 0 || static_cast<size_t>(got) < want) return QUELB_ERR_SHORT_READ;

  return Output({fileSize, pos, long{bytes[0]} + bytes[1] + bytes[2] + bytes[3]}, position, sum,
                size);
}
