// The updater stopped at one of its own file operations, for the kill table
// (update_run_robust_test.cpp): what the shell gates do for the programs the
// updater starts, this does for the renames, removals and copies it makes
// itself. "/run/gate/point" holds one line, "<call> <when> <path pattern>":
//
//   renameat before /volume1/upd@te/.putback/hda1.tgz
//   unlinkat after /volume1/upd@te/.discard/packages/*
//   sendfile half /volume2/.VarkUpgrade.tmp/VarkUpgradePackages/*
//   fchown before /volume1/upd@te/.putback/packages
//
// The first call of that kind whose path (the renamed or removed name, the
// file copied into, the file given its owner or mode) matches the pattern
// (fnmatch, "*" crossing "/") stops the updater: "before" the call is made,
// "after" it, or for sendfile once "half" of the source file has been
// copied; fchown and fchmod stop "before" only. It then reports its pid
// through "/run/gate/reached" and waits on "/run/gate/hold", which nobody
// opens for writing, until the test kills it. Every other call is made as
// the system makes it.
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "updater/updater.h"

namespace {

struct Point {
  bool read = false;
  bool armed = false;
  std::string call;
  std::string when;
  std::string pattern;
};

Point g_point;

// The point of "/run/gate/point", read at the first call.
Point &Armed() {
  if (!g_point.read) {
    g_point.read = true;
    char line[PATH_MAX + 64] = {};
    const int fd = open("/run/gate/point", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      const ssize_t n = read(fd, line, sizeof line - 1);
      close(fd);
      char call[32];
      char when[32];
      char pattern[PATH_MAX];
      if (n > 0 && sscanf(line, "%31s %31s %4095s", call, when, pattern) == 3) {
        g_point.call = call;
        g_point.when = when;
        g_point.pattern = pattern;
        g_point.armed = true;
      }
    }
  }
  return g_point;
}

// The path of name in the directory dir (or of the open file fd, name null).
std::string PathOf(int dir, const char *name) {
  if (name != nullptr && name[0] == '/') return name;
  char link[64];
  char target[PATH_MAX] = {};
  if (dir == AT_FDCWD) {
    if (getcwd(target, sizeof target) == nullptr) return "";
  } else {
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    if (readlink(link, target, sizeof target - 1) < 0) return "";
  }
  return name == nullptr ? std::string(target) : std::string(target) + "/" + name;
}

// True, once, when this call of `call` at path is where the updater stops
// `when`.
bool StopsHere(const char *call, const char *when, const std::string &path) {
  Point &p = Armed();
  if (!p.armed || p.call != call || p.when != when ||
      fnmatch(p.pattern.c_str(), path.c_str(), 0) != 0) {
    return false;
  }
  p.armed = false;
  return true;
}

// Reports this process and waits until it is killed.
[[noreturn]] void Stop() {
  const int reached = open("/run/gate/reached", O_WRONLY | O_CLOEXEC);
  const std::string pid = std::to_string(getpid()) + "\n";
  if (reached < 0 || write(reached, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    _exit(98);
  }
  for (;;) {
    const int hold = open("/run/gate/hold", O_RDONLY | O_CLOEXEC);
    char c;
    if (hold >= 0) (void)!read(hold, &c, 1);
  }
}

}  // namespace

extern "C" int renameat(int olddir, const char *oldpath, int newdir, const char *newpath) noexcept {
  const std::string path = PathOf(olddir, oldpath);
  if (StopsHere("renameat", "before", path)) Stop();
  const int r = static_cast<int>(syscall(SYS_renameat, olddir, oldpath, newdir, newpath));
  if (r == 0 && StopsHere("renameat", "after", path)) Stop();
  return r;
}

extern "C" int unlinkat(int dir, const char *name, int flags) noexcept {
  const std::string path = PathOf(dir, name);
  if (StopsHere("unlinkat", "before", path)) Stop();
  const int r = static_cast<int>(syscall(SYS_unlinkat, dir, name, flags));
  if (r == 0 && StopsHere("unlinkat", "after", path)) Stop();
  return r;
}

extern "C" ssize_t sendfile(int out, int in, off_t *offset, size_t count) noexcept {
  if (StopsHere("sendfile", "half", PathOf(out, nullptr))) {
    struct stat st;
    const size_t half = fstat(in, &st) == 0 ? static_cast<size_t>(st.st_size) / 2 : 0;
    if (half > 0 && syscall(SYS_sendfile, out, in, offset, half) < 0) _exit(97);
    Stop();
  }
  return syscall(SYS_sendfile, out, in, offset, count);
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) noexcept {
  if (StopsHere("fchown", "before", PathOf(fd, nullptr))) Stop();
  return static_cast<int>(syscall(SYS_fchown, fd, owner, group));
}

extern "C" int fchmod(int fd, mode_t mode) noexcept {
  if (StopsHere("fchmod", "before", PathOf(fd, nullptr))) Stop();
  return static_cast<int>(syscall(SYS_fchmod, fd, mode));
}

int main(int argc, char **argv) { return UpdaterMain(argc, argv); }
