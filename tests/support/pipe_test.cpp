#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/error.h"
#include "support/pipe.h"
#include "support/proc.h"
#include "tests/support/proc_probe.h"
#include "tests/support/scratch.h"

namespace {

using probe::InChild;
using probe::ReadFile;
using probe::ReadReport;
using probe::Report;
using probe::ScratchDir;

const std::string kSelf = probe::Self();

void ClearError() { QUELBErrSet(0, nullptr, 0); }

std::string ReadAll(FILE *fp) {
  std::string s;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
  return s;
}

bool NoChildren() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(ProcPopen, ReadModesChooseWhatTheStreamCarries) {
  struct Case {
    const char *mode;
    const char *expected;
  } cases[] = {
      {"r", "out\n"},   {"rr", "out\n"},       {"rB", "out\nerr\n"}, {"rE", "err\n"},
      {"rBE", "err\n"}, {"rEB", "out\nerr\n"}, {"er", "out\n"},      {"rEe", "err\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    FILE *fp = QUELBProcPopen("/bin/sh", c.mode, "-c", "echo out; echo err >&2", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), c.expected);
    EXPECT_EQ(QUELBProcPclose(fp), 0);
  }
}

// The program gets the path as its first argument, then every argument
// given, in order.
TEST(ProcPopen, ArgumentVector) {
  FILE *fp = QUELBProcPopen("/bin/sh", "r", "-c", "tr '\\0' '|' < /proc/$$/cmdline; exit 0", "zero",
                            "a", "b c", nullptr);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(ReadAll(fp), "/bin/sh|-c|tr '\\0' '|' < /proc/$$/cmdline; exit 0|zero|a|b c|");
  EXPECT_EQ(QUELBProcPclose(fp), 0);
}

TEST(ProcPopen, ChildStandardDescriptors) {
  ScratchDir dir;
  struct Case {
    const char *mode;
    bool in, out, err;  // on the pipe; the others are on /dev/null
  } cases[] = {
      {"r", false, true, false}, {"rB", false, true, true},  {"rE", false, false, true},
      {"w", true, false, false}, {"wB", true, false, false}, {"wE", true, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string out = dir / c.mode;
    FILE *fp = QUELBProcPopen(kSelf.c_str(), c.mode, "--probe", out.c_str(), nullptr);
    ASSERT_NE(fp, nullptr);
    if (c.mode[0] == 'r') {
      EXPECT_EQ(ReadAll(fp), "");
    }
    EXPECT_EQ(QUELBProcPclose(fp), 0);
    Report r = ReadReport(out);
    const bool piped[] = {c.in, c.out, c.err};
    for (int fd = 0; fd <= 2; ++fd) {
      std::string target = r.Get("fd" + std::to_string(fd));
      if (piped[fd]) {
        EXPECT_EQ(target.rfind("pipe:", 0), 0u) << "fd" << fd << " " << target;
      } else {
        EXPECT_EQ(target, "/dev/null") << "fd" << fd;
      }
    }
  }
}

TEST(ProcPopen, WriteModeFeedsStandardInput) {
  ScratchDir dir;
  const std::string out = dir / "out";
  const std::string cmd = "cat > '" + out + "'";
  FILE *fp = QUELBProcPopen("/bin/sh", "w", "-c", cmd.c_str(), nullptr);
  ASSERT_NE(fp, nullptr);
  fputs("hello\n", fp);
  EXPECT_EQ(QUELBProcPclose(fp), 0);
  EXPECT_EQ(ReadFile(out), "hello\n");
}

TEST(ProcPopen, BadArgumentsStartNothing) {
  char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
  struct Case {
    const char *label;
    const char *path;
    const char *mode;
    char *const *argv;
  } cases[] = {
      {"read and write", "/bin/true", "rw", argv},
      {"write and read", "/bin/true", "wr", argv},
      {"empty mode", "/bin/true", "", argv},
      {"neither read nor write", "/bin/true", "eB", argv},
      {"unknown letter", "/bin/true", "rx", argv},
      {"unknown letter first", "/bin/true", "xr", argv},
      {"upper-case R", "/bin/true", "R", argv},
      {"null path", nullptr, "r", argv},
      {"null mode", "/bin/true", nullptr, argv},
      {"null vector", "/bin/true", "r", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ClearError();
    EXPECT_EQ(QUELBProcPopenArgv(c.path, c.mode, c.argv), nullptr);
    EXPECT_EQ(QUELBErrGet(), 0x0D00);
    EXPECT_STREQ(QUELBErrFileText(), "proc_popen.c");
    if (c.path && c.mode && c.argv) {
      ClearError();
      EXPECT_EQ(QUELBProcPopen(c.path, c.mode, nullptr), nullptr);
      EXPECT_EQ(QUELBErrGet(), 0x0D00);
    }
    EXPECT_TRUE(NoChildren());
  }
  for (auto [path, mode] :
       {std::pair<const char *, const char *>{nullptr, "r"}, {"/bin/true", nullptr}}) {
    ClearError();
    EXPECT_EQ(QUELBProcPopen(path, mode, nullptr), nullptr);
    EXPECT_EQ(QUELBErrGet(), 0x0D00);
  }
}

// Without "e" the caller's end stays open across the caller's other execs;
// with "e" it closes. Children of the pipe functions never hold it.
TEST(ProcPopen, CloseOnExecOfTheCallersEnd) {
  ScratchDir dir;
  for (const char *mode : {"r", "re"}) {
    SCOPED_TRACE(mode);
    const bool keep_cloexec = mode[1] == 'e';
    FILE *fp = QUELBProcPopen("/bin/sh", mode, "-c", "sleep 0.2", nullptr);
    ASSERT_NE(fp, nullptr);
    const int fd = fileno(fp);
    EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, keep_cloexec);

    const std::string by_exec = dir / (std::string(mode) + ".exec");
    EXPECT_EQ(QUELBProcExec(kSelf.c_str(), "--probe", by_exec.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(ReadReport(by_exec).Has("fd" + std::to_string(fd)), !keep_cloexec);

    const std::string by_pipe = dir / (std::string(mode) + ".pipe");
    FILE *second = QUELBProcPopen(kSelf.c_str(), "r", "--probe", by_pipe.c_str(), nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(QUELBProcPclose(second), 0);
    Report r = ReadReport(by_pipe);
    EXPECT_FALSE(fd > 2 && r.Has("fd" + std::to_string(fd)));
    EXPECT_EQ(QUELBProcPclose(fp), 0);
  }
}

// The second child does not hold the first stream's pipe end, so closing
// the first stream ends its child's input at once.
TEST(ProcPopen, SecondChildDoesNotHoldTheFirstStream) {
  ScratchDir dir;
  InChild(
      [&](std::string &fail) {
        const std::string out = dir / "first";
        const std::string cmd = "cat > '" + out + "'";
        FILE *first = QUELBProcPopen("/bin/sh", "w", "-c", cmd.c_str(), nullptr);
        FILE *second = QUELBProcPopen("/bin/cat", "w", nullptr);
        CHILD_CHECK(fail, first && second);
        if (!first || !second) return;
        fputs("a\n", first);
        CHILD_CHECK_EQ(fail, QUELBProcPclose(first), 0);
        CHILD_CHECK_EQ(fail, ReadFile(out), "a\n");
        CHILD_CHECK_EQ(fail, QUELBProcPclose(second), 0);
      },
      10);
}

TEST(ProcPclose, Statuses) {
  ScratchDir dir;
  const std::string plain = dir / "plain";
  ASSERT_TRUE(scratch::Write(plain, "data\n"));
  struct Case {
    const char *label;
    const char *path;
    const char *arg1;
    const char *arg2;
    int status;
  } cases[] = {
      {"exit 0", "/bin/sh", "-c", "exit 0", 0},
      {"exit 1", "/bin/sh", "-c", "exit 1", 256},
      {"missing program", "/nonexistent/program", nullptr, nullptr, 127 << 8},
      {"not executable", plain.c_str(), nullptr, nullptr, 127 << 8},
      {"killed", "/bin/sh", "-c", "kill -KILL $$", SIGKILL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    FILE *fp = QUELBProcPopen(c.path, "r", c.arg1, c.arg2, nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "");
    EXPECT_EQ(QUELBProcPclose(fp), c.status);
  }
}

TEST(ProcPclose, ForeignOrNullStream) {
  ScratchDir dir;
  FILE *f = fopen((dir / "file").c_str(), "w+e");
  ASSERT_NE(f, nullptr);
  ClearError();
  EXPECT_EQ(QUELBProcPclose(f), -1);
  EXPECT_EQ(QUELBErrGet(), 0xE300);
  EXPECT_STREQ(QUELBErrFileText(), "proc_popen.c");
  // Still open and usable.
  EXPECT_GE(fputs("still open\n", f), 0);
  EXPECT_EQ(fflush(f), 0);
  fclose(f);
  EXPECT_EQ(ReadFile(dir / "file"), "still open\n");

  ClearError();
  EXPECT_EQ(QUELBProcPclose(nullptr), -1);
  EXPECT_EQ(QUELBErrGet(), 0x0D00);
}

// With SIGCHLD ignored or flagged SA_NOCLDWAIT the system would reap the
// caller's children on its own; whatever the action, the close still returns
// the program's real status, the program sees the caller's action, and the
// action is never changed.
TEST(ProcPclose, RealStatusWhateverTheSigchldAction) {
  ScratchDir dir;
  for (const auto &c : probe::kSigchldActions) {
    SCOPED_TRACE(c.label);
    InChild([&](std::string &fail) {
      probe::SetSigchld(c);

      const std::string out = dir / "report";
      FILE *reporter = QUELBProcPopen(kSelf.c_str(), "r", "--probe", out.c_str(), nullptr);
      FILE *first = QUELBProcPopen("/bin/sh", "r", "-c", "exit 1", nullptr);
      FILE *second = QUELBProcPopen("/bin/sh", "r", "-c", "exit 2", nullptr);
      CHILD_CHECK(fail, reporter && first && second);
      if (!reporter || !first || !second) return;
      ReadAll(first);
      ReadAll(second);
      usleep(200000);  // both programs have ended by now
      CHILD_CHECK_EQ(fail, QUELBProcPclose(reporter), 0);
      CHILD_CHECK_EQ(fail, ReadReport(out).Get("sigchld_ignored"),
                     c.handler == SIG_IGN ? "1" : "0");
      CHILD_CHECK_EQ(fail, QUELBProcPclose(first), 1 << 8);
      // Still open: the caller's action is untouched all along.
      CHILD_CHECK_EQ(fail, probe::SigchldDiffers(c), "");
      CHILD_CHECK_EQ(fail, QUELBProcPclose(second), 2 << 8);
      CHILD_CHECK_EQ(fail, probe::SigchldDiffers(c), "");
    });
  }
}

int g_ticks;
void OnTick(int) { ++g_ticks; }

// A timer signal without SA_RESTART interrupts the close's wait again and
// again; the wait is repeated and the child's status still comes back.
TEST(ProcPclose, InterruptedWaitIsRepeated) {
  InChild([&](std::string &fail) {
    FILE *fp = QUELBProcPopen("/bin/sh", "r", "-c", "sleep 0.3; exit 6", nullptr);
    CHILD_CHECK(fail, fp != nullptr);
    if (!fp) return;
    struct sigaction sa {};
    sa.sa_handler = OnTick;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval tv = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &tv, nullptr);
    ClearError();
    const int status = QUELBProcPclose(fp);
    const int ticks = g_ticks;
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    CHILD_CHECK_EQ(fail, status, 6 << 8);
    CHILD_CHECK_EQ(fail, QUELBErrGet(), 0);
    CHILD_CHECK(fail, ticks >= 3);
  });
}

// A status that nobody kept is unknown: a failure, not success. The process
// that waits for the program is its parent; with that one gone (here the
// program kills it, once the caller holds the stream) nobody reports the
// status.
TEST(ProcPclose, StatusTakenElsewhereIsAFailure) {
  InChild([&](std::string &fail) {
    FILE *fp = QUELBProcPopen("/bin/sh", "w", "-c", "read line; kill -KILL $PPID; exit 0", nullptr);
    CHILD_CHECK(fail, fp != nullptr);
    if (!fp) return;
    fputs("go\n", fp);
    fflush(fp);
    ClearError();
    CHILD_CHECK_EQ(fail, QUELBProcPclose(fp), -1);
    CHILD_CHECK_EQ(fail, QUELBErrGet(), 0xE300);
    CHILD_CHECK(fail, NoChildren());
  });
}

// A child forked while another thread holds the pipe list's spin lock
// starts with the lock free, however it was forked.
TEST(PopenList, LockIsFreeInEveryForkedChild) {
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    PopenListLock();
    held = true;
    while (!release) usleep(1000);
    PopenListUnlock();
  });
  while (!held) usleep(1000);

  auto child_body = [] {
    alarm(10);
    PopenListLock();
    PopenListUnlock();
    FILE *fp = QUELBProcPopen("/bin/sh", "r", "-c", "echo ok", nullptr);
    if (!fp || ReadAll(fp) != "ok\n" || QUELBProcPclose(fp) != 0) _exit(2);
    _exit(0);
  };
  for (const char *how : {"fork", "QUELBProcFork"}) {
    SCOPED_TRACE(how);
    pid_t pid = how[0] == 'f' ? fork() : QUELBProcFork(0);
    ASSERT_GE(pid, 0);
    if (pid == 0) child_body();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  release = true;
  holder.join();
}

// Mode letter p: the program runs as the owner of its file, effective-only
// when the file's group is 1.
TEST(ProcPopen, RunAsOwner) {
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string script = dir / "ids";
  // -p: the shell keeps an effective id that differs from the real one.
  ASSERT_TRUE(
      scratch::Write(script, "#!/bin/sh -p\necho $(id -u) $(id -ru) $(id -g) $(id -rg)\n", 0755));
  struct Case {
    const char *label;
    uid_t uid;
    gid_t gid;
    const char *output;
    int status;
  } cases[] = {
      {"ordinary group", 65534, 65534, "65534 65534 65534 65534\n", 0},
      {"group 1", 65534, 1, "65534 0 65534 0\n", 0},
      {"owner without a password entry", 54321, 65534, "", 127 << 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(chown(script.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    FILE *fp = QUELBProcPopen(script.c_str(), "rp", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), c.output);
    EXPECT_EQ(QUELBProcPclose(fp), c.status);
  }
  // The caller keeps its own identity.
  EXPECT_EQ(geteuid(), 0u);
}

// Returns once the process has ended (it may be a zombie or already gone).
void AwaitEnd(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // ESRCH: gone already
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  close(fd);
}

// The pipe's program is waited for apart from the caller: while a stream is
// open, a caller that lets the system reap its children keeps doing so for
// its other children (none is left a zombie), and programs it starts
// meanwhile, by any means, inherit its action. The stream's own status still
// comes back whole.
TEST(ProcPopen, CallersSigchldActionHoldsWhileAStreamIsOpen) {
  ScratchDir dir;
  for (const auto &c : probe::kSigchldActions) {
    if (c.handler != SIG_IGN && !(c.flags & SA_NOCLDWAIT)) continue;
    SCOPED_TRACE(c.label);
    InChild([&](std::string &fail) {
      probe::SetSigchld(c);
      FILE *fp = QUELBProcPopen("/bin/sh", "r", "-c", "echo out; exit 3", nullptr);
      CHILD_CHECK(fail, fp != nullptr);
      if (!fp) return;
      CHILD_CHECK_EQ(fail, ReadAll(fp), "out\n");
      CHILD_CHECK_EQ(fail, probe::SigchldDiffers(c), "");

      // Another child of the caller ends while the stream is open.
      const pid_t other = fork();
      if (other == 0) _exit(0);
      CHILD_CHECK(fail, other > 0);
      AwaitEnd(other);

      // Programs started meanwhile: by a plain fork and exec (as system()
      // would) and by the library's fork-and-exec.
      const std::string by_fork = dir / (std::string(c.label) + ".fork");
      const pid_t started = fork();
      if (started == 0) {
        execl(kSelf.c_str(), kSelf.c_str(), "--probe", by_fork.c_str(), nullptr);
        _exit(127);
      }
      CHILD_CHECK(fail, started > 0);
      AwaitEnd(started);
      const std::string by_exec = dir / (std::string(c.label) + ".exec");
      QUELBProcExec(kSelf.c_str(), "--probe", by_exec.c_str(), nullptr, nullptr);
      const char *ignored = c.handler == SIG_IGN ? "1" : "0";
      CHILD_CHECK_EQ(fail, ReadReport(by_fork).Get("sigchld_ignored"), ignored);
      CHILD_CHECK_EQ(fail, ReadReport(by_exec).Get("sigchld_ignored"), ignored);

      CHILD_CHECK_EQ(fail, QUELBProcPclose(fp), 3 << 8);
      // Reaped by the system as the caller asked, not left a zombie.
      CHILD_CHECK_EQ(fail, waitpid(other, nullptr, WNOHANG), -1);
      CHILD_CHECK_EQ(fail, waitpid(started, nullptr, WNOHANG), -1);
      CHILD_CHECK_EQ(fail, probe::SigchldDiffers(c), "");
    });
  }
}

// A caller that collects its own children (waitpid(-1)) does not take the
// stream's status away from the close.
TEST(ProcPclose, CallerCollectingItsChildrenLeavesTheStatus) {
  InChild([&](std::string &fail) {
    FILE *fp = QUELBProcPopen("/bin/sh", "r", "-c", "exit 5", nullptr);
    CHILD_CHECK(fail, fp != nullptr);
    if (!fp) return;
    ReadAll(fp);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    ClearError();
    CHILD_CHECK_EQ(fail, QUELBProcPclose(fp), 5 << 8);
    CHILD_CHECK_EQ(fail, QUELBErrGet(), 0);
  });
}

}  // namespace
