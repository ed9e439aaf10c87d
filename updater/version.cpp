// Version records of the installed system and of an update package, and
// the version gate between them.
#include "updater/version.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include "support/error.h"
#include "support/file.h"
#include "support/internal/source.h"
#include "updater/status.h"

namespace {

// Low 32 bits of a base-10 conversion, as the records keep them.
int32_t ToInt32(const char *text) {
  // Keeps the low 32 bits of strtol's result. Text with no leading number converts to 0, and the
  // callers then reject a build number of 0.
  return static_cast<int32_t>(static_cast<uint32_t>(strtol(text, nullptr, 10)));
}

// A size of the package record: its base-10 conversion, or -1 (no size)
// when the text holds no number, so that no space check takes it for 0 KiB.
int64_t ToSize(const char *text) {
  // Digits followed by other text still count: "512K" gives 512, while "" or "K" gives -1.
  char *end = nullptr;
  const long long size = strtoll(text, &end, 10);
  return end == text ? -1 : size;
}

// Arithmetic is done unsigned, so large values wrap instead of overflowing; for example major 6,
// minor 2 gives 602, and minor 105 gives 605.
int32_t VersionNumber(int32_t major, int32_t minor) {
  return static_cast<int32_t>(static_cast<uint32_t>(major) * 100u +
                              static_cast<uint32_t>(minor % 100));
}

// Joins "%s/%s" into buf; false when it does not fit.
template <size_t N>
bool JoinPath(char (&buf)[N], const char *dir, const char *name) {
  // snprintf returns the full length the text needed; n == N or more means the path was cut.
  int n = snprintf(buf, N, "%s/%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < N;
}

// A value of key, found and fitting size bytes.
bool ReadKey(const char *path, const char *key, char *buf, int size) {
  return QUELBFileGetKeyValue(path, key, buf, size, 0) > 0;
}

}  // namespace

// rec is written only after every required key has been read, so the early failures leave it
// untouched. The final sanity check fails with rec already filled. err is 8 for the info file and
// 6 for VERSION.
int UPDTGetSysVersion(const char *root, SysVersion *rec, int *err) noexcept {
  QUELB_LOG_NAME("updater_util.c");
  if (!root || !rec || !err) {
    QUELB_LOG(LOG_ERR, "bad parameters");
    return -1;
  }

  // Both names begin with '/', so a root of "/" yields "//etc.defaults/...", which still names the
  // same file.
  char infoPath[128];
  char unique[129] = {0};
  if (!JoinPath(infoPath, root, "/etc.defaults/varkinfo.conf") ||
      !ReadKey(infoPath, "unique", unique, sizeof unique)) {
    QUELB_LOG(LOG_ERR, "fail to read company in %s", infoPath);
    *err = 8;
    return -1;
  }
  char osName[9] = {0};
  // A missing os_name is not an error; the record falls back to "WYM".
  if (!ReadKey(infoPath, "os_name", osName, sizeof osName)) snprintf(osName, sizeof osName, "WYM");

  char versionPath[128];
  if (!JoinPath(versionPath, root, "/etc.defaults/VERSION")) {
    QUELB_LOG(LOG_ERR, "fail to read major version in %s", versionPath);
    *err = 6;
    return -1;
  }
  char major[5] = {0}, minor[5] = {0}, phase[17] = {0}, product[33] = {0}, build[9] = {0};
  if (!ReadKey(versionPath, "majorversion", major, sizeof major)) {
    QUELB_LOG(LOG_ERR, "fail to read major version in %s", versionPath);
    *err = 6;
    return -1;
  }
  if (!ReadKey(versionPath, "minorversion", minor, sizeof minor)) {
    QUELB_LOG(LOG_ERR, "fail to read minor version in %s", versionPath);
    *err = 6;
    return -1;
  }
  if (!ReadKey(versionPath, "buildphase", phase, sizeof phase)) {
    QUELB_LOG(LOG_ERR, "fail to read buildphase in %s", versionPath);
    *err = 6;
    return -1;
  }
  // The product version is optional, unlike the keys around it: only a negative result is logged,
  // and that empties it.
  if (QUELBFileGetKeyValue(versionPath, "productversion", product, sizeof product, 0) < 0) {
    QUELB_LOG(LOG_ERR, "fail to read porduct version in %s", versionPath);
    product[0] = '\0';
  }
  if (!ReadKey(versionPath, "buildnumber", build, sizeof build)) {
    QUELB_LOG(LOG_ERR, "fail to read buildnumber in %s", versionPath);
    *err = 6;
    return -1;
  }

  rec->major = ToInt32(major);
  rec->minor = ToInt32(minor);
  rec->buildNumber = ToInt32(build);
  rec->buildPhase = ToInt32(phase);
  rec->versionNumber = VersionNumber(rec->major, rec->minor);
  memcpy(rec->productVersion, product, sizeof product);
  memcpy(rec->unique, unique, sizeof unique);
  memcpy(rec->osName, osName, sizeof osName);

  // Catches text that held no number as well as an impossible version. Version 1.5 gives 105 and
  // passes; 0.99 gives 99 and fails.
  if (rec->buildNumber == 0 || rec->versionNumber <= 99) {
    QUELB_LOG(LOG_ERR, "bad buildnumber or version of system in [%s]: %s, %s, %s", root, build,
              major, minor);
    *err = 6;
    return -1;
  }
  return 0;
}

// Reads the package's VERSION file under dir. err is 7 for an unusable file or a missing key, and
// 9 for a missing unique.
int UPDTGetPatchVersion(const char *dir, PatchVersion *rec, int *err) noexcept {
  QUELB_LOG_NAME("updater_util.c");
  if (!dir || !rec || !err) {
    QUELB_LOG(LOG_ERR, "bad parameters");
    return -1;
  }

  // A directory too long for the path would name another file: refused.
  char path[512];
  struct stat st;
  // 0xF100 masks the file-type bits plus the owner-read bit. The file must be a non-empty regular
  // file that its owner may read; stat follows a symbolic link at the path.
  if (!JoinPath(path, dir, "VERSION") || stat(path, &st) != 0 || st.st_size == 0 ||
      (st.st_mode & 0xF100) != 0x8100) {
    QUELB_LOG(LOG_ERR, "the file [%s]", path);
    *err = 7;
    return -1;
  }

  char unique[129] = {0};
  if (!ReadKey(path, "unique", unique, sizeof unique)) {
    *err = 9;
    return -1;
  }

  char major[5] = {0}, minor[5] = {0}, phase[17] = {0}, product[33] = {0}, build[9] = {0};
  char extract[128] = {0}, package[128] = {0}, indexdb[128] = {0}, hdpack[128] = {0};
  struct Required {
    const char *key;
    char *buf;
    int size;
    const char *message;
  };
  // Keys are read in file order: these three, then the optional product version, then the rest.
  // The first missing key ends the call with its own message.
  const Required before[] = {
      {"majorversion", major, sizeof major, "Fail to read new major version"},
      {"minorversion", minor, sizeof minor, "Fail to read new minor version"},
      {"buildphase", phase, sizeof phase, "Fail to read new build phase"},
  };
  const Required after[] = {
      {"buildnumber", build, sizeof build, "Fail to read new build number"},
      {"extractsize", extract, sizeof extract, "Fail to get patch size"},
      {"packageextractsize", package, sizeof package, "Fail to get package size"},
      {"indexdbextractsize", indexdb, sizeof indexdb, "Fail to get indexdb size"},
      {"varkhdpackimgextractsize", hdpack, sizeof hdpack, "Fail to get varkhdpack size"},
  };
  for (const Required &r : before) {
    if (!ReadKey(path, r.key, r.buf, r.size)) {
      QUELB_LOG(LOG_ERR, "%s", r.message);
      *err = 7;
      return -1;
    }
  }
  if (QUELBFileGetKeyValue(path, "productversion", product, sizeof product, 0) < 0) {
    QUELB_LOG(LOG_ERR, "Fail to read new product version");
    product[0] = '\0';
  }
  for (const Required &r : after) {
    if (!ReadKey(path, r.key, r.buf, r.size)) {
      QUELB_LOG(LOG_ERR, "%s", r.message);
      *err = 7;
      return -1;
    }
  }

  memcpy(rec->unique, unique, sizeof unique);
  memcpy(rec->productVersion, product, sizeof product);
  rec->major = ToInt32(major);
  rec->minor = ToInt32(minor);
  rec->buildPhase = ToInt32(phase);
  rec->buildNumber = ToInt32(build);
  rec->versionNumber = VersionNumber(rec->major, rec->minor);
  // A size without a number becomes -1 rather than 0.
  rec->extractSize = ToSize(extract);
  rec->packageExtractSize = ToSize(package);
  rec->indexdbExtractSize = ToSize(indexdb);
  rec->varkhdpackImgExtractSize = ToSize(hdpack);

  if (rec->buildNumber == 0 || rec->versionNumber <= 99) {
    QUELB_LOG(LOG_ERR, "bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build,
              major, minor);
    *err = 7;
    return -1;
  }
  return 0;
}

// Refuses with err 13 for a major version of 1 or less on either side. It refuses with 20 when the
// installed build needs an intermediate version first, and with 10 when the package is not newer.
// Only a passing check writes the upgrade line to the update log.
int UPDTCheckVersion(const SysVersion *installed, const PatchVersion *package, int skipUpgradePath,
                     int allowSameBuild, int *err) noexcept {
  QUELB_LOG_NAME("updater.c");
  if (!installed || !package || !err) {
    QUELB_LOG(LOG_ERR, "bad parameters");
    return -1;
  }

  if (installed->major <= 1 || package->major <= 1) {
    QUELB_LOG(LOG_ERR, "orgMajorVersion=%d, patch version: %d", installed->major, package->major);
    *err = 13;
    return -1;
  }

  // The intermediate step is chosen from the installed version and build. Installed 4.2 (402) is
  // told to take 4.3; installed 5.1 build 5500 (501, build up to 5564) is told to take 5.2-5565.
  // skipUpgradePath bypasses this gate.
  if (!skipUpgradePath && installed->buildNumber <= 7320) {
    QUELB_LOG(LOG_ERR, "orgWYMVersion=%d", installed->versionNumber);
    const char *text;
    if (installed->versionNumber <= 200)
      text = "Please upgrade to WYM 2.1 first.";
    else if (installed->versionNumber <= 402)
      text = "Please upgrade to WYM 4.3 first.";
    else if (installed->versionNumber <= 499)
      text = "Please upgrade to WYM 5.0 first.";
    else if (installed->buildNumber <= 5564)
      text = "Please upgrade to WYM 5.2-5565 first.";
    else
      text = "Please upgrade to WYM 6.0-7321 first.";
    // A failed message write is only logged; the result is still err 20.
    if (UPDTWriteMessageText(text) < 0)
      QUELB_LOG(LOG_ERR, "Failed to QUELBFileSetKeyValue" QUELB_ERR_FMT, QUELB_ERR_ARGS);
    *err = 20;
    return -1;
  }

  // An equal build passes only when skipUpgradePath or allowSameBuild is set. With both builds at
  // 7321 and neither flag set, the result is err 10.
  bool newer = (skipUpgradePath || allowSameBuild) ? package->buildNumber >= installed->buildNumber
                                                   : package->buildNumber > installed->buildNumber;
  QUELB_LOG(LOG_ERR, "orgBuildNumber = %d, newBuildNumber=%d", installed->buildNumber,
            package->buildNumber);
  if (!newer) {
    *err = 10;
    return -1;
  }

  char line[1024];
  // When there is no installed product version, the line is built from the numeric fields instead.
  if (installed->productVersion[0] != '\0')
    snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d",
             installed->productVersion, installed->buildNumber, package->productVersion,
             package->buildNumber);
  else
    snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d",
             installed->major, installed->minor, installed->buildPhase, installed->buildNumber,
             package->productVersion, package->buildNumber);
  UPDTLogWrite(line);
  return 0;
}
