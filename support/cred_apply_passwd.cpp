/*
 * Applies a passwd entry to the process: the supplementary groups come from the entry's name, and
 * then either only the effective ids change or the real, effective and saved ids change together.
 */
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "support/credentials.h"
#include "support/internal/credentials.h"

bool CredInitGroups(const char *name, gid_t gid) noexcept {
  if (initgroups(name, gid) == 0) return true;
  quelb::ErrorText text;
  QUELB_AUTH_LOG("ERROR: initgroups(%s, %d) [%s]", name, static_cast<int>(gid), text(errno));
  return false;
}

// Each set call runs only for an id that differs, and -1 leaves the real and saved ids as they
// are, so root can be regained later.
bool CredSetEffective(uid_t uid, gid_t gid) noexcept {
  if (getegid() != gid && setresgid(-1, gid, -1) != 0) return false;
  if (geteuid() != uid && setresuid(-1, uid, -1) != 0) return false;
  return true;
}

bool CredEffectiveOnly(uid_t /*owner*/, gid_t group) noexcept { return group == 1; }

// Groups first, then the user: once the user is switched the process may no
// longer change its groups.
bool CredApplyPasswd(bool effectiveOnly, struct passwd entry) noexcept {
  if (!CredInitGroups(entry.pw_name, entry.pw_gid)) return false;
  if (effectiveOnly) return CredSetEffective(entry.pw_uid, entry.pw_gid);
  if (setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid) != 0) return false;
  return setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid) == 0;
}
