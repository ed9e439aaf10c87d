// Test helpers for the process tests: running checks in a forked child, a
// scratch directory under /var/tmp, the SIGCHLD actions a caller may have
// set, and two programs that this test program becomes when started with
// their arguments, before any test machinery starts:
// - the probe, "<self> --probe FILE [EXIT]": writes what it sees of its own
//   process to FILE (a FIFO works: the report is whole once it reads end of
//   file) and ends with EXIT (default 0);
// - the interrupter, "<self> --interrupt-wait FIFO COUNT EXIT": COUNT times,
//   waits until its parent is blocked waiting for a child, sends it SIGALRM
//   and waits until the parent's handler has answered with one byte on FIFO
//   (AnswerInterrupts below); then ends with EXIT. So the parent's wait for it
//   is interrupted exactly COUNT times, each time while it waits, and it ends
//   only after the last handler ran. It dies with its parent;
// - the idler, "<self> --idle": never ends on its own; it dies with its
//   parent.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace probe {

// True when the process pid sleeps in one of the system calls `calls`, as
// /proc/<pid>/syscall shows it (a process that runs shows "running").
inline bool BlockedIn(pid_t pid, std::initializer_list<long> calls) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[32] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  char *end = nullptr;
  const long nr = strtol(buf, &end, 10);
  if (end == buf || *end != ' ') return false;
  for (long call : calls)
    if (nr == call) return true;
  return false;
}

// The interrupter's work, in a process of its own whose parent is the one to
// interrupt: `count` times, waits until the parent sleeps in one of `calls`,
// sends it SIGALRM and reads the handler's answer from `fifo`; then ends with
// `code`. Dies with its parent.
[[noreturn]] inline void InterruptParent(std::initializer_list<long> calls, const char *fifo,
                                         int count, int code) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const pid_t parent = getppid();
  if (parent == 1) _exit(253);
  const int answers = open(fifo, O_RDONLY | O_CLOEXEC);
  if (answers < 0) _exit(252);
  for (int i = 0; i < count; ++i) {
    // Polls the parent's state; nothing here depends on time.
    while (!BlockedIn(parent, calls)) sched_yield();
    if (kill(parent, SIGALRM) != 0) _exit(251);
    char c;
    ssize_t r;
    while ((r = read(answers, &c, 1)) < 0 && errno == EINTR) {
    }
    if (r != 1) _exit(250);
  }
  _exit(code);
}

// Runs from the program's start-up constructors with the program's argv.
__attribute__((constructor)) inline void ProbeMain(int argc, char **argv, char **envp) {
  if (argc == 5 && strcmp(argv[1], "--interrupt-wait") == 0)
    InterruptParent({SYS_wait4, SYS_waitid}, argv[2], atoi(argv[3]), atoi(argv[4]));
  if (argc == 2 && strcmp(argv[1], "--idle") == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(253);
    for (;;) pause();
  }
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

// The parent's side of the interrupter (the program, or InterruptParent in
// a forked child): SIGALRM's handler, without SA_RESTART so that it
// interrupts the call, counts the interruptions, runs the test's own step,
// if any, and answers on the FIFO.
inline volatile sig_atomic_t g_interrupts = 0;
inline int g_answer_fd = -1;
inline void (*g_on_interrupt)() = nullptr;

inline void AnswerInterrupt(int) {
  const int saved = errno;
  ++g_interrupts;
  if (g_on_interrupt) g_on_interrupt();
  if (write(g_answer_fd, "i", 1) != 1) _exit(249);
  errno = saved;
}

// In a forked test child: makes the FIFO and sets SIGALRM's handler; `also`
// runs in the handler (async-signal-safe calls only). Returns "" or what went
// wrong.
inline std::string AnswerInterrupts(const std::string &fifo, void (*also)() = nullptr) {
  if (mkfifo(fifo.c_str(), 0600) != 0) return "mkfifo " + fifo + ": " + strerror(errno);
  // Read-write: the open waits for no reader, the interrupter's open for no
  // writer.
  g_answer_fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (g_answer_fd < 0) return "open " + fifo + ": " + strerror(errno);
  g_on_interrupt = also;
  g_interrupts = 0;
  struct sigaction sa {};
  sa.sa_handler = AnswerInterrupt;
  if (sigaction(SIGALRM, &sa, nullptr) != 0) return std::string("sigaction: ") + strerror(errno);
  return "";
}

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
