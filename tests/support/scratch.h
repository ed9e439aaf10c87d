// Scratch files and forked children for the support library's unit tests.
// Nothing here touches fixed appliance paths: files live in a private
// directory under /var/tmp, and mounts are made only inside a child's own
// mount namespace.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace scratch {

// A fresh directory under /var/tmp, removed with everything in it.
class Dir {
 public:
  explicit Dir(const char *prefix = "support_test") {
    std::string tmpl = std::string("/var/tmp/") + prefix + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
      path_ = buf.data();
    else
      ADD_FAILURE() << "mkdtemp under /var/tmp: " << strerror(errno);
  }
  ~Dir() {
    if (path_.empty()) return;
    nftw(
        path_.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) {
          remove(p);
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
  }
  Dir(const Dir &) = delete;
  Dir &operator=(const Dir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Whole content of a file; "<missing>" when it cannot be opened.
inline std::string Read(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rbe");
  if (!f) return "<missing>";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

inline bool Write(const std::string &path, const std::string &content, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = write(fd, content.data(), content.size()) == ssize_t(content.size());
  return close(fd) == 0 && ok && chmod(path.c_str(), mode) == 0;
}

// Sorted names in a directory (without "." and "..").
inline std::vector<std::string> Names(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs fn in a forked child that is killed after timeout seconds. fn returns
// "" when all its checks hold, else a description of what failed. The result
// is that text, or a note on how the child ended otherwise.
template <typename F>
std::string InChild(F fn, unsigned timeout = 20) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return "pipe failed";
  fflush(nullptr);
  // In a sandbox body: let the syslog reader settle in recv() first, so the
  // child never inherits it halfway through storing a record.
  sandbox::SyslogSettle();
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(pipefd[0]);
    alarm(timeout);
    const std::string msg = fn();
    if (!msg.empty() && write(pipefd[1], msg.data(), msg.size()) < 0) _exit(3);
    _exit(msg.empty() ? 0 : 1);
  }
  close(pipefd[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) msg.append(buf, size_t(n));
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    return msg + "child killed by signal " + std::to_string(WTERMSIG(status)) +
           (WTERMSIG(status) == SIGALRM ? " (timed out: blocked)" : "");
  }
  if (WEXITSTATUS(status) != 0 && msg.empty())
    return "child exited with " + std::to_string(WEXITSTATUS(status));
  return msg;
}

// In a child: a mount namespace of its own, so mounts never reach the host.
inline std::string PrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
  std::string err;
  if (!sandbox::MakeMountsPrivate(&err)) return err;
  return "";
}

// Appends "what: got X, want Y" to errors when they differ.
template <typename T, typename U>
void Check(std::string &errors, const char *what, const T &got, const U &want) {
  if (got == want) return;
  std::string g, w;
  if constexpr (std::is_convertible_v<T, std::string>) {
    g = "\"" + std::string(got) + "\"";
  } else {
    g = std::to_string(got);
  }
  if constexpr (std::is_convertible_v<U, std::string>) {
    w = "\"" + std::string(want) + "\"";
  } else {
    w = std::to_string(want);
  }
  errors += std::string(what) + ": got " + g + ", want " + w + "\n";
}

}  // namespace scratch
