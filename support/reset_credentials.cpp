/*
 * Each Reset function calls CredSetEffective(0, 0) before anything else. When that fails it logs
 * and returns false, and no switch is attempted. Otherwise it hands over to the matching core
 * routine, which applies a passwd entry, looks up a user name, or takes the credentials of an
 * executable path. The std::string overloads only pass c_str() to the C-string forms, so both
 * spellings behave the same.
 */
#include "support/credentials.h"
#include "support/internal/credentials.h"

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
