#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "support/checksum.h"
#include "support/error.h"
#include "support/internal/checksum_line.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"

// Nothing here logs or records a last error: the codes are returned.

using quelb::checksum::kFieldMax;
using quelb::checksum::NextField;

int VARKChecksumCompareCrc(const char *crc, const char *size) noexcept {
  // A fixed name in /tmp: never read through a planted link, never wait on a
  // planted FIFO.
  quelb::UniqueFd fd(
      open(quelb::checksum::kWorkFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return QUELB_ERR_OPEN;
  quelb::UniqueFile fp(fdopen(fd.get(), "re"));
  if (!fp) return QUELB_ERR_OPEN;
  fd.release();

  char line[quelb::checksum::kLineMax + 1];
  if (quelb::checksum::ReadLine(fp.get(), line) != quelb::checksum::ReadResult::kLine)
    return QUELB_ERR_CHECKSUM;
  if (line[0] == '\n' || line[0] == '\0' || crc == nullptr || size == nullptr)
    return QUELB_ERR_CHECKSUM;

  const char *p = line;
  std::string_view first = NextField(p);
  if (first.empty() || first.size() > kFieldMax || first != crc) return QUELB_ERR_CHECKSUM;
  std::string_view second = NextField(p);
  if (second.empty() || second.size() > kFieldMax || second != size) return QUELB_ERR_CHECKSUM;
  return 0;
}
