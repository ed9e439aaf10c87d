// Walks of the package's files by descriptor: removal and copy of whole
// trees and the work folders, never following a link and never looking a
// name up again once it is open.
#include "updater/package_files_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support/internal/fixed_name.h"
#include "support/internal/source.h"
#include "support/internal/write.h"

namespace package_files_tree {

namespace {

// Passes of a removal over a directory that someone fills while it is
// emptied.
constexpr int kRemovePasses = 8;

// Removes everything in the directory that fd holds open.
bool EmptyDir(int fd, int depth) {
  std::vector<std::string> names;
  if (!Names(fd, &names)) return false;
  for (const std::string &n : names) {
    if (!RemoveTreeAt(fd, n.c_str(), depth)) return false;
  }
  return true;
}

// Copies the content of the regular file in to the new file out.
bool CopyContent(int in, int out) {
  constexpr size_t kChunk = 1 << 20;
  bool copied = false;
  for (;;) {
    const ssize_t n = sendfile(out, in, nullptr, kChunk);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (copied || (errno != EINVAL && errno != ENOSYS)) return false;
    break;
  }
  // A file system that cannot hand its data over in the kernel.
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!quelb::WriteAll(out, buf, static_cast<size_t>(n))) return false;
  }
}

// Gives the new file or directory fd the owner, mode and times of st, and
// writes it out.
bool Finish(int fd, const struct stat &st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return fchown(fd, st.st_uid, st.st_gid) == 0 && fchmod(fd, st.st_mode & 07777) == 0 &&
         futimens(fd, times) == 0 && fsync(fd) == 0;
}

}  // namespace

bool Look(int dir, const char *name, struct stat *st) noexcept {
  return fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Holds(int dir, const char *name) noexcept {
  struct stat st;
  return Look(dir, name, &st);
}

bool Names(int fd, std::vector<std::string> *names) noexcept {
  DIR *d = fdopendir(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (d == nullptr) return false;
  quelb::ScopeGuard close([d] { closedir(d); });
  rewinddir(d);
  for (;;) {
    errno = 0;
    const struct dirent *e = readdir(d);
    if (e == nullptr) return errno == 0;
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  }
}

bool RemoveTreeAt(int dir, const char *name, int depth) noexcept {
  for (int pass = 0; pass < kRemovePasses; ++pass) {
    if (unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    const int unlinkError = errno;
    if (depth >= kMaxDepth) {
      errno = ELOOP;
      return false;
    }
    quelb::UniqueFd sub(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (errno == ENOENT) return true;
      if (errno != ENOTDIR && errno != ELOOP) return false;
      // No directory: the file that could not be unlinked, or something
      // swapped in after the unlink.
      struct stat st;
      if (Look(dir, name, &st) && !S_ISDIR(st.st_mode) && unlinkError == EPERM) {
        errno = EPERM;
        return false;
      }
      continue;
    }
    if (!EmptyDir(sub.get(), depth + 1)) return false;
    if (unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
  }
  errno = ENOTEMPTY;
  return false;
}

bool CopyAt(int from, const char *name, int to, const char *toName, int depth) noexcept {
  struct stat st;
  if (!Look(from, name, &st)) return false;
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = readlinkat(from, name, target.data(), target.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= target.size()) {
      errno = ENAMETOOLONG;  // changed while it was read
      return false;
    }
    target.resize(static_cast<size_t>(n));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return symlinkat(target.c_str(), to, toName) == 0 &&
           fchownat(to, toName, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) == 0 &&
           utimensat(to, toName, times, AT_SYMLINK_NOFOLLOW) == 0;
  }
  if (S_ISREG(st.st_mode)) {
    quelb::UniqueFd in(openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (!in || fstat(in.get(), &opened) != 0) return false;
    if (!S_ISREG(opened.st_mode)) {
      errno = ENOTSUP;
      return false;
    }
    quelb::UniqueFd out(
        openat(to, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return out && CopyContent(in.get(), out.get()) && Finish(out.get(), opened) && out.close() == 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTSUP;
    return false;
  }
  if (depth >= kMaxDepth) {
    errno = ELOOP;
    return false;
  }
  quelb::UniqueFd src(openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src || mkdirat(to, toName, 0700) != 0) return false;
  quelb::UniqueFd dst(openat(to, toName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<std::string> names;
  if (!dst || !Names(src.get(), &names)) return false;
  for (const std::string &n : names) {
    if (!CopyAt(src.get(), n.c_str(), dst.get(), n.c_str(), depth + 1)) return false;
  }
  struct stat opened;
  return fstat(src.get(), &opened) == 0 && Finish(dst.get(), opened);
}

quelb::UniqueFd WorkFolder(int dir, const char *shownDir, const char *name, bool make) noexcept {
  QUELB_LOG_NAME("updater.c");
  const std::string shown = std::string(shownDir) + "/" + name;
  struct stat st;
  if (Look(dir, name, &st)) {
    if (quelb::IsRootOnlyDir(st)) {
      quelb::UniqueFd fd(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened;
      if (fd && fstat(fd.get(), &opened) == 0 && quelb::IsRootOnlyDir(opened) &&
          opened.st_dev == st.st_dev && opened.st_ino == st.st_ino) {
        return fd;
      }
    }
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
  if (!fd || fstat(fd.get(), &opened) != 0 || !quelb::IsRootOnlyDir(opened)) {
    QUELB_LOG(LOG_ERR, "fail to make %s [%m]", shown.c_str());
    return quelb::UniqueFd();
  }
  return fd;
}

}  // namespace package_files_tree
