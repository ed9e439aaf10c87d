/*
 * Writes a file whole under a fresh name "<path>.XXXXXX" beside its target and puts it at the
 * target only on Commit. Create makes the fresh file through OpenFreshName and wraps its
 * descriptor in a stdio stream; the caller writes, may set owner and mode, then calls Commit,
 * which flushes, syncs, closes and renames. Until a rename succeeds created_ stays set and the
 * destructor unlinks the fresh name, so a failure at any step leaves the target as it was.
 */
#include "support/internal/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "support/error.h"

namespace quelb {

namespace {

// "<path>.XXXXXX" in tmpl; false when it does not fit.
bool FormTempName(const char *path, char (&tmpl)[TempFile::kNameMax]) {
  const int n = snprintf(tmpl, sizeof tmpl, "%s.XXXXXX", path);
  // snprintf returns the untruncated length, so n of sizeof tmpl or more means the name was cut.
  return n >= 0 && static_cast<size_t>(n) < sizeof tmpl;
}

}  // namespace

int OpenFreshName(char *tmpl, int flags, mode_t mode) noexcept {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const size_t len = strlen(tmpl);
  if (len < 6 || strcmp(tmpl + len - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  char *const suffix = tmpl + len - 6;
  constexpr int kCreate = O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  // Each attempt draws a new suffix; only EEXIST leads to another, any other error returns at
  // once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t bits = 0;
    // Without blocking, getrandom can fail early at boot; a mix of time and pid then stands in.
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
      struct timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      bits = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
             (static_cast<uint64_t>(getpid()) << 40) ^
             (static_cast<uint64_t>(attempt) * 0x9E3779B97F4A7C15ull);
    }
    // Six base-62 digits taken from the low end of bits: bits 63 gives "bbaaaa".
    for (int i = 0; i < 6; ++i) {
      suffix[i] = kChars[bits % 62];
      bits /= 62;
    }
    // O_EXCL with O_NOFOLLOW never opens an existing name or link; the caller's O_TRUNC and
    // O_DIRECTORY are dropped.
    const int fd = open(tmpl, (flags & ~(O_CREAT | O_TRUNC | O_DIRECTORY)) | kCreate, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool SyncDirectoryOf(const char *path) noexcept {
  char dir[TempFile::kNameMax];
  const char *slash = strrchr(path, '/');
  if (!slash) {
    strcpy(dir, ".");
  } else if (slash == path) {
    strcpy(dir, "/");
  } else {
    const size_t len = static_cast<size_t>(slash - path);
    // A directory name too long for the buffer counts as synced, as does one that cannot be
    // opened.
    if (len >= sizeof dir) return true;
    memcpy(dir, path, len);
    dir[len] = '\0';
  }
  UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return true;
  // EINVAL means the file system cannot sync a directory, which counts as success.
  return fsync(fd.get()) == 0 || errno == EINVAL;
}

TempFile::~TempFile() {
  if (!created_) return;
  out_.reset();
  // Keeps the caller's errno from being overwritten by unlink.
  const int saved = errno;
  unlink(name_);
  errno = saved;
}

int TempFile::Create(const char *path, mode_t mode) noexcept {
  if (!FormTempName(path, name_)) return QUELB_ERR_OPEN;
  UniqueFd fd(OpenFreshName(name_, O_RDWR, mode));
  if (!fd) return QUELB_ERR_OPEN;
  created_ = true;
  // Should fdopen fail, fd still owns and closes the descriptor, and the destructor removes the
  // name.
  out_.reset(fdopen(fd.get(), "w"));
  if (!out_) return QUELB_ERR_OPEN;
  // The stream owns the descriptor from here.
  fd.release();
  return 0;
}

int TempFile::CopyOwnerAndMode(const struct stat &target) noexcept {
  const int fd = fileno(out_.get());
  if (fchown(fd, target.st_uid, target.st_gid) != 0) return QUELB_ERR_WRITE;
  // After fchown, which clears the set-user-ID and set-group-ID bits.
  return SetMode(target.st_mode & 07777);
}

int TempFile::SetMode(mode_t mode) noexcept {
  return fchmod(fileno(out_.get()), mode) == 0 ? 0 : QUELB_ERR_WRITE;
}

int TempFile::Commit(const char *path, const char *logName) noexcept {
  if (fflush(out_.get()) != 0) return QUELB_ERR_WRITE;
  if (fsync(fileno(out_.get())) != 0) return QUELB_ERR_WRITE;
  if (out_.close() != 0) return QUELB_ERR_WRITE;
  // rename puts the file at path in one step; should it fail, created_ stays set and the
  // destructor removes the fresh file.
  if (rename(name_, path) != 0) return QUELB_ERR_RENAME;
  created_ = false;
  // The target holds the new content from here on, whatever follows.
  if (!SyncDirectoryOf(path))
    syslog(LOG_ERR, "%s:%d fsync of the directory failed after the rename to %s, %m",
           logName ? logName : "temp_file.c", __LINE__, path);
  return 0;
}

}  // namespace quelb
