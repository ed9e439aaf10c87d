// Status files, update log, shell commands and the version-record readers.
#include "updater/updater_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "support/error.h"
#include "support/file.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "updater/settings.h"

QUELB_SOURCE_NAME("updater_util.c");

namespace {

// Lock attempts after the first busy one, and the pause before each.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;

// Writes all of text at offset 0 of fd.
bool WriteAtStart(int fd, const char *text) {
  size_t len = strlen(text);
  off_t off = 0;
  while (len > 0) {
    ssize_t n = pwrite(fd, text, len, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    text += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

}  // namespace

int UPDTWriteLockedFile(const char *path, const char *text, int wait) noexcept {
  if (!path || !text) return -1;

  // Read-write without truncation; a missing file is created. Neither open
  // follows a symbolic link, and neither truncates: an existing file that
  // cannot be opened for reading keeps its content too. Neither waits: a
  // FIFO put at the path fails the open instead of blocking the update
  // until some process reads it (on a regular file O_NONBLOCK changes
  // nothing).
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  quelb::UniqueFd fd(open(path, O_RDWR | kFlags));
  if (!fd) fd.reset(open(path, O_WRONLY | O_CREAT | kFlags, 0666));
  if (!fd) return -1;

  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (!wait) return -2;
    bool locked = false;
    for (int i = 0; i < kLockRetries && !locked; ++i) {
      usleep(kLockRetryPauseUs);
      locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    }
    if (!locked) return -2;
  }

  bool written = WriteAtStart(fd.get(), text);
  flock(fd.get(), LOCK_UN);
  if (fd.close() != 0) written = false;
  return written ? 0 : -3;
}

int UPDTSetProgress(char letter, int percent) noexcept {
  char record[24];
  snprintf(record, sizeof record, "%c:%d:      ", letter, std::min(percent, 100));
  return UPDTWriteLockedFile(kProgressFile, record, 1);
}

int UPDTSetMessage(const char *key, const char *value) noexcept {
  if (!key || !value) return -1;
  char text[1024];
  snprintf(text, sizeof text, "%s=\"%s\"", key, value);
  return UPDTWriteLockedFile(kMessageFile, text, 1);
}

int UPDTWriteMessageText(const char *text) noexcept {
  // The rewrite reads the file it finds at the path and renames its new
  // content over the path: through a symbolic link it would copy the link's
  // target into the message file. Only a regular file (or none) is taken.
  struct stat st;
  if (lstat(kMessageFile, &st) == 0 && !S_ISREG(st.st_mode)) return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  return QUELBFileSetKeyValue(kMessageFile, "extramsg", text, "%s=\"%s\"\n");
}

void UPDTLogWrite(const char *text) noexcept {
  if (!text) return;

  // An unknown local time leaves the stamp empty: the line starts with the tab.
  char stamp[64] = {0};
  tzset();
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);

  size_t size = strlen(stamp) + 1 + strlen(text) + 1;
  quelb::UniqueMalloc<char> line(static_cast<char *>(malloc(size)));
  if (!line.get()) return;
  snprintf(line.get(), size, "%s\t%s", stamp, text);
  QUELBErrorLogSet(kUpdateLogFile, line.get());
}

int UPDTExecute(const char *cmd) noexcept {
  if (!cmd) return -1;

  int status = system(cmd);
  if (status == -1) {
    QUELB_LOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, cmd,
              status);
    return -1;
  }
  // A shell that did not exit (killed by a signal) has not run the command
  // to its end: a failure, logged with the raw wait status.
  if (!WIFEXITED(status)) {
    QUELB_LOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, cmd,
              status);
    return -1;
  }
  int code = WEXITSTATUS(status);
  if (code != 0) {
    QUELB_LOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, cmd,
              code);
    return -1;
  }
  return 0;
}

int UPDTUnmount(const char *mountPoint) noexcept {
  if (!mountPoint) return 255;
  char cmd[1024];
  snprintf(cmd, sizeof cmd, gInstaller ? "/bin/umount -f %s" : "/bin/umount -R %s", mountPoint);
  int status = system(cmd);
  // No shell, or a umount that was killed, has not unmounted anything.
  if (status == -1 || !WIFEXITED(status)) return 255;
  return WEXITSTATUS(status);
}

namespace {

// Low 32 bits of a base-10 conversion, as the records keep them.
int32_t ToInt32(const char *text) {
  return static_cast<int32_t>(static_cast<uint32_t>(strtol(text, nullptr, 10)));
}

int32_t VersionNumber(int32_t major, int32_t minor) {
  return static_cast<int32_t>(static_cast<uint32_t>(major) * 100u +
                              static_cast<uint32_t>(minor % 100));
}

// Joins "%s/%s" into buf; false when it does not fit.
template <size_t N>
bool JoinPath(char (&buf)[N], const char *dir, const char *name) {
  int n = snprintf(buf, N, "%s/%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < N;
}

// A value of key, found and fitting size bytes.
bool ReadKey(const char *path, const char *key, char *buf, int size) {
  return QUELBFileGetKeyValue(path, key, buf, size, 0) > 0;
}

}  // namespace

int UPDTGetSysVersion(const char *root, SysVersion *rec, int *err) noexcept {
  if (!root || !rec || !err) {
    QUELB_LOG(LOG_ERR, "bad parameters");
    return -1;
  }

  char infoPath[128];
  char unique[129] = {0};
  if (!JoinPath(infoPath, root, "/etc.defaults/varkinfo.conf") ||
      !ReadKey(infoPath, "unique", unique, sizeof unique)) {
    QUELB_LOG(LOG_ERR, "fail to read company in %s", infoPath);
    *err = 8;
    return -1;
  }
  char osName[9] = {0};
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

  if (rec->buildNumber == 0 || rec->versionNumber <= 99) {
    QUELB_LOG(LOG_ERR, "bad buildnumber or version of system in [%s]: %s, %s, %s", root, build,
              major, minor);
    *err = 6;
    return -1;
  }
  return 0;
}

int UPDTGetPatchVersion(const char *dir, PatchVersion *rec, int *err) noexcept {
  if (!dir || !rec || !err) {
    QUELB_LOG(LOG_ERR, "bad parameters");
    return -1;
  }

  // A directory too long for the path would name another file: refused.
  char path[512];
  struct stat st;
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
  rec->extractSize = strtoll(extract, nullptr, 10);
  rec->packageExtractSize = strtoll(package, nullptr, 10);
  rec->indexdbExtractSize = strtoll(indexdb, nullptr, 10);
  rec->varkhdpackImgExtractSize = strtoll(hdpack, nullptr, 10);

  if (rec->buildNumber == 0 || rec->versionNumber <= 99) {
    QUELB_LOG(LOG_ERR, "bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build,
              major, minor);
    *err = 7;
    return -1;
  }
  return 0;
}

// Mode -p. The compatibility check is not part of this build yet: refuse
// rather than report a check that did not run.
int UPDTSoftCheck() noexcept {
  QUELB_LOG(LOG_ERR, "the pre-update compatibility check (-p) is not available (language %s)",
            gMsgLanguage);
  return -1;
}
