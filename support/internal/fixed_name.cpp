#include "support/internal/fixed_name.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <utility>

#include "support/error.h"
#include "support/internal/source.h"
#include "support/internal/temp_file.h"

namespace quelb {

namespace {

// Moves the directory at path, which another account (owner) made and which
// holds something, out of the name: root first makes an empty directory of
// its own beside it under a fresh name that nobody can know in advance
// ("<path>.XXXXXX", mkdtemp), and the rename puts theirs in its place, whole
// and as it is. Only an empty directory can be replaced that way, and in the
// sticky /tmp nobody else can take root's new one away first; whatever they
// may have put at path meanwhile that is no directory is not moved. 0, or -1
// with errno ENOTEMPTY when it stays (logged).
int MoveAside(const char *path, uid_t owner) {
  QUELB_LOG_NAME("fixed_name.c");
  char aside[PATH_MAX];
  const int n = snprintf(aside, sizeof aside, "%s.XXXXXX", path);
  bool moved = false;
  if (n < 0 || static_cast<size_t>(n) >= sizeof aside) {
    errno = ENAMETOOLONG;
  } else if (mkdtemp(aside) != nullptr) {
    moved = rename(path, aside) == 0;
    const int err = errno;
    if (!moved) rmdir(aside);
    errno = err;
  }
  if (!moved) {
    QUELB_LOG(LOG_ERR,
              "%s is a directory of uid %u that holds something and cannot be moved aside [%m]",
              path, static_cast<unsigned>(owner));
    errno = ENOTEMPTY;
    return -1;
  }
  QUELB_LOG(LOG_ERR, "%s is a directory of uid %u that holds something: moved aside to %s", path,
            static_cast<unsigned>(owner), aside);
  return 0;
}

}  // namespace

int ClearName(const char *path) noexcept {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (unlink(path) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return -1;
  if (rmdir(path) == 0 || errno == ENOENT) return 0;
  if (errno != ENOTEMPTY && errno != EEXIST) return -1;
  // A directory that holds something: another account's is moved aside,
  // root's own stays.
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != 0)
    return MoveAside(path, st.st_uid);
  errno = ENOTEMPTY;
  return -1;
}

bool IsRootMade(const char *path) noexcept {
  struct stat st;
  return path != nullptr && lstat(path, &st) == 0 && st.st_uid == 0 &&
         (S_ISDIR(st.st_mode) || st.st_nlink == 1);
}

bool IsRootFile(const struct stat &st) noexcept {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

bool IsRootFile(const char *path) noexcept {
  struct stat st;
  return path != nullptr && lstat(path, &st) == 0 && IsRootFile(st);
}

bool IsRootDir(const char *path) noexcept {
  struct stat st;
  return path != nullptr && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

bool IsRootOnlyDir(const struct stat &st) noexcept {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool InSharedDir(const char *path) noexcept {
  if (path == nullptr) return true;
  char dir[PATH_MAX];
  size_t len = strlen(path);
  if (len >= sizeof dir) return true;
  memcpy(dir, path, len + 1);
  while (len > 1 && dir[len - 1] == '/') dir[--len] = '\0';
  char *slash = strrchr(dir, '/');
  if (slash == nullptr) {
    memcpy(dir, ".", 2);
  } else {
    slash[slash == dir ? 1 : 0] = '\0';
  }
  struct stat st;
  if (stat(dir, &st) != 0) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) != 0;
}

UniqueFd CreateFresh(const char *path, int flags, mode_t mode) noexcept {
  if (path == nullptr) {
    errno = EINVAL;
    return UniqueFd();
  }
  if (ClearName(path) != 0) return UniqueFd();
  constexpr int kCreate = O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(open(path, (flags & ~O_TRUNC) | kCreate, mode));
  if (!fd) return fd;
  // The umask has taken bits away; the file gets exactly the mode asked for.
  if (fchmod(fd.get(), mode) != 0) {
    fd.reset();
    const int saved = errno;
    unlink(path);
    errno = saved;
  }
  return fd;
}

UniqueFd OpenRootFile(const char *path, int flags) noexcept {
  if (path == nullptr) {
    errno = EINVAL;
    return UniqueFd();
  }
  constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(open(path, (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | kOpen));
  if (!fd && errno == ENOENT) return fd;
  struct stat st;
  if (fd && fstat(fd.get(), &st) == 0 && IsRootFile(st)) return fd;
  // A link, FIFO, device, directory, hard link or file of another account:
  // never used, the name is taken back.
  fd.reset();
  if (ClearName(path) != 0) return fd;
  errno = ENOENT;
  return fd;
}

int WriteFresh(const char *path, std::string_view content, mode_t mode,
               const char *logName) noexcept {
  if (path == nullptr) return QUELB_ERR_OPEN;
  TempFile temp;
  if (const int code = temp.Create(path, mode)) return code;
  if (fwrite(content.data(), 1, content.size(), temp.out()) != content.size())
    return QUELB_ERR_WRITE;
  if (const int code = temp.SetMode(mode)) return code;
  return temp.Commit(path, logName);
}

int MakeRootDir(const char *path, mode_t mode) noexcept {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (IsRootDir(path)) return 0;
  if (IsRootMade(path)) {
    errno = EEXIST;
    return -1;
  }
  if (ClearName(path) != 0) return -1;
  if (mkdir(path, mode) != 0) return -1;
  // The umask has taken bits away; the directory gets exactly the mode asked
  // for.
  UniqueFd dir(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return dir && fchmod(dir.get(), mode) == 0 ? 0 : -1;
}

namespace {

// What a directory that others may write into (`dir`) means for `child`, a
// directory in it on the way to where root works: without the sticky bit
// anybody may rename child away and put another in its place; with it, only
// child's owner may, so child counts only as a directory of root's that
// nobody else may write to.
bool KeptInDir(const struct stat &dir, const struct stat &child) {
  if ((dir.st_mode & S_IWOTH) == 0) return true;
  return (dir.st_mode & S_ISVTX) != 0 && IsRootOnlyDir(child);
}

}  // namespace

bool EnteredDirIsTrusted(int from, const char *name) noexcept {
  if (name == nullptr) return false;
  UniqueFd at(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat entered;
  if (!at || fstat(at.get(), &entered) != 0 || (entered.st_mode & S_IWOTH) != 0) return false;

  // The name as given: the directory that holds it, and what stands there.
  char dir[PATH_MAX];
  size_t len = strlen(name);
  if (len >= sizeof dir) return false;
  memcpy(dir, name, len + 1);
  while (len > 1 && dir[len - 1] == '/') dir[--len] = '\0';
  char *slash = strrchr(dir, '/');
  if (slash == nullptr) {
    memcpy(dir, ".", 2);
  } else {
    slash[slash == dir ? 1 : 0] = '\0';
  }
  struct stat holder;
  struct stat named;
  if (fstatat(from, dir, &holder, 0) != 0 ||
      fstatat(from, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if ((holder.st_mode & S_IWOTH) != 0 &&
      (!KeptInDir(holder, named) || named.st_dev != entered.st_dev ||
       named.st_ino != entered.st_ino)) {
    return false;
  }

  // The directory entered and every one above it, up to the root, as they
  // are now (never by name).
  struct stat child = entered;
  for (;;) {
    UniqueFd parent(openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat up;
    if (!parent || fstat(parent.get(), &up) != 0) return false;
    if (up.st_dev == child.st_dev && up.st_ino == child.st_ino) return true;
    if (!KeptInDir(up, child)) return false;
    at = std::move(parent);
    child = up;
  }
}

}  // namespace quelb
