#include "support/pipe.h"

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

#include <string>
#include <thread>

#include "support/error.h"
#include "support/proc.h"
#include "tests/sandbox/sandbox.h"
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

// Returns once the process has ended (it may be a zombie or already gone).
void AwaitEnd(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // ESRCH: gone already
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  close(fd);
}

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
    FILE *fp = QUELBProcPopen("/bin/sh", mode, "-c", "exit 0", nullptr);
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

// The caller's SIGCHLD action is left alone while streams are open, and is
// what decides for a program that ends before its close: one that the
// caller lets the system reap (ignored, SA_NOCLDWAIT) has no status left to
// give, and its close fails with 0xE300 instead of reporting success; with
// any other action the close returns the real status.
TEST(ProcPclose, EarlyEndKeepsItsStatusUnlessTheCallerLetsTheSystemReap) {
  ScratchDir dir;
  for (const auto &c : probe::kSigchldActions) {
    SCOPED_TRACE(c.label);
    const bool system_reaps = c.handler == SIG_IGN || (c.flags & SA_NOCLDWAIT);
    InChild([&](std::string &fail) {
      probe::SetSigchld(c);

      const std::string out = dir / "report";
      FILE *reporter = QUELBProcPopen(kSelf.c_str(), "r", "--probe", out.c_str(), nullptr);
      FILE *first = QUELBProcPopen("/bin/sh", "r", "-c", "echo $$; exit 1", nullptr);
      FILE *second = QUELBProcPopen("/bin/sh", "r", "-c", "echo $$; exit 2", nullptr);
      CHILD_CHECK(fail, reporter && first && second);
      if (!reporter || !first || !second) return;
      // Both programs end before any close.
      for (FILE *fp : {first, second}) {
        const pid_t pid = static_cast<pid_t>(atoi(ReadAll(fp).c_str()));
        CHILD_CHECK(fail, pid > 0);
        if (pid > 0) AwaitEnd(pid);
      }
      // The reporter may end before or during its close: with the system
      // reaping, its close either fails or gives the real status.
      const int reported = QUELBProcPclose(reporter);
      if (system_reaps)
        CHILD_CHECK(fail, reported == 0 || reported == -1);
      else
        CHILD_CHECK_EQ(fail, reported, 0);
      // The program itself was started with the caller's action.
      CHILD_CHECK_EQ(fail, ReadReport(out).Get("sigchld_ignored"),
                     c.handler == SIG_IGN ? "1" : "0");
      CHILD_CHECK_EQ(fail, probe::SigchldDiffers(c), "");
      ClearError();
      CHILD_CHECK_EQ(fail, QUELBProcPclose(first), system_reaps ? -1 : 1 << 8);
      CHILD_CHECK_EQ(fail, QUELBErrGet(), system_reaps ? 0xE300 : 0);
      CHILD_CHECK_EQ(fail, probe::SigchldDiffers(c), "");
      CHILD_CHECK_EQ(fail, QUELBProcPclose(second), system_reaps ? -1 : 2 << 8);
      CHILD_CHECK_EQ(fail, probe::SigchldDiffers(c), "");
    });
  }
}

// A program that is still running when its stream is closed is kept for the
// close's wait whatever the caller's action: the real status comes back,
// and the action is the caller's again afterwards.
TEST(ProcPclose, ProgramEndingDuringTheCloseGivesItsStatusWhateverTheSigchldAction) {
  for (const auto &c : probe::kSigchldActions) {
    SCOPED_TRACE(c.label);
    InChild([&](std::string &fail) {
      probe::SetSigchld(c);
      // Ends only when the close has taken its input away.
      FILE *fp = QUELBProcPopen("/bin/sh", "w", "-c", "cat >/dev/null; exit 4", nullptr);
      CHILD_CHECK(fail, fp != nullptr);
      if (!fp) return;
      fputs("data\n", fp);
      ClearError();
      CHILD_CHECK_EQ(fail, QUELBProcPclose(fp), 4 << 8);
      CHILD_CHECK_EQ(fail, QUELBErrGet(), 0);
      CHILD_CHECK_EQ(fail, probe::SigchldDiffers(c), "");
    });
  }
}

// A signal without SA_RESTART interrupts the close's wait again and again;
// the wait is repeated and the child's status still comes back.
TEST(ProcPclose, InterruptedWaitIsRepeated) {
  ScratchDir dir;
  InChild([&](std::string &fail) {
    const std::string fifo = dir / "answers";
    CHILD_CHECK_EQ(fail, probe::AnswerInterrupts(fifo), "");
    FILE *fp =
        QUELBProcPopen(kSelf.c_str(), "r", "--interrupt-wait", fifo.c_str(), "3", "6", nullptr);
    CHILD_CHECK(fail, fp != nullptr);
    if (!fp) return;
    ClearError();
    CHILD_CHECK_EQ(fail, QUELBProcPclose(fp), 6 << 8);
    CHILD_CHECK_EQ(fail, QUELBErrGet(), 0);
    CHILD_CHECK_EQ(fail, probe::g_interrupts, 3);
  });
}

// A status that somebody else took is unknown: a failure, not success.
TEST(ProcPclose, StatusTakenElsewhereIsAFailure) {
  InChild([&](std::string &fail) {
    FILE *fp = QUELBProcPopen("/bin/sh", "r", "-c", "exit 0", nullptr);
    CHILD_CHECK(fail, fp != nullptr);
    if (!fp) return;
    ReadAll(fp);
    int status;
    CHILD_CHECK(fail, waitpid(-1, &status, 0) > 0);
    ClearError();
    CHILD_CHECK_EQ(fail, QUELBProcPclose(fp), -1);
    CHILD_CHECK_EQ(fail, QUELBErrGet(), 0xE300);
  });
}

// A child forked while another thread holds the pipe list's spin lock
// starts with the lock free, however it was forked.
TEST(PopenList, LockIsFreeInEveryForkedChild) {
  // The holder reports "held" on one pipe and waits for "release" on another.
  int held[2], release[2];
  ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  std::thread holder([&] {
    PopenListLock();
    char c = 'h';
    EXPECT_EQ(write(held[1], &c, 1), 1);
    EXPECT_EQ(read(release[0], &c, 1), 1);
    PopenListUnlock();
  });
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);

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
  EXPECT_EQ(write(release[1], "r", 1), 1);
  holder.join();
  for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
}

// Mode letter p: the program runs as the owner of its file (an account of
// the sandbox appliance), effective-only when the file's group is 1.
TEST(ProcPopen, RunAsOwner) {
  const std::string tester = std::to_string(sandbox::kTestUid);
  const std::string group = std::to_string(sandbox::kTestGid);
  struct Case {
    const char *label;
    uid_t uid;
    gid_t gid;
    std::string output;
    int status;
  } cases[] = {
      {"ordinary group", sandbox::kTestUid, sandbox::kTestGid,
       tester + " " + tester + " " + group + " " + group + "\n", 0},
      {"group 1", sandbox::kTestUid, 1, tester + " 0 " + group + " 0\n", 0},
      {"owner without a password entry", 54321, sandbox::kTestGid, "", 127 << 8},
  };
  sandbox::Run(sandbox::Appliance(), [&cases] {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string script = dir / "ids";
    // -p: the shell keeps an effective id that differs from the real one.
    ASSERT_TRUE(
        scratch::Write(script, "#!/bin/sh -p\necho $(id -u) $(id -ru) $(id -g) $(id -rg)\n", 0755));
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
  });
}


// While a stream is open, a caller that lets the system reap its children
// keeps doing so for its other children (none is left a zombie), and
// programs it starts meanwhile, by any means, inherit its action. The
// stream's program, still running at the close, gives its status whole.
TEST(ProcPopen, CallersSigchldActionHoldsWhileAStreamIsOpen) {
  ScratchDir dir;
  for (const auto &c : probe::kSigchldActions) {
    if (c.handler != SIG_IGN && !(c.flags & SA_NOCLDWAIT)) continue;
    SCOPED_TRACE(c.label);
    InChild([&](std::string &fail) {
      probe::SetSigchld(c);
      FILE *fp = QUELBProcPopen("/bin/sh", "w", "-c", "cat >/dev/null; exit 3", nullptr);
      CHILD_CHECK(fail, fp != nullptr);
      if (!fp) return;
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


}  // namespace
