/*
 * Switches the process to another user's credentials, found by user name or by the owner of a
 * file. Each path looks up the passwd entry into a buffer from PasswdBuffer. CredApplyPasswd then
 * sets the supplementary groups and either only the effective ids or all three ids. The Reset
 * forms first make the effective ids root again and then run the same switch. Every failure is
 * logged to the authorisation facility and returns false.
 */
#include "support/credentials.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support/internal/unique.h"

// Every credentials message goes to the authorisation facility.
#define QUELB_AUTH_LOG(fmt, ...) syslog(LOG_AUTH | LOG_ERR, fmt, ##__VA_ARGS__)

namespace {

// The GNU strerror_r text of an error number in the caller's buffer.
struct ErrorText {
  char buf[8192] = {};
  // GNU strerror_r returns a pointer to the text, which may be a static string rather than buf, so
  // the returned pointer is what must be printed.
  const char *operator()(int err) noexcept { return strerror_r(err, buf, sizeof buf); }
};

// The getpwnam_r/getpwuid_r buffer, its size in *size; empty, with the
// failure logged, when memory runs out.
quelb::UniqueMalloc<char> PasswdBuffer(long *size) noexcept {
  // sysconf gives -1 when the system sets no limit, and 16384 bytes are used then.
  const long max = sysconf(_SC_GETPW_R_SIZE_MAX);
  *size = max == -1 ? 16384 : max;
  quelb::UniqueMalloc<char> buf(static_cast<char *>(malloc(*size)));
  if (!buf.get()) {
    ErrorText text;
    QUELB_AUTH_LOG("ERROR: malloc(%ld) [%s]", *size, text(errno));
  }
  return buf;
}

}  // namespace

bool CredInitGroups(const char *name, gid_t gid) noexcept {
  if (initgroups(name, gid) == 0) return true;
  ErrorText text;
  QUELB_AUTH_LOG("ERROR: initgroups(%s, %d) [%s]", name, static_cast<int>(gid), text(errno));
  return false;
}

bool CredSetEffective(uid_t uid, gid_t gid) noexcept {
  // With -1 the real and saved ids stay as they are, so a later CredSetEffective(0, 0) can return
  // to root; the group is changed first, while the effective user may still change it.
  if (getegid() != gid && setresgid(-1, gid, -1) != 0) return false;
  if (geteuid() != uid && setresuid(-1, uid, -1) != 0) return false;
  return true;
}

// Only the group id decides: an entry whose group id is 1 gets an effective-only switch, and the
// owner is ignored.
bool CredEffectiveOnly(uid_t /*owner*/, gid_t group) noexcept { return group == 1; }

// Groups first, then the user: once the user is switched the process may no
// longer change its groups.
bool CredApplyPasswd(bool effectiveOnly, struct passwd entry) noexcept {
  if (!CredInitGroups(entry.pw_name, entry.pw_gid)) return false;
  if (effectiveOnly) return CredSetEffective(entry.pw_uid, entry.pw_gid);
  // Once real, effective and saved ids all hold the new user, no id is left to return to root
  // with.
  if (setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid) != 0) return false;
  return setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid) == 0;
}

bool CredByNameCore(const char *name, bool effectiveOnly) noexcept {
  if (!name) {
    QUELB_AUTH_LOG("ERROR: name shall NOT be NULL");
    return false;
  }
  ErrorText text;
  long size;
  quelb::UniqueMalloc<char> buf = PasswdBuffer(&size);
  if (!buf.get()) return false;
  struct passwd entry;
  struct passwd *found = nullptr;
  int rc = getpwnam_r(name, &entry, buf.get(), size, &found);
  // A missing name gives rc 0 with found still null; a non-zero rc is an error number.
  if (!found) {
    QUELB_AUTH_LOG("ERROR: getpwnam(%s) [%s]", name, rc == 0 ? "Name not found" : text(rc));
    return false;
  }
  // The entry's strings point into buf, which lives until this function returns, so it outlasts
  // the CredApplyPasswd call.
  return CredApplyPasswd(effectiveOnly, entry);
}

bool CredByNameCore(const std::string &name, bool effectiveOnly) noexcept {
  return CredByNameCore(name.c_str(), effectiveOnly);
}

bool CredByExecutableCore(const char *path, bool followLinks) noexcept {
  if (!path) {
    QUELB_AUTH_LOG("ERROR: path shall NOT be NULL");
    return false;
  }
  ErrorText text;
  struct stat st;
  // followLinks chooses whether the owner of the link's target or of the link itself is used.
  if ((followLinks ? stat(path, &st) : lstat(path, &st)) != 0) {
    QUELB_AUTH_LOG("ERROR: stat(%s) [%s]", path, text(errno));
    return false;
  }
  long size;
  quelb::UniqueMalloc<char> buf = PasswdBuffer(&size);
  if (!buf.get()) return false;
  struct passwd entry;
  struct passwd *found = nullptr;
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

// The "Reset" forms regain root first (possible only after an effective-only
// switch, or as root), then switch.

bool ResetCredentials(bool effectiveOnly, struct passwd entry) noexcept {
  if (!CredSetEffective(0, 0)) {
    QUELB_AUTH_LOG("ERROR: You shall not pass by ResetCredentials!");
    return false;
  }
  return CredApplyPasswd(effectiveOnly, entry);
}

bool ResetCredentialsByName(const char *name, bool effectiveOnly) noexcept {
  if (!CredSetEffective(0, 0)) {
    QUELB_AUTH_LOG("ERROR: You shall not pass by ResetCredentialsByName!");
    return false;
  }
  return CredByNameCore(name, effectiveOnly);
}

bool ResetCredentialsByName(const std::string &name, bool effectiveOnly) noexcept {
  return ResetCredentialsByName(name.c_str(), effectiveOnly);
}

bool ResetCredentialsByExecutable(const char *path, bool followLinks) noexcept {
  if (!CredSetEffective(0, 0)) {
    QUELB_AUTH_LOG("ERROR: You shall not pass by ResetCredentialsByExecutable!");
    return false;
  }
  return CredByExecutableCore(path, followLinks);
}

bool ResetCredentialsByExecutable(const std::string &path, bool followLinks) noexcept {
  return ResetCredentialsByExecutable(path.c_str(), followLinks);
}
