// Switching the process's user and group identity to another user.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <string>

// Each function reports its outcome as a bool and is declared noexcept, so failure comes back only
// through the return value.
bool CredInitGroups(const char *name, gid_t gid) noexcept;
bool CredSetEffective(uid_t uid, gid_t gid) noexcept;
bool CredEffectiveOnly(uid_t owner, gid_t group) noexcept;
bool CredApplyPasswd(bool effectiveOnly, struct passwd entry) noexcept;

bool CredByNameCore(const char *name, bool effectiveOnly) noexcept;
bool CredByNameCore(const std::string &name, bool effectiveOnly) noexcept;
// The executable forms take a path and a followLinks flag where the name forms take a name and
// effectiveOnly.
bool CredByExecutableCore(const char *path, bool followLinks) noexcept;
bool CredByExecutableCore(const std::string &path, bool followLinks) noexcept;

// The Reset functions repeat the Cred parameter lists one for one: a passwd entry taken by value,
// a name as C string or std::string, or an executable path.
bool ResetCredentials(bool effectiveOnly, struct passwd entry) noexcept;
bool ResetCredentialsByName(const char *name, bool effectiveOnly) noexcept;
bool ResetCredentialsByName(const std::string &name, bool effectiveOnly) noexcept;
bool ResetCredentialsByExecutable(const char *path, bool followLinks) noexcept;
bool ResetCredentialsByExecutable(const std::string &path, bool followLinks) noexcept;
