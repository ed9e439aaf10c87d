// Test helpers for the process tests: running checks in a forked child, a
// scratch directory under /var/tmp, the SIGCHLD actions a caller may have
// set, and the probe: this test program started
// as "<self> --probe FILE [EXIT]" writes what it sees of its own process to
// FILE and ends with EXIT (default 0), before any test machinery starts.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace probe {

// Runs from the program's start-up constructors with the program's argv.
__attribute__((constructor)) inline void ProbeMain(int argc, char **argv, char **envp) {
  if (argc < 3 || strcmp(argv[1], "--probe") != 0) return;
  FILE *out = fopen(argv[2], "we");
  if (!out) _exit(254);
  for (char **e = envp; e && *e; ++e) fprintf(out, "env=%s\n", *e);
  char cwd[PATH_MAX];
  fprintf(out, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  errno = 0;
  fprintf(out, "nice=%d\n", getpriority(PRIO_PROCESS, 0));
  fprintf(out, "pid=%d\nppid=%d\nsid=%d\n", getpid(), getppid(), getsid(0));
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  getresuid(&ru, &eu, &su);
  getresgid(&rg, &eg, &sg);
  fprintf(out, "uids=%u %u %u\ngids=%u %u %u\n", ru, eu, su, rg, eg, sg);
  if (FILE *st = fopen("/proc/self/status", "re")) {
    char line[256];
    while (fgets(line, sizeof line, st)) {
      unsigned long long mask;
      if (sscanf(line, "SigIgn: %llx", &mask) == 1)
        fprintf(out, "sigchld_ignored=%d\n", (mask >> (SIGCHLD - 1)) & 1 ? 1 : 0);
    }
    fclose(st);
  }
  int out_fd = fileno(out);
  if (DIR *d = opendir("/proc/self/fd")) {
    int dir_fd = dirfd(d);
    while (struct dirent *de = readdir(d)) {
      if (de->d_name[0] == '.') continue;
      int fd = atoi(de->d_name);
      if (fd == dir_fd || fd == out_fd) continue;
      char link[PATH_MAX] = {};
      std::string p = std::string("/proc/self/fd/") + de->d_name;
      if (readlink(p.c_str(), link, sizeof link - 1) < 0) continue;
      fprintf(out, "fd%d=%s\n", fd, link);
    }
    closedir(d);
  }
  fclose(out);
  _exit(argc > 3 ? atoi(argv[3]) : 0);
}

// This test program, as the kernel names it in the caller's root: right for
// a process outside the sandbox, in a chroot as well. Inside a sandbox body
// the program lies outside the appliance's root and the name is the host's:
// use TEST_PROGRAM there.
inline std::string Self() {
  char buf[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, n) : std::string();
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a probe reported: every key once, "env" and its values in order.
struct Report {
  std::vector<std::string> env;
  std::map<std::string, std::string> values;
  std::string Get(const std::string &key) const {
    auto it = values.find(key);
    return it == values.end() ? "<missing>" : it->second;
  }
  bool Has(const std::string &key) const { return values.count(key) != 0; }
};

inline Report ReadReport(const std::string &path) {
  Report r;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "env")
      r.env.push_back(value);
    else
      r.values[key] = value;
  }
  return r;
}

// True when a syslog text is exactly "<file>:<line> <rest>".
inline bool IsLogLine(const std::string &text, const std::string &file, const std::string &rest) {
  if (text.compare(0, file.size() + 1, file + ":") != 0) return false;
  size_t i = file.size() + 1;
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i > digits && text.compare(i, std::string::npos, " " + rest) == 0;
}

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/var/tmp/proc_test.XXXXXX";
    const char *p = mkdtemp(tmpl);
    path_ = p ? p : "";
  }
  ~ScratchDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A SIGCHLD action a caller may have set while the library runs programs.
struct SigchldAction {
  const char *label;
  void (*handler)(int);
  int flags;
};

inline void OnSigchld(int) {}

// Every kind of action that lets the system reap children on its own, and
// the plain default.
inline const SigchldAction kSigchldActions[] = {
    {"default", SIG_DFL, 0},
    {"default with SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
    {"ignored", SIG_IGN, 0},
    {"ignored with SA_NOCLDWAIT", SIG_IGN, SA_NOCLDWAIT},
    {"ignored through SA_SIGINFO", SIG_IGN, SA_SIGINFO},
    {"handler with SA_NOCLDWAIT", OnSigchld, SA_NOCLDWAIT | SA_RESTART},
};

inline void SetSigchld(const SigchldAction &action) {
  struct sigaction sa {};
  sa.sa_handler = action.handler;
  sa.sa_flags = action.flags;
  sigaction(SIGCHLD, &sa, nullptr);
}

// How SIGCHLD's action now differs from `action` in its handler and in the
// flags SA_NOCLDWAIT, SA_RESTART and SA_SIGINFO; "" when it does not.
inline std::string SigchldDiffers(const SigchldAction &action) {
  struct sigaction now {};
  sigaction(SIGCHLD, nullptr, &now);
  std::string diff;
  if (now.sa_handler != action.handler) diff += "other handler; ";
  const int flags = now.sa_flags & (SA_NOCLDWAIT | SA_RESTART | SA_SIGINFO);
  if (flags != action.flags)
    diff += "flags " + std::to_string(flags) + ", want " + std::to_string(action.flags);
  return diff;
}

// Runs `body` in a forked child and reports its findings as test failures.
// The body appends a line to `fail` for every check that does not hold.
// Process-wide changes made by the body (signals, ids, limits, working
// directory) die with the child.
inline void InChild(const std::function<void(std::string &fail)> &body, int timeout = 60) {
  fflush(nullptr);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    alarm(timeout);
    std::string fail;
    body(fail);
    if (write(fds[1], fail.data(), fail.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string fail;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) fail.append(buf, n);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(fail, "");
}

}  // namespace probe

// A check inside InChild: records the failed condition with its line.
#define CHILD_CHECK(fail, cond)                                                                    \
  do {                                                                                             \
    if (!(cond)) (fail) += std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond "\n"; \
  } while (0)
#define CHILD_CHECK_EQ(fail, a, b)                                                               \
  do {                                                                                           \
    auto va_ = (a);                                                                              \
    auto vb_ = (b);                                                                              \
    if (!(va_ == vb_)) {                                                                         \
      std::ostringstream os_;                                                                    \
      os_ << __FILE__ ":" << __LINE__ << ": " #a " == " #b ": " << va_ << " vs " << vb_ << "\n"; \
      (fail) += os_.str();                                                                       \
    }                                                                                            \
  } while (0)
