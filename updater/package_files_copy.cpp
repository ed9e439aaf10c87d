// The copy of a package's file or tree to another file system, by
// descriptor: what mv keeps, kept (owners, modes, times, extended
// attributes, holes, hard links within the tree, FIFOs, device nodes and
// sockets), never following a link and never opening anything but regular
// files and directories.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/internal/write.h"
#include "updater/package_files_tree.h"

namespace package_files_tree {

namespace {

// One copy of a tree: where the copy's top name is made, and, for each file
// of the tree with more than one link, the path of its first copy below
// there.
struct TreeCopy {
  int top;
  std::map<std::pair<dev_t, ino_t>, std::string> copied;
};

// Copies len bytes (to the end of the file when len is negative) of in from
// offset on to out at out's own position.
bool CopyRange(int in, int out, off_t offset, off_t len) {
  constexpr off_t kChunk = 1 << 20;
  bool copied = false;
  while (len != 0) {
    const off_t want = len < 0 || len > kChunk ? kChunk : len;
    const ssize_t n = sendfile(out, in, &offset, static_cast<size_t>(want));
    if (n > 0) {
      copied = true;
      if (len > 0) len -= n;
      continue;
    }
    if (n == 0) return true;  // the file ends sooner
    if (errno == EINTR) continue;
    if (copied || (errno != EINVAL && errno != ENOSYS)) return false;
    break;
  }
  if (len == 0) return true;
  // A file system that cannot hand its data over in the kernel.
  char buf[64 << 10];
  while (len != 0) {
    const size_t want =
        len < 0 || len > static_cast<off_t>(sizeof buf) ? sizeof buf : static_cast<size_t>(len);
    const ssize_t n = pread(in, buf, want, offset);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!quelb::WriteAll(out, buf, static_cast<size_t>(n))) return false;
    offset += n;
    if (len > 0) len -= n;
  }
  return true;
}

// Copies the content of the regular file in (size bytes) to the new file
// out: the data only, so that a hole stays a hole.
bool CopyContent(int in, int out, off_t size) {
  off_t end = 0;  // where the data copied so far ends, out's position
  for (;;) {
    const off_t data = lseek(in, end, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end
    if (data < 0) {
      // A file system that cannot tell its holes: all of it is data.
      return errno == EINVAL && end == 0 && CopyRange(in, out, 0, -1);
    }
    const off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0 || (data != end && lseek(out, data, SEEK_SET) < 0) ||
        !CopyRange(in, out, data, hole - data)) {
      return false;
    }
    end = hole;
  }
  return end >= size || ftruncate(out, size) == 0;
}

// Gives out the extended attributes of in, both open. One that out's file
// system cannot hold is left out, as mv leaves it out.
bool CopyAttributes(int in, int out) {
  std::vector<char> names;
  for (;;) {
    const ssize_t n = flistxattr(in, nullptr, 0);
    if (n < 0) return errno == ENOTSUP;  // none on in's file system
    if (n == 0) return true;
    names.resize(static_cast<size_t>(n));
    const ssize_t listed = flistxattr(in, names.data(), names.size());
    if (listed >= 0) {
      names.resize(static_cast<size_t>(listed));
      break;
    }
    if (errno != ERANGE) return false;  // ERANGE: more of them meanwhile
  }
  std::vector<char> value;
  for (size_t at = 0; at < names.size(); at += strlen(names.data() + at) + 1) {
    const char *name = names.data() + at;
    ssize_t len;
    for (;;) {
      len = fgetxattr(in, name, nullptr, 0);
      if (len < 0) break;
      value.resize(static_cast<size_t>(len));
      len = fgetxattr(in, name, value.data(), value.size());
      if (len >= 0 || errno != ERANGE) break;
    }
    if (len < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return false;
    }
    if (fsetxattr(out, name, value.data(), static_cast<size_t>(len), 0) != 0 && errno != ENOTSUP) {
      return false;
    }
  }
  return true;
}

// Gives the new file or directory out the owner, mode, extended attributes
// and times of in (whose status is st). The owner comes first: a new owner
// clears the set-user-ID bits and the file capabilities.
bool Finish(int in, int out, const struct stat &st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return fchown(out, st.st_uid, st.st_gid) == 0 && fchmod(out, st.st_mode & 07777) == 0 &&
         CopyAttributes(in, out) && futimens(out, times) == 0;
}

// The same for what cannot be opened (a link, a FIFO, a device node, a
// socket), by its name toName of to; a link keeps its mode.
bool FinishNode(int to, const char *toName, const struct stat &st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return fchownat(to, toName, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) == 0 &&
         (S_ISLNK(st.st_mode) || fchmodat(to, toName, st.st_mode & 07777, 0) == 0) &&
         utimensat(to, toName, times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool CopyLink(int from, const char *name, int to, const char *toName, const struct stat &st) {
  std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
  const ssize_t n = readlinkat(from, name, target.data(), target.size());
  if (n < 0) return false;
  if (static_cast<size_t>(n) >= target.size()) {
    errno = ENAMETOOLONG;  // changed while it was read
    return false;
  }
  target.resize(static_cast<size_t>(n));
  return symlinkat(target.c_str(), to, toName) == 0 && FinishNode(to, toName, st);
}

// Copies the regular file name of from; *st becomes the status of what was
// opened.
bool CopyFile(int from, const char *name, int to, const char *toName, struct stat *st) {
  quelb::UniqueFd in(openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in || fstat(in.get(), st) != 0) return false;
  if (!S_ISREG(st->st_mode)) {
    errno = ENOTSUP;  // no longer the file that was looked at
    return false;
  }
  quelb::UniqueFd out(
      openat(to, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return out && CopyContent(in.get(), out.get(), st->st_size) && Finish(in.get(), out.get(), *st) &&
         out.close() == 0;
}

// Links the new name toName of to to the copy at rel below top, each
// directory on the way opened without following anything.
bool LinkTo(int top, const std::string &rel, int to, const char *toName) {
  quelb::UniqueFd held;
  int at = top;
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    held.reset(openat(at, rel.substr(start, slash - start).c_str(),
                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held) return false;
    at = held.get();
  }
  return linkat(at, rel.c_str() + start, to, toName, 0) == 0;
}

bool CopyEntry(TreeCopy *copy, int from, const char *name, int to, const char *toName,
               const std::string &rel, int depth);

bool CopyDir(TreeCopy *copy, int from, const char *name, int to, const char *toName,
             const std::string &rel, int depth) {
  if (depth >= kMaxDepth) {
    errno = ELOOP;
    return false;
  }
  quelb::UniqueFd src(openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Its status before its names are read, which may change its access time.
  struct stat st;
  if (!src || fstat(src.get(), &st) != 0 || mkdirat(to, toName, 0700) != 0) return false;
  quelb::UniqueFd dst(openat(to, toName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<std::string> names;
  if (!dst || !Names(src.get(), &names)) return false;
  for (const std::string &n : names) {
    if (!CopyEntry(copy, src.get(), n.c_str(), dst.get(), n.c_str(), rel + "/" + n, depth + 1)) {
      return false;
    }
  }
  return Finish(src.get(), dst.get(), st);
}

bool CopyEntry(TreeCopy *copy, int from, const char *name, int to, const char *toName,
               const std::string &rel, int depth) {
  struct stat st;
  if (!Look(from, name, &st)) return false;
  if (S_ISDIR(st.st_mode)) return CopyDir(copy, from, name, to, toName, rel, depth);
  if (st.st_nlink > 1) {
    const auto first = copy->copied.find({st.st_dev, st.st_ino});
    if (first != copy->copied.end()) return LinkTo(copy->top, first->second, to, toName);
  }
  bool ok;
  if (S_ISREG(st.st_mode)) {
    ok = CopyFile(from, name, to, toName, &st);
  } else if (S_ISLNK(st.st_mode)) {
    ok = CopyLink(from, name, to, toName, st);
  } else {
    // A FIFO, a device node or a socket: made anew.
    ok = mknodat(to, toName, (st.st_mode & S_IFMT) | 0600, st.st_rdev) == 0 &&
         FinishNode(to, toName, st);
  }
  if (ok && st.st_nlink > 1) copy->copied.emplace(std::make_pair(st.st_dev, st.st_ino), rel);
  return ok;
}

}  // namespace

bool CopyAt(int from, const char *name, int to, const char *toName) noexcept {
  TreeCopy copy{to, {}};
  return CopyEntry(&copy, from, name, to, toName, toName, 0);
}

}  // namespace package_files_tree
