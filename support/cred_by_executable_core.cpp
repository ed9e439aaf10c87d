/*
 * Switches to the credentials of the owner of the file at path, looked up with getpwuid_r; the
 * file's group id decides, through CredEffectiveOnly, whether only the effective ids change.
 */
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/credentials.h"
#include "support/internal/credentials.h"
#include "support/internal/unique.h"

bool CredByExecutableCore(const char *path, bool followLinks) noexcept {
  if (!path) {
    QUELB_AUTH_LOG("ERROR: path shall NOT be NULL");
    return false;
  }
  quelb::ErrorText text;
  struct stat st;
  if ((followLinks ? stat(path, &st) : lstat(path, &st)) != 0) {
    QUELB_AUTH_LOG("ERROR: stat(%s) [%s]", path, text(errno));
    return false;
  }
  const long size = quelb::PasswdBufferSize();
  quelb::UniqueMalloc<char> buf(static_cast<char *>(malloc(size)));
  if (!buf.get()) {
    QUELB_AUTH_LOG("ERROR: malloc(%ld) [%s]", size, text(errno));
    return false;
  }
  struct passwd entry;
  struct passwd *found = nullptr;
  // The entry's strings live in buf, which must stay allocated until CredApplyPasswd has used
  // them; rc 0 with no entry means the uid has none.
  int rc = getpwuid_r(st.st_uid, &entry, buf.get(), size, &found);
  if (!found) {
    QUELB_AUTH_LOG("ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
                   rc == 0 ? "UID not found" : text(rc));
    return false;
  }
  return CredApplyPasswd(CredEffectiveOnly(st.st_uid, st.st_gid), entry);
}

bool CredByExecutableCore(const std::string &path, bool followLinks) noexcept {
  return CredByExecutableCore(path.c_str(), followLinks);
}
