// Helpers shared by the credentials functions: the password lookup buffer and
// the error text of their log lines.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

namespace quelb {

// Size of the getpwnam_r/getpwuid_r buffer.
inline long PasswdBufferSize() noexcept {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  return size == -1 ? 16384 : size;
}

// The GNU strerror_r text of an error number in the caller's buffer.
struct ErrorText {
  char buf[8192] = {};
  const char *operator()(int err) noexcept { return strerror_r(err, buf, sizeof buf); }
};

}  // namespace quelb

// Every credentials message goes to the authorisation facility.
#define QUELB_AUTH_LOG(fmt, ...) syslog(LOG_AUTH | LOG_ERR, fmt, ##__VA_ARGS__)
