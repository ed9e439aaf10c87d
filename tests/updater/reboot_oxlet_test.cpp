// The wait for the system-event daemon before the scheduled power-on, with a
// real daemon process behind "/var/run/oxlet.pid" and a simulated BIOS
// device, seen as a sequence of events: sleep(3) is replaced for this
// program. In a scheduler that a case starts, every pause is reported on a
// pipe (as the seconds asked for) and lasts until the case answers; in the
// body itself pauses are only counted. A case acts during a pause it knows
// of, never after some time.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/external/external.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/device_sim.h"
#include "tests/support/log_match.h"
#include "updater/reboot.h"

namespace {

// Pauses while a case watches: reported on one pipe and ended by a byte on
// another, or (without pipes) only counted.
bool g_watched = false;
int g_reports = -1;
int g_answers = -1;
int g_pauses = 0;

}  // namespace

extern "C" unsigned int sleep(unsigned int seconds) {
  using Fn = unsigned int (*)(unsigned int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sleep"));
  if (!g_watched) return real(seconds);
  ++g_pauses;
  if (g_reports < 0) return 0;
  const char report = static_cast<char>('0' + seconds);
  char answer;
  if (write(g_reports, &report, 1) != 1 || read(g_answers, &answer, 1) != 1) _exit(98);
  return 0;
}

namespace {

using logmatch::AllLogs;

constexpr char kPidFile[] = "/var/run/oxlet.pid";

sandbox::Appliance BiosAppliance() { return sandbox::Appliance().AddFile(kBiosDevice, "", 0600); }

// A stand-in for the daemon: a child named "oxlet" that ignores SIGTERM.
// On its command pipe the byte 'q' ends it, and 'r' renames it (its pid then
// names another program) and is acknowledged.
class Daemon {
 public:
  Daemon() {
    int ready[2], command[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(command, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(command[1]);
      signal(SIGTERM, SIG_IGN);
      prctl(PR_SET_NAME, "oxlet");
      char c = 'R';
      (void)!write(ready[1], &c, 1);
      while (read(command[0], &c, 1) == 1) {
        if (c == 'q') _exit(0);
        if (c == 'r') prctl(PR_SET_NAME, "sshd");
        (void)!write(ready[1], &c, 1);
      }
      _exit(0);
    }
    close(ready[1]);
    close(command[0]);
    ready_ = ready[0];
    command_ = command[1];
    char c = 0;
    if (pid_ > 0 && read(ready_, &c, 1) != 1) pid_ = -1;
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(ready_);
    close(command_);
  }
  pid_t pid() const { return pid_; }
  // Ends the daemon and reaps it: its pid no longer exists.
  void End() {
    char c = 'q';
    ASSERT_EQ(write(command_, &c, 1), 1);
    const int status = Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  void Rename() {
    char c = 'r';
    ASSERT_EQ(write(command_, &c, 1), 1);
    ASSERT_EQ(read(ready_, &c, 1), 1);
  }
  // Reaps it; its wait status.
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }
  // Whether it still runs.
  bool Running() const {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int command_ = -1;
};

void WritePidFile(pid_t pid) {
  ASSERT_TRUE(sandbox::WriteFile(kPidFile, std::to_string(pid) + "\n"));
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// UPDTScheduleNextPowerOn in a child whose syslog lines carry `ident` and
// whose pauses the case ends. The child ends with 0 when the call returned 0
// after a power-on request and its command.
class Scheduler {
 public:
  explicit Scheduler(const char *ident) {
    int reports[2], answers[2];
    if (pipe2(reports, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      alarm(30);
      close(reports[0]);
      close(answers[1]);
      g_reports = reports[1];
      g_answers = answers[0];
      g_watched = true;
      openlog(ident, 0, LOG_USER);
      devsim::Simulator sim;
      sim.On(kBiosDevice, kBiosAutoPowerOnRequest, devsim::Accept);
      sim.On(kBiosDevice, kBiosHwCommandRequest, devsim::Accept);
      const int result = UPDTScheduleNextPowerOn();
      _exit(result == 0 && sim.requests().size() == 2 ? 0 : 1);
    }
    close(reports[1]);
    close(answers[0]);
    reports_ = reports[0];
    answers_ = answers[1];
  }
  ~Scheduler() {
    close(reports_);
    close(answers_);
  }
  pid_t pid() const { return pid_; }
  // The seconds of the next pause, once the scheduler is in it; nullopt
  // when it ended without another pause.
  std::optional<int> NextPause() {
    char c;
    ssize_t n;
    while ((n = read(reports_, &c, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return std::nullopt;
    return c - '0';
  }
  void EndPause() { ASSERT_EQ(write(answers_, "g", 1), 1); }
  // Lets `count` pauses of one second pass.
  void PassSeconds(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(NextPause(), 1) << "pause " << i;
      EndPause();
    }
  }

 private:
  pid_t pid_ = -1;
  int reports_ = -1;
  int answers_ = -1;
};

// The LOG_ERR texts of one scheduler.
std::vector<std::string> LogsOf(const char *ident) {
  std::vector<std::string> texts;
  for (const auto &r : sandbox::Syslog()) {
    if (r.ident == ident) texts.push_back(r.text);
  }
  return texts;
}

std::string Waiting(int left) {
  return "updater_reboot.c:# Waiting for oxlet terminatation --- " + std::to_string(left);
}

TEST(ScheduleNextPowerOn, NoDaemonToWaitFor) {
  sandbox::Run(BiosAppliance(), [] {
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    // A pid that no longer exists.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(WaitExit(gone), 0);
    struct Case {
      const char *name;
      std::optional<std::string> pidFile;
    } cases[] = {
        {"no pid file", std::nullopt},
        {"empty pid file", ""},
        {"pid 0", "0\n"},
        {"not a number", "oxlet\n"},
        {"a pid that no longer exists", std::to_string(gone) + "\n"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      unlink(kPidFile);
      if (c.pidFile) {
        ASSERT_TRUE(sandbox::WriteFile(kPidFile, *c.pidFile));
      }
      const size_t mark = sandbox::SyslogMark();
      devsim::Simulator sim;
      sim.On(kBiosDevice, kBiosAutoPowerOnRequest, devsim::Accept);
      sim.On(kBiosDevice, kBiosHwCommandRequest, devsim::Accept);
      g_pauses = 0;
      g_watched = true;
      EXPECT_EQ(UPDTScheduleNextPowerOn(), 0);
      g_watched = false;
      EXPECT_EQ(sim.requests().size(), 2u);
      EXPECT_TRUE(sandbox::SyslogSince(mark).empty()) << AllLogs();
      EXPECT_EQ(g_pauses, 0) << "paused without a daemon to wait for";
    }
  });
}

// The daemon ends during the third pause: the next check finds it gone.
TEST(ScheduleNextPowerOn, DaemonThatEndsAfterThreeChecks) {
  sandbox::Run(BiosAppliance(), [] {
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    Daemon oxlet;
    ASSERT_GT(oxlet.pid(), 0);
    WritePidFile(oxlet.pid());
    Scheduler scheduler("scheduler");
    ASSERT_GT(scheduler.pid(), 0);
    scheduler.PassSeconds(2);
    ASSERT_EQ(scheduler.NextPause(), 1);
    oxlet.End();
    scheduler.EndPause();
    EXPECT_EQ(scheduler.NextPause(), std::nullopt);
    EXPECT_EQ(WaitExit(scheduler.pid()), 0);
    const std::vector<std::string> logs = LogsOf("scheduler");
    ASSERT_EQ(logs.size(), 3u) << AllLogs();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(logmatch::Matches(logs[i], Waiting(5 - i))) << logs[i];
  });
}

// Two schedulers at once, each through its five checks. The first one's
// daemon outlives them and is killed (then a pause of three seconds); the
// second one's pid goes to another program during its first pause and must
// not be killed.
TEST(ScheduleNextPowerOn, DaemonKilledAfterFiveChecksUnlessItsPidNamesAnotherProgram) {
  sandbox::Run(BiosAppliance(), [] {
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    Daemon stuck, recycled;
    ASSERT_GT(stuck.pid(), 0);
    ASSERT_GT(recycled.pid(), 0);
    WritePidFile(stuck.pid());
    Scheduler killer("killer");
    ASSERT_EQ(killer.NextPause(), 1);  // it has read the pid file
    WritePidFile(recycled.pid());
    Scheduler sparer("sparer");
    ASSERT_EQ(sparer.NextPause(), 1);
    recycled.Rename();

    killer.EndPause();
    killer.PassSeconds(4);
    EXPECT_EQ(killer.NextPause(), 3);
    killer.EndPause();
    EXPECT_EQ(killer.NextPause(), std::nullopt);
    sparer.EndPause();
    sparer.PassSeconds(4);
    EXPECT_EQ(sparer.NextPause(), std::nullopt);

    EXPECT_EQ(WaitExit(killer.pid()), 0);
    EXPECT_EQ(WaitExit(sparer.pid()), 0);
    const int status = stuck.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(recycled.Running()) << "a process that is no longer the daemon was killed";

    std::vector<std::string> expected;
    for (int left = 5; left > 0; --left) expected.push_back(Waiting(left));
    std::vector<std::string> killerLogs = LogsOf("killer");
    std::vector<std::string> sparerLogs = LogsOf("sparer");
    ASSERT_EQ(killerLogs.size(), 6u) << AllLogs();
    ASSERT_EQ(sparerLogs.size(), 6u) << AllLogs();
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(logmatch::Matches(killerLogs[i], expected[i])) << killerLogs[i];
      EXPECT_TRUE(logmatch::Matches(sparerLogs[i], expected[i])) << sparerLogs[i];
    }
    EXPECT_TRUE(logmatch::Matches(killerLogs[5], "updater_reboot.c:# Send SIGKILL to Oxlet"))
        << killerLogs[5];
    EXPECT_TRUE(logmatch::Matches(sparerLogs[5], "updater_reboot.c:# pid " +
                                                     std::to_string(recycled.pid()) +
                                                     " is no longer oxlet, not killed"))
        << sparerLogs[5];
  });
}

}  // namespace
