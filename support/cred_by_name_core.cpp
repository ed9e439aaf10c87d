/*
 * Looks up a user by name with getpwnam_r and applies that entry, changing only the effective ids
 * when effectiveOnly is set.
 */
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>

#include "support/credentials.h"
#include "support/internal/credentials.h"
#include "support/internal/unique.h"

bool CredByNameCore(const char *name, bool effectiveOnly) noexcept {
  if (!name) {
    QUELB_AUTH_LOG("ERROR: name shall NOT be NULL");
    return false;
  }
  quelb::ErrorText text;
  const long size = quelb::PasswdBufferSize();
  quelb::UniqueMalloc<char> buf(static_cast<char *>(malloc(size)));
  if (!buf.get()) {
    QUELB_AUTH_LOG("ERROR: malloc(%ld) [%s]", size, text(errno));
    return false;
  }
  struct passwd entry;
  struct passwd *found = nullptr;
  // rc 0 with found still null means no such name; a non-zero rc is an error number, printed
  // through text.
  int rc = getpwnam_r(name, &entry, buf.get(), size, &found);
  if (!found) {
    QUELB_AUTH_LOG("ERROR: getpwnam(%s) [%s]", name, rc == 0 ? "Name not found" : text(rc));
    return false;
  }
  return CredApplyPasswd(effectiveOnly, entry);
}

bool CredByNameCore(const std::string &name, bool effectiveOnly) noexcept {
  return CredByNameCore(name.c_str(), effectiveOnly);
}
