#include "support/internal/fixed_name.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/internal/source.h"
#include "support/internal/temp_file.h"
#include "support/internal/write.h"

namespace quelb {

namespace {

// "<path>.XXXXXX" in out; false (ENAMETOOLONG) when it does not fit.
bool FormFreshName(const char *path, char (&out)[4096]) {
  const int n = snprintf(out, sizeof out, "%s.XXXXXX", path);
  if (n >= 0 && static_cast<size_t>(n) < sizeof out) return true;
  errno = ENAMETOOLONG;
  return false;
}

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
  char aside[4096];
  bool moved = false;
  if (FormFreshName(path, aside) && mkdtemp(aside) != nullptr) {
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

namespace {

// The directory that holds the last name of path, into dir ("." for a name
// without one); false when path does not fit.
bool HolderOf(const char *path, char (&dir)[PATH_MAX]) {
  size_t len = strlen(path);
  if (len >= sizeof dir) return false;
  memcpy(dir, path, len + 1);
  while (len > 1 && dir[len - 1] == '/') dir[--len] = '\0';
  char *slash = strrchr(dir, '/');
  if (slash == nullptr) {
    memcpy(dir, ".", 2);
  } else {
    slash[slash == dir ? 1 : 0] = '\0';
  }
  return true;
}

}  // namespace

bool InSharedDir(const char *path) noexcept {
  if (path == nullptr) return true;
  char dir[PATH_MAX];
  if (!HolderOf(path, dir)) return true;
  struct stat st;
  if (stat(dir, &st) != 0) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) != 0;
}

namespace {

// What a put does with an entry of root's that it finds at the name. What
// another account put there is always moved out.
enum class RootsEntry : unsigned char {
  kReplace,  // moved out and removed (a directory: removed where it stands
             // when empty, else refused with ENOTEMPTY)
  kKeep,     // taken as it is; the new entry is dropped
  kRefuse,   // left as it is; the put fails with EEXIST
};

struct PutRule {
  RootsEntry file;   // a regular file of root's with one name
  RootsEntry dir;    // a directory of root's
  RootsEntry other;  // anything else that root made (a link, a FIFO, a device)
};

// CreateFresh: everything gives way but root's directory that holds
// something.
constexpr PutRule kCreateRule = {RootsEntry::kReplace, RootsEntry::kReplace, RootsEntry::kReplace};
// OpenOrMakeRootFile: root's own file is the one wanted.
constexpr PutRule kOpenRule = {RootsEntry::kKeep, RootsEntry::kReplace, RootsEntry::kReplace};
// WriteFresh: a file takes the place of anything but a directory of root's,
// as a rename would.
constexpr PutRule kWriteRule = {RootsEntry::kReplace, RootsEntry::kRefuse, RootsEntry::kReplace};
// MakeRootDir: root's own directory is the one wanted; nothing else of
// root's gives way.
constexpr PutRule kDirRule = {RootsEntry::kRefuse, RootsEntry::kKeep, RootsEntry::kRefuse};

enum class Act { kExchange, kKeep, kRefuse, kRemoveDir };

Act Decide(const struct stat &st, const PutRule &rule) {
  if (st.st_uid != 0) return Act::kExchange;
  RootsEntry entry;
  if (S_ISDIR(st.st_mode)) {
    if (rule.dir == RootsEntry::kReplace) return Act::kRemoveDir;
    entry = rule.dir;
  } else if (IsRootFile(st)) {
    entry = rule.file;
  } else if (st.st_nlink == 1) {
    entry = rule.other;
  } else {
    // A second name of a file of root's, which anyone may have made.
    return Act::kExchange;
  }
  switch (entry) {
    case RootsEntry::kKeep:
      return Act::kKeep;
    case RootsEntry::kRefuse:
      return Act::kRefuse;
    case RootsEntry::kReplace:
      break;
  }
  return Act::kExchange;
}

// Removes the new entry at fresh, which was not put; errno stays.
void Drop(const char *fresh, bool dir) {
  const int saved = errno;
  unlinkat(AT_FDCWD, fresh, dir ? AT_REMOVEDIR : 0);
  errno = saved;
}

// Clears what an exchange moved out of path to aside, looked at with lstat
// only: a file, a link, a FIFO or an empty directory is removed; a directory
// that holds something stays, whole, and the move is logged.
void ClearMovedOut(const char *path, const char *aside) {
  QUELB_LOG_NAME("fixed_name.c");
  struct stat st;
  if (lstat(aside, &st) != 0) return;  // its owner took it away
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(AT_FDCWD, aside, 0);
    return;
  }
  if (unlinkat(AT_FDCWD, aside, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
  QUELB_LOG(LOG_ERR, "%s is a directory of uid %u that holds something: moved aside to %s", path,
            static_cast<unsigned>(st.st_uid), aside);
}

enum class PutResult { kPut, kKept, kFailed };

// Puts the new entry at fresh (a file, or a directory when dir) at path as
// the rule says. kPut: the entry stands at path; kKept: root's entry at
// path is kept, the new one removed; kFailed with errno: nothing was put,
// the new entry removed.
PutResult PutEntry(const char *fresh, bool dir, const char *path, const PutRule &rule) {
  for (int tries = 0; tries < kPutTries; ++tries) {
    if (renameat2(AT_FDCWD, fresh, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return PutResult::kPut;
    struct stat st;
    if (errno != EEXIST || lstat(path, &st) != 0) {
      if (errno == ENOENT) continue;  // gone again
      Drop(fresh, dir);
      return PutResult::kFailed;
    }
    switch (Decide(st, rule)) {
      case Act::kKeep:
        Drop(fresh, dir);
        return PutResult::kKept;
      case Act::kRefuse:
        Drop(fresh, dir);
        errno = EEXIST;
        return PutResult::kFailed;
      case Act::kRemoveDir:
        // Root's own directory, which nobody else can take away from the
        // sticky directory: removed where it stands when it is empty, and
        // the put is tried again.
        if (rmdir(path) == 0 || errno == ENOENT) continue;
        if (errno == EEXIST) errno = ENOTEMPTY;
        Drop(fresh, dir);
        return PutResult::kFailed;
      case Act::kExchange:
        if (renameat2(AT_FDCWD, fresh, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
          ClearMovedOut(path, fresh);
          return PutResult::kPut;
        }
        if (errno == ENOENT) continue;  // gone again
        Drop(fresh, dir);
        return PutResult::kFailed;
    }
  }
  // Something stood in the way at every try.
  Drop(fresh, dir);
  errno = EEXIST;
  return PutResult::kFailed;
}

// Whether entry is a fresh name made beside the name base: "<base>."
// followed by six letters or digits.
bool IsFreshNameOf(std::string_view entry, std::string_view base) {
  if (entry.size() != base.size() + 7 || entry.substr(0, base.size()) != base ||
      entry[base.size()] != '.') {
    return false;
  }
  for (const char c : entry.substr(base.size() + 1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Removes what a run that did not end left beside path: a new entry of
// root's that was never put (a file, or a directory that holds nothing,
// whether it still has the mode it was made with or its final one) and
// root's own entry that an exchange moved out and that was never cleared,
// each under a fresh name "<path>.XXXXXX". Every entry a live process makes
// there is held locked (flock) until it is put, so one that can be locked is
// nobody's any more; another account's names stay. Only what was looked at
// is removed: the entry opened must be the one looked at, and still root's
// and of its kind (an inode number freed meanwhile may be another account's
// new entry's).
void SweepLeftovers(const char *path) {
  QUELB_LOG_NAME("fixed_name.c");
  char dir[PATH_MAX];
  if (!HolderOf(path, dir)) return;
  const char *slash = strrchr(path, '/');
  const std::string_view base = slash == nullptr ? path : slash + 1;
  UniqueFd at(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR *d = at ? fdopendir(fcntl(at.get(), F_DUPFD_CLOEXEC, 0)) : nullptr;
  if (d == nullptr) return;
  std::vector<std::string> found;
  while (const struct dirent *e = readdir(d)) {
    if (IsFreshNameOf(e->d_name, base)) found.push_back(e->d_name);
  }
  closedir(d);
  // What a run may have left: root's file with one name, or root's directory.
  const auto rootsLeftover = [](const struct stat &s) {
    return S_ISDIR(s.st_mode) ? s.st_uid == 0 : IsRootFile(s);
  };
  for (const std::string &name : found) {
    struct stat st;
    if (fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !rootsLeftover(st))
      continue;
    const bool isDir = S_ISDIR(st.st_mode);
    UniqueFd held(openat(
        at.get(), name.c_str(),
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (isDir ? O_DIRECTORY : 0)));
    struct stat opened;
    if (!held || fstat(held.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino || !rootsLeftover(opened) || S_ISDIR(opened.st_mode) != isDir ||
        flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    if (unlinkat(at.get(), name.c_str(), isDir ? AT_REMOVEDIR : 0) == 0) {
      QUELB_LOG(LOG_ERR, "%s/%s was left by a run that did not end: removed",
                strcmp(dir, "/") == 0 ? "" : dir, name.c_str());
    }
  }
}

// Whether fd, just locked, is the entry that stands at fresh: another put's
// sweep may have taken it between its making and its lock.
bool StandsAt(int fd, const char *fresh) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && fstatat(AT_FDCWD, fresh, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Locks fd, the new entry just made at fresh, without waiting. True when the
// lock is root's and the entry still stands there. Otherwise the entry is
// dropped (removed, while it stands there) and false with errno: EWOULDBLOCK
// when something else holds it (then another fresh entry may be made), or why
// the lock failed.
bool LockFresh(int fd, const char *fresh, bool dir) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (StandsAt(fd, fresh)) return true;
    errno = EWOULDBLOCK;  // taken away by another put's sweep
    return false;
  }
  const int err = errno == EAGAIN ? EWOULDBLOCK : errno;
  if (StandsAt(fd, fresh)) Drop(fresh, dir);
  errno = err;
  return false;
}

// A new entry of root's at tmpl ("<path>.XXXXXX", filled in), root's alone
// so that no other account can open it: a file opened with `flags`, mode
// 0600 (less the umask), or with `dir` a directory (mkdtemp: 0700), opened.
// It is locked (flock) at once, never waiting, so that no sweep takes it from
// this process. One whose lock something else holds, or that another put's
// sweep took before it was opened or locked, is dropped and another fresh
// name is made, up to kPutTries times; the descriptor, or -1 with errno
// (EWOULDBLOCK when every one was held or taken).
int OpenLockedFresh(char *tmpl, bool dir, int flags) {
  const size_t len = strlen(tmpl);
  for (int tries = 0; tries < kPutTries; ++tries) {
    memcpy(tmpl + len - 6, "XXXXXX", 6);
    UniqueFd fd;
    if (!dir) {
      fd.reset(OpenFreshName(tmpl, flags, 0600));
      if (!fd) return -1;
    } else {
      if (mkdtemp(tmpl) == nullptr) return -1;
      fd.reset(open(tmpl, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd && errno != ENOENT) {
        Drop(tmpl, true);
        return -1;
      }
      if (!fd) continue;  // taken away by another put's sweep
    }
    if (LockFresh(fd.get(), tmpl, dir)) return fd.release();
    if (errno != EWOULDBLOCK) return -1;
  }
  errno = EWOULDBLOCK;
  return -1;
}

// A new file of root's written whole under a fresh name beside path
// ("<path>.XXXXXX") and then put at path by Put, or removed on destruction.
class FreshFile {
 public:
  FreshFile() = default;
  FreshFile(const FreshFile &) = delete;
  FreshFile &operator=(const FreshFile &) = delete;
  ~FreshFile() {
    if (pending_) Drop(fresh_, false);
  }

  // Makes the file, opened with `flags`, root's alone (0600) until Put
  // gives it `mode`. False with errno when the name does not fit or the file
  // cannot be made (EWOULDBLOCK: every fresh file made was held by another).
  bool Create(const char *path, int flags, mode_t mode) {
    if (!FormFreshName(path, fresh_)) return false;
    SweepLeftovers(path);
    UniqueFd fd(OpenLockedFresh(fresh_, false, flags));
    if (!fd) return false;
    path_ = path;
    mode_ = mode;
    pending_ = true;
    fd_ = std::move(fd);
    return true;
  }

  int fd() const { return fd_.get(); }

  // Gives the file, as it stands, exactly the mode asked for (whatever the
  // umask took away) and puts it at the path given to Create under the
  // rule; the file is removed when it is not put. The descriptor stays open
  // either way.
  PutResult Put(const PutRule &rule) {
    pending_ = false;
    if (fchmod(fd_.get(), mode_) != 0) {
      Drop(fresh_, false);
      return PutResult::kFailed;
    }
    const PutResult put = PutEntry(fresh_, false, path_, rule);
    const int saved = errno;
    flock(fd_.get(), LOCK_UN);
    errno = saved;
    return put;
  }

  // The descriptor, which the owner takes over.
  UniqueFd TakeFd() { return std::move(fd_); }

 private:
  char fresh_[4096] = {};
  const char *path_ = nullptr;
  mode_t mode_ = 0600;
  bool pending_ = false;  // the file stands at fresh_, not put
  UniqueFd fd_;
};

// A new file holding content, made and put at path under the rule: the
// descriptor of the file now at path when *put is kPut; else an empty owner,
// and with kFailed errno tells why.
UniqueFd MakeAndPut(const char *path, int flags, mode_t mode, std::string_view content,
                    const PutRule &rule, PutResult *put) {
  *put = PutResult::kFailed;
  if (path == nullptr) {
    errno = EINVAL;
    return UniqueFd();
  }
  FreshFile file;
  if (!file.Create(path, flags, mode) ||
      (!content.empty() && !WriteAll(file.fd(), content.data(), content.size())))
    return UniqueFd();
  *put = file.Put(rule);
  return *put == PutResult::kPut ? file.TakeFd() : UniqueFd();
}

}  // namespace

UniqueFd CreateFresh(const char *path, int flags, mode_t mode, std::string_view content) noexcept {
  PutResult put;
  return MakeAndPut(path, flags, mode, content, kCreateRule, &put);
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

UniqueFd OpenOrMakeRootFile(const char *path, int flags, mode_t mode,
                            std::string_view content) noexcept {
  for (int attempt = 0; attempt < kPutTries; ++attempt) {
    UniqueFd fd = OpenRootFile(path, flags);
    if (fd || errno != ENOENT) return fd;
    // Root's own file, should one stand there by the time the new one is
    // put, is opened as it stands.
    PutResult put;
    fd = MakeAndPut(path, flags, mode, content, kOpenRule, &put);
    if (put != PutResult::kKept) return fd;
  }
  errno = EEXIST;
  return UniqueFd();
}

int WriteFresh(const char *path, std::string_view content, mode_t mode,
               const char *logName) noexcept {
  if (path == nullptr) return QUELB_ERR_OPEN;
  FreshFile file;
  if (!file.Create(path, O_WRONLY, mode)) return QUELB_ERR_OPEN;
  if (!WriteAll(file.fd(), content.data(), content.size()) || fsync(file.fd()) != 0)
    return QUELB_ERR_WRITE;
  // Held until it is put; the content is on disk already.
  if (file.Put(kWriteRule) != PutResult::kPut) return QUELB_ERR_RENAME;
  file.TakeFd().close();
  // The name holds the new content from here on, whatever follows.
  if (!SyncDirectoryOf(path))
    syslog(LOG_ERR, "%s:%d fsync of the directory failed after the rename to %s, %m",
           logName ? logName : "temp_file.c", __LINE__, path);
  return 0;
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
  char fresh[4096];
  if (!FormFreshName(path, fresh)) return -1;
  SweepLeftovers(path);
  // Root's alone, and held until it is put (see SweepLeftovers).
  UniqueFd dir(OpenLockedFresh(fresh, true, 0));
  if (!dir) return -1;
  // It gets exactly the mode asked for just before it is put.
  if (fchmod(dir.get(), mode) != 0) {
    Drop(fresh, true);
    return -1;
  }
  return PutEntry(fresh, true, path, kDirRule) == PutResult::kFailed ? -1 : 0;
}

namespace {

// What a directory that others may write into (`dir`) means for `child`, what stands in it on the
// way to where root works: without the sticky bit anybody may rename child away and put another
// in its place; with it, only child's owner may, so child counts only as a real directory of
// root's (not a link) that no other account may write to. Its group's write is its owners' own
// affair, as anywhere else.
bool KeptInDir(const struct stat &dir, const struct stat &child) {
  if ((dir.st_mode & S_IWOTH) == 0) return true;
  return (dir.st_mode & S_ISVTX) != 0 && S_ISDIR(child.st_mode) && child.st_uid == 0 &&
         (child.st_mode & S_IWOTH) == 0;
}

// How many links a name may lead through before it counts as a loop.
constexpr int kMaxLinks = 40;

// Walks `name` step by step from where it starts ("/" for an absolute name, else the directory
// `from` holds open), by descriptor, as the system would look it up, and judges every step as
// KeptInDir does: the step into what a name stands for in its directory, the step ".." as the
// directory left standing in the one it leads to ("." leads nowhere, a trailing "/" adds
// nothing). A link is judged as a step of its own, and only then followed: its target's steps
// are walked under the same rule, from "/" for an absolute target. Into *reached what the walk
// reaches, and into *reachedAt the same held open (O_PATH); false when a step is refused or
// cannot be taken, or after kMaxLinks links.
bool WalkName(int from, const char *name, UniqueFd *reachedAt, struct stat *reached) {
  // The steps still to walk, from rest + pos on.
  char rest[PATH_MAX];
  const size_t len = strlen(name);
  if (len == 0 || len >= sizeof rest) return false;
  memcpy(rest, name, len + 1);
  size_t pos = 0;
  UniqueFd at(name[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                             : openat(from, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat here;
  if (!at || fstat(at.get(), &here) != 0) return false;
  int links = 0;
  for (;;) {
    while (rest[pos] == '/') ++pos;
    if (rest[pos] == '\0') break;
    char step[NAME_MAX + 1];
    const size_t stepLen = strcspn(rest + pos, "/");
    if (stepLen > NAME_MAX) return false;
    memcpy(step, rest + pos, stepLen);
    step[stepLen] = '\0';
    pos += stepLen;
    if (strcmp(step, ".") == 0) continue;

    UniqueFd next(openat(at.get(), step, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat there;
    if (!next || fstat(next.get(), &there) != 0) return false;
    if (strcmp(step, "..") == 0) {
      // The root's ".." is the root itself.
      const bool same = there.st_dev == here.st_dev && there.st_ino == here.st_ino;
      if (!same && !KeptInDir(there, here)) return false;
    } else if (!KeptInDir(here, there)) {
      return false;
    } else if (S_ISLNK(there.st_mode)) {
      // A link where nobody else may put names, as root made it: its target's steps take its
      // place, before the steps that follow it.
      char target[PATH_MAX];
      const ssize_t n = readlinkat(next.get(), "", target, sizeof target);
      if (++links > kMaxLinks || n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
      const size_t tail = strlen(rest + pos);
      if (static_cast<size_t>(n) + tail >= sizeof rest) return false;
      memmove(rest + n, rest + pos, tail + 1);
      memcpy(rest, target, static_cast<size_t>(n));
      pos = 0;
      if (target[0] == '/') {
        at.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!at || fstat(at.get(), &here) != 0) return false;
      }
      continue;
    }
    at = std::move(next);
    here = there;
  }
  *reachedAt = std::move(at);
  *reached = here;
  return true;
}

// Every step from the directory `at` holds open (described by `dir`) up through ".." to the
// root, the step into the root with them, as they are now (never by name), judged as KeptInDir
// does.
bool WayUpIsKept(int at, const struct stat &dir) {
  UniqueFd held;
  struct stat child = dir;
  for (;;) {
    UniqueFd parent(openat(held ? held.get() : at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up;
    if (!parent || fstat(parent.get(), &up) != 0) return false;
    if (up.st_dev == child.st_dev && up.st_ino == child.st_ino) return true;
    if (!KeptInDir(up, child)) return false;
    held = std::move(parent);
    child = up;
  }
}

}  // namespace

bool EnteredDirIsTrusted(int from, const char *name) noexcept {
  if (name == nullptr) return false;
  UniqueFd at(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat entered;
  if (!at || fstat(at.get(), &entered) != 0 || (entered.st_mode & S_IWOTH) != 0) return false;

  // The name as given leads, step by step, to the directory entered.
  UniqueFd reachedAt;
  struct stat reached;
  if (!WalkName(from, name, &reachedAt, &reached) || reached.st_dev != entered.st_dev ||
      reached.st_ino != entered.st_ino) {
    return false;
  }
  return WayUpIsKept(at.get(), entered);
}

bool DirIsKept(const char *path, struct stat *st) noexcept {
  if (path == nullptr) return false;
  UniqueFd at;
  struct stat reached;
  if (!WalkName(AT_FDCWD, path, &at, &reached) || !S_ISDIR(reached.st_mode) ||
      (reached.st_mode & S_IWOTH) != 0 || !WayUpIsKept(at.get(), reached)) {
    return false;
  }
  *st = reached;
  return true;
}

}  // namespace quelb
