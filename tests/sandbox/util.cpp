// File and process helpers of the sandbox, and the ones offered to bodies.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "support/internal/unique.h"
#include "tests/sandbox/internal.h"

namespace sandbox {
namespace internal {

using quelb::UniqueFd;

// Takes errno before the string is built, so an allocation inside the concatenation cannot change
// which error is reported.
std::string Errno(std::string_view what) {
  int e = errno;
  return std::string(what) + ": " + strerror(e);
}

// Loops because write may take only part of the data; EINTR is retried, and on any other failure
// errno is left for the caller's Errno.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends to out without clearing it, until end of input; on a read error it returns false and
// keeps what was already appended.
bool ReadFd(int fd, std::string *out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

bool ReadAll(const std::string &path, std::string *out) {
  // O_NONBLOCK lets opening a FIFO return at once instead of waiting for a writer; out is cleared
  // only after the open succeeds.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  out->clear();
  return ReadFd(fd.get(), out);
}

// Examples: "a/b" gives "a", "/a" gives "/", "a" gives ".", and "a/b/" gives "a/b".
std::string Dirname(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Parents are created with 0755 and only path itself gets mode. stat follows links, so a link to a
// directory counts as present. An existing directory is left with its own mode.
bool MakeDirs(const std::string &path, mode_t mode, std::string *err) {
  if (path.empty() || path == "/") return true;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *err = path + ": exists and is not a directory";
    return false;
  }
  if (!MakeDirs(Dirname(path), 0755, err)) return false;
  // EEXIST is tolerated so that a directory created by another process in between still counts as
  // success.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    *err = Errno("mkdir " + path);
    return false;
  }
  // mkdir's mode is cut by the umask, so chmod sets the exact bits.
  if (::chmod(path.c_str(), mode) != 0) {
    *err = Errno("chmod " + path);
    return false;
  }
  return true;
}

bool PutFile(const std::string &path, std::string_view content, mode_t mode, bool append,
             std::string *err) {
  if (!MakeDirs(Dirname(path), 0755, err)) return false;
  // O_NOFOLLOW makes the open fail when path itself is a link. The file is created 0600 and
  // receives mode only after the content is written.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) {
    *err = Errno("open " + path);
    return false;
  }
  if (!WriteAll(fd.get(), content)) {
    *err = Errno("write " + path);
    return false;
  }
  if (::fchmod(fd.get(), mode) != 0) {
    *err = Errno("chmod " + path);
    return false;
  }
  // Close is checked because a write error can first show up there.
  if (fd.close() != 0) {
    *err = Errno("close " + path);
    return false;
  }
  return true;
}

bool CopyFile(const std::string &from, const std::string &to, mode_t mode, std::string *err) {
  // The source is opened before any directory is made, so a missing source leaves nothing behind.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    *err = Errno("open " + from);
    return false;
  }
  if (!MakeDirs(Dirname(to), 0755, err)) return false;
  ::unlink(to.c_str());
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) {
    *err = Errno("create " + to);
    return false;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = Errno("read " + from);
      return false;
    }
    if (n == 0) break;
    if (!WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)))) {
      *err = Errno("write " + to);
      return false;
    }
  }
  if (::fchmod(out.get(), mode) != 0 || out.close() != 0) {
    *err = Errno("finish " + to);
    return false;
  }
  return true;
}

namespace {
// With FTW_DEPTH a directory arrives as FTW_DP after its contents, so rmdir finds it empty. ENOENT
// counts as success, so an entry already gone does not stop the walk.
int RemoveOne(const char *path, const struct stat *, int type, struct FTW *) {
  int r = (type == FTW_DP) ? ::rmdir(path) : ::unlink(path);
  return r == 0 || errno == ENOENT ? 0 : -1;
}
}  // namespace

bool RemoveTree(const std::string &path, std::string *err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *err = Errno("lstat " + path);
    return false;
  }
  // FTW_PHYS removes links instead of following them, and FTW_MOUNT keeps the walk on path's own
  // file system. 16 caps the descriptors nftw keeps open.
  if (::nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0) {
    *err = Errno("remove " + path);
    return false;
  }
  return true;
}

// Returns the raw wait status, or -1 with the message in out. The child gets only PATH in its
// environment and stdin from /dev/null. argv[0] must be a full path, because posix_spawn does not
// search PATH.
int Spawn(const std::vector<std::string> &argv, std::string *out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    *out = Errno("pipe");
    return -1;
  }
  UniqueFd rd(p[0]), wr(p[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char *envp[] = {path_env, nullptr};
  pid_t pid;
  // posix_spawn returns its error number rather than setting errno, which is why errno is assigned
  // before Errno.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    *out = Errno("spawn " + argv[0]);
    return -1;
  }
  // The parent's write end must be closed, or ReadFd would never see end of file.
  wr.reset();
  out->clear();
  // The output is drained before waitpid, so a child that fills the pipe cannot block the wait.
  ReadFd(rd.get(), out);
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *out = Errno("waitpid " + argv[0]);
      return -1;
    }
  }
  return status;
}

namespace {
std::atomic<bool> g_in_body{false};
}

void SetInBody(bool yes) { g_in_body = yes; }
bool InBody() { return g_in_body; }

}  // namespace internal

std::optional<std::string> ReadFile(const std::string &path) {
  std::string s;
  if (!internal::ReadAll(path, &s)) return std::nullopt;
  return s;
}

bool WriteFile(const std::string &path, const std::string &content, mode_t mode) {
  std::string err;
  return internal::PutFile(path, content, mode, false, &err);
}

bool Exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The result is f_bavail times f_bsize, the space an unprivileged writer may use; for example 1000
// blocks of 4096 give 4096000. Returns -1 when statfs fails.
long long FreeBytes(const std::string &path) {
  struct statfs sf;
  if (::statfs(path.c_str(), &sf) != 0) return -1;
  return static_cast<long long>(sf.f_bavail) * sf.f_bsize;
}

void Fill(const std::string &dir, long long room) {
  const long long free = FreeBytes(dir);
  ASSERT_GT(free, room);
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4 << 10, 'f');
  // A room of 0 fills the volume completely: whole 4 KiB blocks until one is refused, then single
  // bytes for the last partial block.
  if (room == 0) {
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) == 1) {
    }
  } else {
    // This leaves room bytes free: for example, free 10000000 and room 1000000 write 9000000
    // bytes.
    for (long long left = free - room; left > 0;) {
      const ssize_t n = write(fd, block.data(), std::min<size_t>(left, block.size()));
      if (n <= 0) break;
      left -= n;
    }
  }
  EXPECT_EQ(fsync(fd), 0);
  close(fd);
}

int MountCount(const std::string &dir) {
  std::optional<std::string> table = ReadFile("/proc/self/mountinfo");
  if (!table) return -1;
  int n = 0;
  size_t pos = 0;
  while (pos < table->size()) {
    size_t end = table->find('\n', pos);
    if (end == std::string::npos) end = table->size();
    // "id parent major:minor root mountpoint ..."
    std::string_view line(table->data() + pos, end - pos);
    pos = end + 1;
    size_t f = 0;
    // Skips four spaces, so f lands on the fifth field, the mount point. A line with fewer fields
    // is ignored.
    for (int i = 0; i < 4 && f != std::string_view::npos; ++i) {
      f = line.find(' ', f);
      if (f != std::string_view::npos) ++f;
    }
    if (f == std::string_view::npos) continue;
    // When the mount point is the last field, find returns npos and substr takes the rest of the
    // line.
    if (line.substr(f, line.find(' ', f) - f) == dir) ++n;
  }
  return n;
}

int BootSemValue() {
  // Returns -1 when no set exists under the key; otherwise the value of semaphore 0.
  int id = ::semget(0x9335808, 1, 0);
  return id < 0 ? -1 : ::semctl(id, 0, GETVAL);
}

// Returns the last name ending in ".img" in readdir order, which follows no sort. Returns empty
// when there is none or the directory is missing.
std::string FlashImage() {
  std::string found;
  DIR *d = ::opendir(internal::kFlashDir);
  if (!d) return found;
  while (struct dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".img") == 0) {
      found = std::string(internal::kFlashDir) + "/" + name;
    }
  }
  ::closedir(d);
  return found;
}

PartitionMount::PartitionMount(const std::string &device, bool read_only) {
  static int counter = 0;
  // The pid and counter give each mount its own directory across processes and successive objects.
  dir_ = "/run/sandbox-mnt/" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  if (!internal::MakeDirs(dir_, 0755, &error_)) return;
  unsigned long flags = MS_SILENT | (read_only ? MS_RDONLY : 0);
  if (::mount(device.c_str(), dir_.c_str(), "ext2", flags, nullptr) != 0) {
    error_ = internal::Errno("mount " + device + " on " + dir_);
    ::rmdir(dir_.c_str());
    return;
  }
  // ok_ is set only after a successful mount; on failure error_ holds the message.
  ok_ = true;
}

PartitionMount::~PartitionMount() {
  // The directory is removed even when the mount failed.
  if (ok_) ::umount2(dir_.c_str(), 0);
  ::rmdir(dir_.c_str());
}

}  // namespace sandbox
