// Version records of the installed system and of an update package, and
// the version gate between them.
#pragma once

#include <stdint.h>

// The installed system's version (root "/" or "/tmpRoot").
struct SysVersion {
  int32_t major;
  int32_t minor;
  int32_t versionNumber;  // major * 100 + minor % 100
  int32_t buildNumber;
  int32_t buildPhase;
  char productVersion[33];
  char unique[129];
  char osName[9];
};

// An update package's version and unpacked sizes (KiB). A size whose text
// holds no number is -1: a negative size is no size, and every space check
// finds no room for it.
struct PatchVersion {
  char unique[129];
  char productVersion[33];
  int32_t major;
  int32_t minor;
  int32_t buildPhase;
  int32_t buildNumber;
  int32_t versionNumber;
  int64_t extractSize;
  int64_t packageExtractSize;
  int64_t indexdbExtractSize;
  int64_t varkhdpackImgExtractSize;
};

// Fill rec from root's "/etc.defaults/varkinfo.conf" and
// "/etc.defaults/VERSION" (or dir's "VERSION"): 0, or -1 with the updater's
// error code in *err.
int UPDTGetSysVersion(const char *root, SysVersion *rec, int *err) noexcept;
int UPDTGetPatchVersion(const char *dir, PatchVersion *rec, int *err) noexcept;

// The version gate: 0 when package may be installed over installed, else
// -1 with 13, 20 or 10 in *err. skipUpgradePath drops the required
// intermediate versions; skipUpgradePath or allowSameBuild admits an equal
// build.
int UPDTCheckVersion(const SysVersion *installed, const PatchVersion *package, int skipUpgradePath,
                     int allowSameBuild, int *err) noexcept;
