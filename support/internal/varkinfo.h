// The system information files behind the capability flags.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include "support/internal/unique.h"

namespace quelb {

constexpr const char kVarkinfoDefaults[] = "/etc.defaults/varkinfo.conf";
constexpr const char kVarkinfoCurrent[] = "/etc/varkinfo.conf";

// True when path is a regular file this process can open for reading, so a
// "no" read from it is the file's own answer and not a consequence of a
// missing or unreadable file.
inline bool VarkinfoReadable(const char *path) noexcept {
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  return fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace quelb
