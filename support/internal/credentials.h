// Helpers shared by the credentials functions: the password lookup buffer and
// the error text of their log lines.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "support/internal/unique.h"

// Every credentials message goes to the authorisation facility.
#define QUELB_AUTH_LOG(fmt, ...) syslog(LOG_AUTH | LOG_ERR, fmt, ##__VA_ARGS__)

namespace quelb {

// The GNU strerror_r text of an error number in the caller's buffer.
struct ErrorText {
  char buf[8192] = {};
  const char *operator()(int err) noexcept { return strerror_r(err, buf, sizeof buf); }
};

// The getpwnam_r/getpwuid_r buffer, its size in *size; empty, with the
// failure logged, when memory runs out.
inline UniqueMalloc<char> PasswdBuffer(long *size) noexcept {
  const long max = sysconf(_SC_GETPW_R_SIZE_MAX);
  *size = max == -1 ? 16384 : max;
  UniqueMalloc<char> buf(static_cast<char *>(malloc(*size)));
  if (!buf.get()) {
    ErrorText text;
    QUELB_AUTH_LOG("ERROR: malloc(%ld) [%s]", *size, text(errno));
  }
  return buf;
}

}  // namespace quelb
