#include "support/proc.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/error.h"
#include "support/lock.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/log_match.h"
#include "tests/support/proc_probe.h"
#include "tests/support/scratch.h"
#include "tests/support/seccomp_fault.h"

namespace {

using probe::InChild;
using probe::ReadFile;
using probe::ReadReport;
using probe::Report;
using probe::ScratchDir;

const std::string kSelf = probe::Self();

void ClearError() { QUELBErrSet(0, nullptr, 0); }

// The sandbox appliance's test account (tests/sandbox/sandbox.h), for the
// cases that need another user or look an owner up.
constexpr uid_t kTester = sandbox::kTestUid;
constexpr gid_t kTesterGroup = sandbox::kTestGid;

bool BecomeTester() {
  return setgroups(0, nullptr) == 0 && setresgid(kTesterGroup, kTesterGroup, kTesterGroup) == 0 &&
         setresuid(kTester, kTester, kTester) == 0;
}

// SIGCHLD ignored from now on; async-signal-safe.
void IgnoreSigchld() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &sa, nullptr);
}

TEST(ProcExec, ChildIsSetUpAsTheFlagsSay) {
  ScratchDir dir;
  InChild([&](std::string &fail) {
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("QUELB_EXTRA", "1", 1);
    setpriority(PRIO_PROCESS, 0, 7);
    CHILD_CHECK(fail, chdir(dir.path().c_str()) == 0);
    // A descriptor without close-on-exec is inherited; an open lock file is
    // not.
    int kept = open((dir / "kept").c_str(), O_CREAT | O_RDWR, 0600);
    LOCK_TABLE_ENTRY *table = QUELBFileLockTableGet();
    CHILD_CHECK(fail, table != nullptr);
    if (!table) return;
    table[0].fp = fopen((dir / "lock").c_str(), "w");
    int lock_fd = fileno(table[0].fp);

    const std::string out = dir / "report";
    CHILD_CHECK_EQ(fail, QUELBProcExec(kSelf.c_str(), "--probe", out.c_str(), "3", nullptr), 3);
    Report r = ReadReport(out);
    CHILD_CHECK_EQ(fail, r.env.size(), 1u);
    CHILD_CHECK_EQ(fail, r.env.empty() ? "" : r.env[0], "PATH=/usr/bin:/bin");
    CHILD_CHECK_EQ(fail, r.Get("cwd"), "/");
    CHILD_CHECK_EQ(fail, r.Get("nice"), "0");
    CHILD_CHECK_EQ(fail, r.Get("sid"), r.Get("pid"));
    CHILD_CHECK_EQ(fail, r.Get("ppid"), std::to_string(getpid()));
    for (const char *fd : {"fd0", "fd1", "fd2"}) CHILD_CHECK_EQ(fail, r.Get(fd), "/dev/null");
    CHILD_CHECK_EQ(fail, r.Get("fd" + std::to_string(kept)), dir / "kept");
    CHILD_CHECK(fail, !r.Has("fd" + std::to_string(lock_fd)));

    // The caller itself is untouched.
    char cwd[PATH_MAX];
    CHILD_CHECK_EQ(fail, std::string(getcwd(cwd, sizeof cwd)), dir.path());
    CHILD_CHECK_EQ(fail, getpriority(PRIO_PROCESS, 0), 7);
    CHILD_CHECK(fail, getenv("QUELB_EXTRA") != nullptr);
    CHILD_CHECK(fail, table[0].fp != nullptr && fcntl(lock_fd, F_GETFD) != -1);
  });
}

TEST(ProcExec, WithoutPathTheEnvironmentIsEmpty) {
  ScratchDir dir;
  InChild([&](std::string &fail) {
    unsetenv("PATH");
    setenv("QUELB_EXTRA", "1", 1);
    const std::string out = dir / "report";
    CHILD_CHECK_EQ(
        fail,
        QUELBProcExecl(kSelf.c_str(), QUELB_PROC_KEEP_PATH_ONLY, "--probe", out.c_str(), nullptr),
        0);
    Report r = ReadReport(out);
    CHILD_CHECK_EQ(fail, r.env.size(), 0u);
    CHILD_CHECK(fail, getenv("QUELB_EXTRA") != nullptr);
  });
}

TEST(ProcExec, CopyFlagsKeepTheWorkingDirectory) {
  ScratchDir dir;
  InChild([&](std::string &fail) {
    CHILD_CHECK(fail, chdir(dir.path().c_str()) == 0);
    const std::string src = "quelb-proc-test-src-" + std::to_string(getpid());
    CHILD_CHECK(fail, scratch::Write(src, "data"));
    // 0xAB: relative names resolve in the caller's directory.
    CHILD_CHECK_EQ(fail, QUELBProcExecl("/bin/cp", 0xAB, src.c_str(), "copy", nullptr), 0);
    CHILD_CHECK_EQ(fail, ReadFile(dir / "copy"), "data");
    // 0xBB: from "/", where the source does not exist.
    CHILD_CHECK_EQ(fail, QUELBProcExecl("/bin/cp", 0xBB, src.c_str(), "copy2", nullptr), 1);
    CHILD_CHECK(fail, access((dir / "copy2").c_str(), F_OK) != 0);
    const std::string out = dir / "report";
    CHILD_CHECK_EQ(fail, QUELBProcExecl(kSelf.c_str(), 0xAB, "--probe", out.c_str(), nullptr), 0);
    CHILD_CHECK_EQ(fail, ReadReport(out).Get("cwd"), dir.path());
  });
}

// The program gets the path as its first argument, then every argument
// given, in order.
TEST(ProcExecl, ArgumentVector) {
  ScratchDir dir;
  const std::string out = dir / "cmdline";
  EXPECT_EQ(QUELBProcExecl("/bin/sh", 0, "-c", "tr '\\0' '|' < /proc/$$/cmdline > \"$0\"; exit 0",
                           out.c_str(), "a", "b c", nullptr),
            0);
  EXPECT_EQ(ReadFile(out),
            "/bin/sh|-c|tr '\\0' '|' < /proc/$$/cmdline > \"$0\"; exit 0|" + out + "|a|b c|");
}

TEST(ProcExec, ExitStatuses) {
  ScratchDir dir;
  const std::string plain = dir / "plain";
  ASSERT_TRUE(scratch::Write(plain, "not a program\n"));
  struct Case {
    const char *label;
    const char *path;
    const char *arg1;
    const char *arg2;
    int expected;
    int error;  // last error afterwards; -1 = untouched
  } cases[] = {
      {"exit 0", "/bin/sh", "-c", "exit 0", 0, -1},
      {"exit 3", "/bin/sh", "-c", "exit 3", 3, -1},
      {"exit 255", "/bin/sh", "-c", "exit 255", 255, -1},
      {"missing program", "/nonexistent/program", nullptr, nullptr, 255, -1},
      {"not executable", plain.c_str(), nullptr, nullptr, 255, -1},
      {"killed by a signal", "/bin/sh", "-c", "kill -KILL $$", -1, 0x2A00},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    QUELBErrSet(0x1234 << 8, "sentinel.c", 1);
    EXPECT_EQ(QUELBProcExec(c.path, c.arg1, c.arg2, nullptr, nullptr), c.expected);
    if (c.error == -1) {
      EXPECT_EQ(QUELBErrGet(), 0x1234 << 8);
    } else {
      EXPECT_EQ(QUELBErrGet(), c.error);
      EXPECT_STREQ(QUELBErrFileText(), "proc_execl.c");
    }
  }
}

// Whatever the caller's SIGCHLD action, the real exit status comes back and
// the action is as before afterwards; the program sees the caller's action.
TEST(ProcExec, RealStatusWhateverTheSigchldAction) {
  ScratchDir dir;
  for (const auto &c : probe::kSigchldActions) {
    SCOPED_TRACE(c.label);
    InChild([&](std::string &fail) {
      probe::SetSigchld(c);
      CHILD_CHECK_EQ(fail, QUELBProcExecl("/bin/sh", 0xBB, "-c", "exit 7", nullptr), 7);
      const std::string out = dir / "report";
      CHILD_CHECK_EQ(fail, QUELBProcExecl(kSelf.c_str(), 0xBB, "--probe", out.c_str(), nullptr), 0);
      CHILD_CHECK_EQ(fail, ReadReport(out).Get("sigchld_ignored"),
                     c.handler == SIG_IGN ? "1" : "0");
      CHILD_CHECK_EQ(fail, probe::SigchldDiffers(c), "");
    });
  }
}

// With the run-as-owner flag the program runs as the owner of its file (an
// account of the appliance), effective-only when the file's group is 1; a
// switch that cannot be made ends the child with 255.
TEST(ProcExecl, RunAsOwner) {
  const std::string tester = std::to_string(kTester), group = std::to_string(kTesterGroup);
  struct Case {
    const char *label;
    uid_t uid;
    gid_t gid;
    std::string output;
    int status;
  } cases[] = {
      {"ordinary group", kTester, kTesterGroup, tester + " " + tester + " " + group + " " + group,
       0},
      {"another group: the owner's", kTester, 4, tester + " " + tester + " " + group + " " + group,
       0},
      {"group 1", kTester, 1, tester + " 0 " + group + " 0", 0},
      {"owner without a password entry", 54321, kTesterGroup, "", 255},
  };
  sandbox::Run(sandbox::Appliance(), [&cases] {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string script = dir / "ids";
    // -p: the shell keeps an effective id that differs from the real one.
    ASSERT_TRUE(scratch::Write(
        script, "#!/bin/sh -p\necho $(id -u) $(id -ru) $(id -g) $(id -rg) > \"$1\"\n"));
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      const std::string out = dir / "out";
      ASSERT_TRUE(scratch::Write(out, "", 0666));
      ASSERT_EQ(chown(script.c_str(), c.uid, c.gid), 0);
      ASSERT_EQ(chmod(script.c_str(), 0755), 0);
      EXPECT_EQ(
          QUELBProcExecl(script.c_str(), 0xBB | QUELB_PROC_RUN_AS_OWNER, out.c_str(), nullptr),
          c.status);
      EXPECT_EQ(ReadFile(out), c.output.empty() ? "" : c.output + "\n");
    }
    // QUELBProcFork ignores the flag; the caller keeps its identity.
    pid_t pid = QUELBProcFork(QUELB_PROC_RUN_AS_OWNER);
    if (pid == 0) _exit(geteuid() == 0 ? 0 : 1);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(geteuid(), 0u);
  });
}

// SIGCHLD set to be ignored while the program runs (by a signal handler
// that interrupts the wait for it): the system reaps the child, its status
// is lost, and that is a failure, not success.
TEST(ProcExec, StatusLostToTheSystemIsAFailure) {
  ScratchDir dir;
  InChild([&](std::string &fail) {
    const std::string fifo = dir / "answers";
    CHILD_CHECK_EQ(fail, probe::AnswerInterrupts(fifo, IgnoreSigchld), "");
    ClearError();
    CHILD_CHECK_EQ(
        fail,
        QUELBProcExecl(kSelf.c_str(), 0xBB, "--interrupt-wait", fifo.c_str(), "1", "0", nullptr),
        -1);
    CHILD_CHECK_EQ(fail, QUELBErrGet(), 0x2A00);
    CHILD_CHECK_EQ(fail, probe::g_interrupts, 1);
  });
}

// A signal without SA_RESTART interrupts the wait again and again; the wait
// is repeated and the program's status still comes back.
TEST(ProcExecl, InterruptedWaitIsRepeated) {
  ScratchDir dir;
  InChild([&](std::string &fail) {
    const std::string fifo = dir / "answers";
    CHILD_CHECK_EQ(fail, probe::AnswerInterrupts(fifo), "");
    ClearError();
    CHILD_CHECK_EQ(
        fail,
        QUELBProcExecl(kSelf.c_str(), 0xBB, "--interrupt-wait", fifo.c_str(), "3", "5", nullptr),
        5);
    CHILD_CHECK_EQ(fail, QUELBErrGet(), 0);
    CHILD_CHECK_EQ(fail, probe::g_interrupts, 3);
  });
}

TEST(ProcFork, ForkFailure) {
  InChild([&](std::string &fail) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &sa, nullptr);
    CHILD_CHECK_EQ(fail, fault::RefuseForks(), "");

    ClearError();
    CHILD_CHECK_EQ(fail, QUELBProcFork(0), -1);
    CHILD_CHECK_EQ(fail, QUELBErrGet(), 0x9700);
    CHILD_CHECK_EQ(fail, std::string(QUELBErrFileText()), "proc_fork.c");

    ClearError();
    CHILD_CHECK_EQ(fail, QUELBProcExecl("/bin/true", 0xBB, nullptr), -1);
    CHILD_CHECK_EQ(fail, QUELBErrGet(), 0x2A00);
    CHILD_CHECK_EQ(fail, std::string(QUELBErrFileText()), "proc_execl.c");
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    CHILD_CHECK(fail, (now.sa_flags & SA_NOCLDWAIT) != 0);

    QUELBErrSet(0x1234 << 8, "sentinel.c", 1);
    CHILD_CHECK_EQ(fail, QUELBProcForkCloseIO(), -1);
    CHILD_CHECK_EQ(fail, QUELBErrGet(), 0x1234 << 8);
  });
}

TEST(ProcFork, DaemonDetaches) {
  InChild([&](std::string &fail) {
    const pid_t caller = getpid();
    // The detached child reports "<ppid> <pid> <sid>" on a pipe; the report
    // is whole at end of input, when both children have ended.
    int ids[2];
    CHILD_CHECK(fail, pipe2(ids, O_CLOEXEC) == 0);
    pid_t r = QUELBProcFork(QUELB_PROC_DAEMON | QUELB_PROC_SETSID);
    if (r == 0) {
      char text[64];
      const int n = snprintf(text, sizeof text, "%d %d %d", getppid(), getpid(), getsid(0));
      _exit(write(ids[1], text, static_cast<size_t>(n)) == n ? 0 : 1);
    }
    close(ids[1]);
    CHILD_CHECK_EQ(fail, r, 1);
    std::string report;
    char buf[64];
    ssize_t n;
    while ((n = read(ids[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) report.append(buf, static_cast<size_t>(n));
    close(ids[0]);
    int ppid = 0, pid = 0, sid = 0;
    CHILD_CHECK(fail, sscanf(report.c_str(), "%d %d %d", &ppid, &pid, &sid) == 3);
    CHILD_CHECK(fail, ppid != caller);
    CHILD_CHECK_EQ(fail, sid, pid);
    // Nothing of it is left for the caller to wait for.
    CHILD_CHECK_EQ(fail, waitpid(-1, nullptr, WNOHANG), -1);
  });
}

TEST(ProcFork, FailedDetachIsAFailureEvenWithSigchldIgnored) {
  for (auto handler : {SIG_DFL, SIG_IGN}) {
    SCOPED_TRACE(handler == SIG_IGN ? "SIGCHLD ignored" : "SIGCHLD default");
    InChild([&](std::string &fail) {
      signal(SIGCHLD, handler);
      // Room for the intermediate child only: the second fork fails.
      CHILD_CHECK_EQ(fail, fault::RefuseForksOfChildren(), "");
      pid_t r = QUELBProcFork(QUELB_PROC_DAEMON);
      if (r == 0) _exit(0);
      CHILD_CHECK_EQ(fail, r, -1);
      ClearError();
      CHILD_CHECK_EQ(fail, QUELBProcExecl("/bin/true", QUELB_PROC_DAEMON, nullptr), -1);
      CHILD_CHECK_EQ(fail, QUELBErrGet(), 0x2A00);
    });
  }
}

pid_t g_caller;
int KillIfNotCaller(void *) {
  if (getpid() != g_caller) raise(SIGKILL);
  return 0;
}

// The intermediate child of a detach dies by a signal (here: while the
// fork handler closes an open lock file): a failure, although the exit-code
// byte of its status is 0.
TEST(ProcFork, IntermediateKilledBySignalIsAFailure) {
  InChild([&](std::string &fail) {
    g_caller = getpid();
    cookie_io_functions_t io = {nullptr, nullptr, nullptr, KillIfNotCaller};
    LOCK_TABLE_ENTRY *table = QUELBFileLockTableGet();
    CHILD_CHECK(fail, table != nullptr);
    if (!table) return;
    table[5].fp = fopencookie(nullptr, "w", io);
    pid_t r = QUELBProcFork(QUELB_PROC_DAEMON);
    if (r == 0) _exit(0);
    CHILD_CHECK_EQ(fail, r, -1);
    ClearError();
    CHILD_CHECK_EQ(fail, QUELBProcExecl("/bin/true", QUELB_PROC_DAEMON, nullptr), -1);
    CHILD_CHECK_EQ(fail, QUELBErrGet(), 0x2A00);
  });
}

TEST(ProcExecl, DaemonProgramRunsDetachedAndIsNotWaitedFor) {
  ScratchDir dir;
  InChild([&](std::string &fail) {
    // The probe reports through a FIFO: its open waits for this reader, so
    // the call could not return had it waited for the program; the reader
    // has the whole report at end of file.
    const std::string out = dir / "report";
    CHILD_CHECK(fail, mkfifo(out.c_str(), 0600) == 0);
    ClearError();
    CHILD_CHECK_EQ(fail,
                   QUELBProcExecl(kSelf.c_str(), 0xBB | QUELB_PROC_DAEMON, "--probe", out.c_str(),
                                  "9", nullptr),
                   0);
    CHILD_CHECK_EQ(fail, QUELBErrGet(), 0);
    Report r = ReadReport(out);
    CHILD_CHECK(fail, r.Get("ppid") != std::to_string(getpid()));
    CHILD_CHECK_EQ(fail, r.Get("sid"), r.Get("pid"));
    CHILD_CHECK_EQ(fail, r.Get("cwd"), "/");
  });
}

TEST(ProcForkCloseIO, ChildDoesNotRepeatBufferedOutput) {
  ScratchDir dir;
  InChild([&](std::string &fail) {
    // A buffered stream on a descriptor above 2 (a log file, say): what the
    // caller wrote before the fork reaches the file once.
    const std::string out = dir / "log";
    FILE *log = fopen(out.c_str(), "we");
    CHILD_CHECK(fail, log != nullptr);
    if (!log) return;
    setvbuf(log, nullptr, _IOFBF, 4096);
    fprintf(log, "parent line\n");
    pid_t pid = QUELBProcForkCloseIO();
    if (pid == 0) {
      // The child's own standard descriptors are on /dev/null; it reports
      // them and ends with a stdio flush as exit() would.
      std::string links;
      for (int fd = 0; fd <= 2; ++fd) {
        char buf[PATH_MAX] = {};
        std::string p = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(p.c_str(), buf, sizeof buf - 1) > 0) links += std::string(buf) + "\n";
      }
      int f = open((dir / "links").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (write(f, links.data(), links.size()) < 0) _exit(2);
      close(f);
      fflush(nullptr);
      _exit(0);
    }
    CHILD_CHECK(fail, pid > 0);
    int status = 0;
    waitpid(pid, &status, 0);
    CHILD_CHECK_EQ(fail, status, 0);
    fclose(log);
    CHILD_CHECK_EQ(fail, ReadFile(out), "parent line\n");
    CHILD_CHECK_EQ(fail, ReadFile(dir / "links"), "/dev/null\n/dev/null\n/dev/null\n");
  });
}

struct Cookie {
  int eintr_left;
  int calls;
  std::string data;
  size_t pos;
};

ssize_t CookieRead(void *c, char *buf, size_t size) {
  auto *cookie = static_cast<Cookie *>(c);
  ++cookie->calls;
  if (cookie->eintr_left > 0) {
    --cookie->eintr_left;
    errno = EINTR;
    return -1;
  }
  size_t n = std::min(size, cookie->data.size() - cookie->pos);
  memcpy(buf, cookie->data.data() + cookie->pos, n);
  cookie->pos += n;
  return static_cast<ssize_t>(n);
}

TEST(ProcFgets, RetriesInterruptedReadsThreeCallsInAll) {
  struct Case {
    const char *label;
    int interruptions;
    const char *data;
    bool ok;
    int calls;
  } cases[] = {
      {"no interruption", 0, "line\nrest", true, 1},
      {"one interruption", 1, "line\nrest", true, 2},
      {"two interruptions", 2, "line\nrest", true, 3},
      {"three interruptions", 3, "line\nrest", false, 3},
      {"end of input", 0, "", false, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Cookie cookie{c.interruptions, 0, c.data, 0};
    cookie_io_functions_t io = {CookieRead, nullptr, nullptr, nullptr};
    FILE *fp = fopencookie(&cookie, "r", io);
    ASSERT_NE(fp, nullptr);
    char buf[64];
    errno = ENOTTY;
    char *r = QUELBProcFgets(buf, sizeof buf, fp);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(cookie.calls, c.calls);
    if (c.ok) {
      EXPECT_EQ(r, buf);
      EXPECT_STREQ(buf, "line\n");
    } else {
      EXPECT_EQ(r, nullptr);
    }
    fclose(fp);
  }
}

TEST(ProcFgets, BadArguments) {
  char buf[8];
  FILE *fp = fopen("/dev/null", "re");
  struct Case {
    const char *label;
    char *buf;
    int size;
    FILE *fp;
  } cases[] = {
      {"null buffer", nullptr, 8, fp},
      {"null stream", buf, 8, nullptr},
      {"zero size", buf, 0, fp},
      {"negative size", buf, -1, fp},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ClearError();
    errno = ENOTTY;
    EXPECT_EQ(QUELBProcFgets(c.buf, c.size, c.fp), nullptr);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(QUELBErrGet(), 0x0D00);
    EXPECT_STREQ(QUELBErrFileText(), "proc_fgets.c");
  }
  fclose(fp);
}

TEST(ProcWrite, BadArgumentsAndPlainResults) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  struct Case {
    const char *label;
    int fd;
    const void *buf;
    size_t count;
    ssize_t expected;
    int error;
  } cases[] = {
      {"zero count", fds[1], "x", 0, -1, 0x0D00},
      {"null buffer", fds[1], nullptr, 1, -1, 0x0D00},
      {"negative descriptor", -1, "x", 1, -1, 0x0D00},
      {"bad descriptor", 1000, "x", 1, -1, 0},
      {"written", fds[1], "abc", 3, 3, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ClearError();
    errno = ENOTTY;
    EXPECT_EQ(QUELBProcWrite(c.fd, c.buf, c.count), c.expected);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(QUELBErrGet(), c.error);
  }
  char buf[8] = {};
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  close(fds[0]);
  close(fds[1]);
}

int g_drain_fd = -1;
int g_drain_at;
// Empties the pipe at the interruption that the case names.
void DrainWhenDue() {
  if (probe::g_interrupts != g_drain_at) return;
  char buf[4096];
  while (read(g_drain_fd, buf, sizeof buf) > 0) {
  }
}

// A write into a full pipe blocks until a signal interrupts it; a forked
// interrupter sends each signal once the write sleeps.
TEST(ProcWrite, RetriesInterruptedWritesThreeCallsInAll) {
  ScratchDir dir;
  struct Case {
    const char *label;
    int drain_at;  // interruption whose handler empties the pipe; 0 = never
    ssize_t expected;
    int interruptions;
  } cases[] = {
      {"interrupted three times", 0, -1, 3},
      {"interrupted twice, then room", 2, 1, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    InChild([&](std::string &fail) {
      int fds[2];
      CHILD_CHECK(fail, pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0);
      while (write(fds[1], "xxxxxxxxxxxxxxxx", 16) > 0) {
      }
      fcntl(fds[1], F_SETFL, 0);
      g_drain_fd = fds[0];
      g_drain_at = c.drain_at;
      const std::string fifo = dir / c.label;
      CHILD_CHECK_EQ(fail, probe::AnswerInterrupts(fifo, DrainWhenDue), "");
      const pid_t interrupter = fork();
      if (interrupter == 0) probe::InterruptParent({SYS_write}, fifo.c_str(), c.interruptions, 0);
      errno = ENOTTY;
      ssize_t r = QUELBProcWrite(fds[1], "y", 1);
      const int saved = errno;
      int status = -1;
      CHILD_CHECK_EQ(fail, waitpid(interrupter, &status, 0), interrupter);
      CHILD_CHECK_EQ(fail, status, 0);
      CHILD_CHECK_EQ(fail, r, c.expected);
      CHILD_CHECK_EQ(fail, static_cast<int>(probe::g_interrupts), c.interruptions);
      CHILD_CHECK_EQ(fail, saved, ENOTTY);
    });
  }
}

TEST(FileReadUInt, Values) {
  ScratchDir dir;
  struct Case {
    const char *label;
    const char *content;  // null: no file
    int expected;
  } cases[] = {
      {"number", "1234\n", 1234}, {"number without newline", "42", 42}, {"letters", "abc\n", 0},
      {"empty", "", 0},           {"missing file", nullptr, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir / c.label;
    if (c.content) {
      ASSERT_TRUE(scratch::Write(path, c.content));
    }
    ClearError();
    EXPECT_EQ(QUELBFileReadUInt(path.c_str()), c.expected);
    EXPECT_EQ(QUELBErrGet(), 0);
  }
  EXPECT_EQ(QUELBFileReadUInt(nullptr), -1);
}

TEST(ProcAlive, States) {
  EXPECT_EQ(QUELBProcAlive(getpid()), 1);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  // Ended but not yet waited for: waitid with WNOWAIT returns once the child
  // has ended and leaves it unreaped.
  siginfo_t info = {};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(QUELBProcAlive(child), 1);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(QUELBProcAlive(child), 0);
  // Another user's process answers EPERM: the appliance's test account asks
  // about the root body.
  sandbox::Run(sandbox::Appliance(), [] {
    InChild([&](std::string &fail) {
      const pid_t parent = getppid();
      CHILD_CHECK(fail, BecomeTester());
      CHILD_CHECK(fail, kill(parent, 0) == -1 && errno == EPERM);
      CHILD_CHECK_EQ(fail, QUELBProcAlive(parent), 1);
    });
  });
}

// Syslog lines, captured by the sandbox appliance's "/dev/log".

// Records with exactly this priority whose text is "<file>:<line> <rest>".
int CountLines(const std::vector<sandbox::SyslogRecord> &records, int priority,
               const std::string &file, const std::string &rest) {
  int n = 0;
  for (const auto &r : records) n += r.priority == priority && probe::IsLogLine(r.text, file, rest);
  return n;
}

// Runs `body` in a forked child of the sandbox's body process whose own
// forks are refused, or only those of its children.
void WithForksRefused(bool childrenOnly, void (*body)()) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!(childrenOnly ? fault::RefuseForksOfChildren() : fault::RefuseForks()).empty()) _exit(2);
    body();
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
}

TEST(ProcSyslog, ForkFailuresAreLogged) {
  sandbox::Run(sandbox::Appliance(), [] {
    WithForksRefused(false, [] {
      if (QUELBProcForkCloseIO() != -1) _exit(3);
    });
    // Room for the intermediate child of a detach, not for the grandchild.
    WithForksRefused(true, [] {
      if (QUELBProcFork(QUELB_PROC_DAEMON) != -1) _exit(3);
    });
    const auto records = sandbox::Syslog();
    EXPECT_EQ(CountLines(records, LOG_USER | LOG_ERR, "proc_fork_close_io.c",
                         "fork error, errno=Resource temporarily unavailable"),
              1)
        << logmatch::AllLogs();
    EXPECT_EQ(CountLines(records, LOG_USER | LOG_ERR, "proc_fork.c",
                         "Failed to fork(). errno=[11/Resource temporarily unavailable]"),
              1)
        << logmatch::AllLogs();
  });
}

}  // namespace
