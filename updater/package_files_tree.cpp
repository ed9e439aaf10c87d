// Walks of the package's files by descriptor: removal of whole trees and
// the work folders, never following a link and never looking a name up again
// once it is open (the copy is package_files_copy.cpp).
#include "updater/package_files_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support/internal/fixed_name.h"
#include "support/internal/source.h"

namespace package_files_tree {

namespace {

// Passes of a removal over a directory that someone fills while it is
// emptied.
constexpr int kRemovePasses = 8;

}  // namespace

// Each listed name is removed by RemoveTreeAt at the same depth, which adds one itself for a
// directory it enters; the first failure stops the loop.
bool EmptyDir(int fd, int depth) noexcept {
  std::vector<std::string> names;
  if (!Names(fd, &names)) return false;
  for (const std::string &n : names) {
    if (!RemoveTreeAt(fd, n.c_str(), depth)) return false;
  }
  return true;
}

bool Look(int dir, const char *name, struct stat *st) noexcept {
  return fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Holds(int dir, const char *name) noexcept {
  struct stat st;
  return Look(dir, name, &st);
}

bool Names(int fd, std::vector<std::string> *names) noexcept {
  // closedir closes the descriptor fdopendir was given, so a duplicate is handed over and fd stays
  // open; a failed duplicate makes fdopendir fail too.
  DIR *d = fdopendir(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (d == nullptr) return false;
  quelb::ScopeGuard close([d] { closedir(d); });
  // The duplicate shares fd's position, so a second listing through the same fd starts from the
  // top.
  rewinddir(d);
  for (;;) {
    // A null return means both the end and an error; only the cleared errno tells them apart.
    errno = 0;
    const struct dirent *e = readdir(d);
    if (e == nullptr) return errno == 0;
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  }
}

bool RemoveTreeAt(int dir, const char *name, int depth) noexcept {
  for (int pass = 0; pass < kRemovePasses; ++pass) {
    // A directory fails here with EISDIR or EPERM; ENOENT means it is already gone, which counts
    // as removed.
    if (unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    const int unlinkError = errno;
    if (depth >= kMaxDepth) {
      errno = ELOOP;
      return false;
    }
    // Going on through this descriptor, a name swapped meanwhile cannot lead outside the tree; a
    // link or file here gives ELOOP or ENOTDIR.
    quelb::UniqueFd sub(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (errno == ENOENT) return true;
      if (errno != ENOTDIR && errno != ELOOP) return false;
      // No directory: the file that could not be unlinked, or something
      // swapped in after the unlink.
      struct stat st;
      // A non-directory that unlink refused with EPERM cannot be removed; anything else, such as a
      // directory replaced by a file, gets another pass.
      if (Look(dir, name, &st) && !S_ISDIR(st.st_mode) && unlinkError == EPERM) {
        errno = EPERM;
        return false;
      }
      continue;
    }
    if (!EmptyDir(sub.get(), depth + 1)) return false;
    // ENOTEMPTY or EEXIST means names were added while it was emptied, so another pass follows;
    // after eight, the removal ends with ENOTEMPTY.
    if (unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
  }
  errno = ENOTEMPTY;
  return false;
}

quelb::UniqueFd OpenRootFolder(int dir, const char *name, struct stat *st) noexcept {
  if (!Look(dir, name, st)) return quelb::UniqueFd();
  if (quelb::IsRootOnlyDir(*st)) {
    quelb::UniqueFd fd(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened;
    // Same device and inode as looked at, so a directory swapped in between the look and the open
    // is refused.
    if (fd && fstat(fd.get(), &opened) == 0 && quelb::IsRootOnlyDir(opened) &&
        opened.st_dev == st->st_dev && opened.st_ino == st->st_ino) {
      return fd;
    }
  }
  errno = EEXIST;
  return quelb::UniqueFd();
}

quelb::UniqueFd WorkFolder(int dir, const char *shownDir, const char *name, bool make) noexcept {
  QUELB_LOG_NAME("updater.c");
  const std::string shown = std::string(shownDir) + "/" + name;
  struct stat st;
  if (quelb::UniqueFd fd = OpenRootFolder(dir, name, &st)) return fd;
  // Something else stands there: it is removed as a name, then, with make, a folder is made in its
  // place.
  if (errno == EEXIST) {
    if (!RemoveTreeAt(dir, name)) {
      QUELB_LOG(LOG_ERR, "remove %s fail", shown.c_str());
      return quelb::UniqueFd();
    }
    QUELB_LOG(LOG_ERR, "%s is not a directory of root's: removed", shown.c_str());
  } else if (errno != ENOENT) {
    return quelb::UniqueFd();
  }
  if (!make) return quelb::UniqueFd();
  quelb::UniqueFd fd;
  if (mkdirat(dir, name, 0700) == 0) {
    fd.reset(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat opened;
  // A failed mkdirat or open leaves fd empty; the check after the open refuses a directory swapped
  // in between the two.
  if (!fd || fstat(fd.get(), &opened) != 0 || !quelb::IsRootOnlyDir(opened)) {
    QUELB_LOG(LOG_ERR, "fail to make %s [%m]", shown.c_str());
    return quelb::UniqueFd();
  }
  return fd;
}

}  // namespace package_files_tree
