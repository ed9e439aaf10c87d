// The reboot replacement in the sandbox appliance: install and restore on
// the appliance's /sbin (the sandbox's refusing stand-ins, never the host's
// programs), the entry test, and the scheduled power-on with a real daemon
// process behind "/var/run/oxlet.pid" and a simulated BIOS device.
#include "updater/reboot.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/external/external.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/device_sim.h"
#include "tests/support/log_match.h"

namespace {

using logmatch::AllLogs;
using logmatch::CountLogs;

constexpr char kReboot[] = "/sbin/reboot";
constexpr char kBackup[] = "/sbin/reboot.bak";
constexpr char kHalt[] = "/sbin/halt";
constexpr char kPoweroff[] = "/sbin/poweroff";
constexpr char kUpdateDir[] = "/volume1/upd@te";
constexpr char kPidFile[] = "/var/run/oxlet.pid";
constexpr unsigned long kClockRequest = 0xC0074B05;

// The system's own reboot program (it refuses to run, like every power
// program of the sandbox) and the updater that replaces it.
const char kSystemReboot[] =
    "#!/bin/sh\necho \"$0: the system's reboot program, not run in the sandbox\" >&2\nexit 1\n";
const char kUpdater[] = "#!/bin/sh\n# the updater of the package\nexit 0\n";

// What lies at a path: "none", "dir", "->" and the target of a symbolic
// link, "system" or "updater" for the two programs below, else "file:" and
// the content.
std::string Describe(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "none";
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISLNK(st.st_mode)) {
    char target[256];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return "->" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  std::string content = sandbox::ReadFile(path).value_or("<unreadable>");
  if (content == kSystemReboot) return "system";
  if (content == kUpdater) return "updater";
  return "file:" + content;
}

// The four paths of the replacement, in one line: reboot, the set-aside
// program, halt, poweroff.
std::string Sbin() {
  return Describe(kReboot) + " " + Describe(kBackup) + " " + Describe(kHalt) + " " +
         Describe(kPoweroff);
}

// The appliance in its normal state: the system's reboot program, halt and
// poweroff linked to it, and the package's updater in the update directory.
sandbox::Appliance NormalAppliance(bool installer) {
  sandbox::Appliance a;
  a.Installer(installer)
      .AddScript(kReboot, kSystemReboot)
      .AddSymlink(kHalt, kReboot)
      .AddSymlink(kPoweroff, kReboot)
      .AddScript(std::string(kUpdateDir) + "/updater", kUpdater);
  return a;
}

// The appliance in the replaced state, as an install leaves it.
sandbox::Appliance ReplacedAppliance(bool installer) {
  sandbox::Appliance a;
  a.Installer(installer)
      .AddScript(kReboot, kUpdater)
      .AddScript(kBackup, kSystemReboot)
      .AddScript(kHalt, kSystemReboot)
      .AddScript(kPoweroff, kSystemReboot);
  return a;
}

// Puts a wrapper at `program` (e.g. "/bin/cp") that runs the real program
// unless its last argument is `last`; then it runs `ending` (a shell command
// such as "exit 7").
void FailCommand(const std::string &program, const std::string &last, const std::string &ending) {
  const std::string real = program + ".real";
  ASSERT_EQ(rename(program.c_str(), real.c_str()), 0) << strerror(errno);
  ASSERT_TRUE(sandbox::WriteFile(program,
                                 "#!/bin/sh\n"
                                 "for last in \"$@\"; do :; done\n"
                                 "if [ \"$last\" = \"" +
                                     last + "\" ]; then " + ending +
                                     "; fi\n"
                                     "exec " +
                                     real + " \"$@\"\n",
                                 0755));
}

// Kills the shell that runs the command, and the command (when the shell ran
// it in its own place, only the command).
constexpr char kKillShell[] =
    "[ \"$(cat /proc/$PPID/comm)\" = sh ] && kill -KILL $PPID; kill -KILL $$";

// Makes the file at path a mount point (bound on itself): it can no longer
// be removed or renamed.
void Pin(const char *path) {
  ASSERT_EQ(mount(path, path, nullptr, MS_BIND, nullptr), 0) << path << ": " << strerror(errno);
}

// A non-empty directory at path: it cannot be removed as a file.
void DirectoryAt(const char *path) {
  ASSERT_EQ(unlink(path), 0);
  ASSERT_TRUE(sandbox::WriteFile(std::string(path) + "/busy", "x"));
}

// ---------------------------------------------------------------------------
// Install and restore
// ---------------------------------------------------------------------------

struct HookCase {
  const char *name;
  bool installer;
  std::function<void()> setup;  // in the body, before the call
  int result;
  const char *log;    // the one LOG_ERR text after "updater_reboot.c:<line> ", or nullptr
  const char *after;  // Sbin() afterwards
};

void RunHookCases(const std::vector<HookCase> &cases, bool install) {
  for (const HookCase &c : cases) {
    SCOPED_TRACE(c.name);
    const sandbox::Appliance a =
        install ? NormalAppliance(c.installer) : ReplacedAppliance(c.installer);
    sandbox::Run(a, [&c, install] {
      if (install) {
        ASSERT_EQ(chdir(kUpdateDir), 0) << strerror(errno);
      }
      if (c.setup) c.setup();
      if (testing::Test::HasFatalFailure()) return;
      const int result = install ? UPDTInstallRebootHook() : UPDTRestoreRebootHook();
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(Sbin(), c.after);
      const auto logs = sandbox::Syslog();
      if (c.log) {
        ASSERT_EQ(logs.size(), 1u) << AllLogs();
        EXPECT_EQ(logs[0].priority, LOG_USER | LOG_ERR);
        EXPECT_TRUE(logmatch::Matches(logs[0].text, std::string("updater_reboot.c:# ") + c.log))
            << logs[0].text;
      } else {
        EXPECT_TRUE(logs.empty()) << AllLogs();
      }
    });
  }
}

TEST(InstallRebootHook, StepsOutsideTheInstaller) {
  auto without = [](const char *path) { return [path] { ASSERT_EQ(unlink(path), 0); }; };
  const char *normal = "system none ->/sbin/reboot ->/sbin/reboot";
  // clang-format off
  RunHookCases({
      {"installed", false, nullptr, 0, nullptr, "updater system system system"},
      // A second install would put the updater over the set-aside program:
      // the system's own program would be lost.
      {"a second install is refused", false,
       [] { ASSERT_EQ(UPDTInstallRebootHook(), 0); ASSERT_TRUE(sandbox::Syslog().empty()); },
       -1, "backup file already exists, reboot already replaced.",
       "updater system system system"},
      {"no reboot program", false, without(kReboot),
       -1, "failed to backup reboot binary.", "none none ->/sbin/reboot ->/sbin/reboot"},
      // Each later failure puts the system's program back; halt and poweroff
      // that were removed link to it again.
      {"poweroff cannot be removed", false, without(kPoweroff),
       -1, "failed to remove original poweroff.", "system none ->/sbin/reboot none"},
      {"poweroff is a mount point", false,
       [] {
         ASSERT_EQ(unlink(kPoweroff), 0);
         ASSERT_TRUE(sandbox::WriteFile(kPoweroff, kSystemReboot, 0755));
         Pin(kPoweroff);
       },
       -1, "failed to remove original poweroff.", "system none ->/sbin/reboot system"},
      {"halt cannot be removed", false, without(kHalt),
       -1, "failed to remove original halt.", "system none none ->/sbin/reboot"},
      {"the copy to poweroff fails", false, [] { FailCommand("/bin/cp", kPoweroff, "exit 7"); },
       7, "failed to create new poweroff.", normal},
      {"the copy to halt fails", false, [] { FailCommand("/bin/cp", kHalt, "exit 7"); },
       7, "failed to create new halt.", normal},
      {"the updater cannot be copied", false, without("/volume1/upd@te/updater"),
       1, "failed to create new reboot.", normal},
      // A copy cut short by a signal is no success.
      {"the copy of the updater is killed", false,
       [] { FailCommand("/bin/cp", kReboot, kKillShell); },
       128 + SIGKILL, "failed to create new reboot.", normal},
  }, true);
  // clang-format on
}

TEST(InstallRebootHook, StepsInTheInstaller) {
  // clang-format off
  RunHookCases({
      // halt and poweroff are left as they are (their links now reach the
      // updater).
      {"installed", true, nullptr, 0, nullptr, "updater system ->/sbin/reboot ->/sbin/reboot"},
      {"halt and poweroff are not needed", true,
       [] { ASSERT_EQ(unlink(kHalt), 0); ASSERT_EQ(unlink(kPoweroff), 0); },
       0, nullptr, "updater system none none"},
      {"a second install is refused", true,
       [] { ASSERT_TRUE(sandbox::WriteFile(kBackup, kSystemReboot, 0755)); },
       -1, "backup file already exists, reboot already replaced.",
       "system system ->/sbin/reboot ->/sbin/reboot"},
      {"no reboot program", true, [] { ASSERT_EQ(unlink(kReboot), 0); },
       -1, "failed to backup reboot binary.", "none none ->/sbin/reboot ->/sbin/reboot"},
      {"the updater cannot be copied", true, [] { FailCommand("/bin/cp", kReboot, "exit 3"); },
       3, "failed to create new reboot.", "system none ->/sbin/reboot ->/sbin/reboot"},
  }, true);
  // clang-format on
}

TEST(InstallRebootHook, CopiesKeepTheProgramsModes) {
  sandbox::Run(NormalAppliance(false), [] {
    ASSERT_EQ(chmod((std::string(kUpdateDir) + "/updater").c_str(), 0750), 0);
    ASSERT_EQ(chmod(kReboot, 0700), 0);
    ASSERT_EQ(chdir(kUpdateDir), 0);
    ASSERT_EQ(UPDTInstallRebootHook(), 0);
    struct stat st;
    for (const char *path : {kBackup, kHalt, kPoweroff}) {
      ASSERT_EQ(lstat(path, &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
    }
    ASSERT_EQ(lstat(kReboot, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  });
}

TEST(RestoreRebootHook, StepsOutsideTheInstaller) {
  // clang-format off
  RunHookCases({
      {"restored", false, nullptr, 0, nullptr, "system none ->/sbin/reboot ->/sbin/reboot"},
      {"no set-aside program", false, [] { ASSERT_EQ(unlink(kBackup), 0); },
       -1, "backup file does not exist.", "updater none system system"},
      {"reboot cannot be removed", false, [] { DirectoryAt(kReboot); },
       -1, "failed to remove replaced reboot.", "dir system system system"},
      {"the set-aside program cannot be renamed", false, [] { Pin(kBackup); },
       -1, "failed to restore reboot binary.", "none system system system"},
      {"poweroff cannot be removed", false, [] { DirectoryAt(kPoweroff); },
       -1, "failed to remove replaced poweroff.", "system none system dir"},
      {"halt cannot be removed", false, [] { DirectoryAt(kHalt); },
       -1, "failed to remove replaced halt.", "system none dir none"},
      {"poweroff cannot be linked", false, [] { FailCommand("/bin/ln", kPoweroff, "exit 5"); },
       5, "failed to restore poweroff.", "system none none none"},
      {"halt cannot be linked", false, [] { FailCommand("/bin/ln", kHalt, "exit 5"); },
       5, "failed to restore halt.", "system none none ->/sbin/reboot"},
      {"the link of halt is killed", false, [] { FailCommand("/bin/ln", kHalt, kKillShell); },
       128 + SIGKILL, "failed to restore halt.", "system none none ->/sbin/reboot"},
      // What an install that failed part-way left missing needs no removal:
      // the system's programs come back all the same.
      {"after an install that left reboot missing", false,
       [] { ASSERT_EQ(unlink(kReboot), 0); },
       0, nullptr, "system none ->/sbin/reboot ->/sbin/reboot"},
      {"after an install that left halt and poweroff missing", false,
       [] { ASSERT_EQ(unlink(kHalt), 0); ASSERT_EQ(unlink(kPoweroff), 0); },
       0, nullptr, "system none ->/sbin/reboot ->/sbin/reboot"},
  }, false);
  // clang-format on
}

TEST(RestoreRebootHook, StepsInTheInstaller) {
  // clang-format off
  RunHookCases({
      {"restored", true, nullptr, 0, nullptr, "system none system system"},
      {"no set-aside program", true, [] { ASSERT_EQ(unlink(kBackup), 0); },
       -1, "backup file does not exist.", "updater none system system"},
      {"the set-aside program cannot be renamed", true, [] { Pin(kBackup); },
       -1, "failed to restore reboot binary.", "none system system system"},
      {"ln is never run", true, [] { FailCommand("/bin/ln", kHalt, "exit 5"); },
       0, nullptr, "system none system system"},
  }, false);
  // clang-format on
}

// Install then restore bring the appliance back to where it was.
TEST(RebootHook, InstallThenRestore) {
  for (bool installer : {false, true}) {
    SCOPED_TRACE(installer ? "installer" : "running system");
    sandbox::Run(NormalAppliance(installer), [] {
      const std::string before = Sbin();
      ASSERT_EQ(chdir(kUpdateDir), 0);
      ASSERT_EQ(UPDTInstallRebootHook(), 0);
      ASSERT_EQ(UPDTRestoreRebootHook(), 0);
      EXPECT_EQ(Sbin(), before);
      EXPECT_EQ(UPDTRestoreRebootHook(), -1);
      EXPECT_EQ(Sbin(), before);
    });
  }
}

// ---------------------------------------------------------------------------
// Scheduled power-on
// ---------------------------------------------------------------------------

// The appliance with its BIOS device (answered by a simulator) and a
// poweroff program that notes that it ran.
constexpr char kPoweroffRan[] = "/run/poweroff.ran";

sandbox::Appliance PowerAppliance(bool installer, bool biosDevice = true,
                                  const char *poweroffEnding = "exit 0") {
  sandbox::Appliance a;
  a.Installer(installer).AddScript(
      kPoweroff,
      std::string("#!/bin/sh\necho \"$0 $*\" >> /run/poweroff.ran\n") + poweroffEnding + "\n");
  if (biosDevice) a.AddFile(kBiosDevice, "", 0600);
  return a;
}

// The power-on record the BIOS device must receive for hh:mm every day (the
// zone of the body is UTC).
std::vector<unsigned char> NextPowerOn(int minute, int hour) {
  AUTO_POWER_ON s = {};
  s.count = 1;
  s.enabled = 1;
  s.entries[0] = {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour), 0x7F};
  return devsim::Bytes(s);
}

std::vector<unsigned char> Command(int code) {
  HW_COMMAND c = {};
  c.cmd = code;
  return devsim::Bytes(c);
}

// A BIOS device whose clock reads hh:mm:ss; bytes 3..6 carry values that are
// not read.
void BiosWithClock(devsim::Simulator &sim, int second, int minute, int hour) {
  sim.On(kBiosDevice, kClockRequest, [=](const devsim::Request &r, unsigned char *record) {
    EXPECT_EQ(r.in, std::vector<unsigned char>(7, 0));
    const unsigned char clock[7] = {static_cast<unsigned char>(second),
                                    static_cast<unsigned char>(minute),
                                    static_cast<unsigned char>(hour),
                                    0x03,
                                    0x15,
                                    0x06,
                                    0x24};
    memcpy(record, clock, sizeof clock);
    return 0;
  });
  sim.On(kBiosDevice, kBiosAutoPowerOnRequest, devsim::Accept);
  sim.On(kBiosDevice, kBiosHwCommandRequest, devsim::Accept);
}

struct ClockCase {
  int second, minute, hour;
  int onMinute, onHour;
};

TEST(ScheduleNextPowerOn, InTheInstallerByTheBiosClock) {
  const ClockCase cases[] = {
      {45, 59, 12, 1, 13},  // 59 + 1 + 1 = 61
      {29, 57, 10, 58, 10}, {30, 57, 10, 59, 10}, {40, 58, 23, 0, 0},  {29, 59, 23, 0, 0},
      {30, 59, 23, 1, 0},   {0, 0, 0, 1, 0},      {59, 58, 22, 0, 23}, {0, 30, 7, 31, 7},
  };
  sandbox::Run(PowerAppliance(true), [&cases] {
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    for (const ClockCase &c : cases) {
      char label[64];
      snprintf(label, sizeof label, "BIOS clock %02d:%02d:%02d", c.hour, c.minute, c.second);
      SCOPED_TRACE(label);
      devsim::Simulator sim;
      BiosWithClock(sim, c.second, c.minute, c.hour);
      EXPECT_EQ(UPDTScheduleNextPowerOn(), 0);
      ASSERT_EQ(sim.requests().size(), 3u);
      for (const devsim::Request &r : sim.requests()) {
        EXPECT_EQ(r.path, kBiosDevice);
        EXPECT_EQ(r.access, O_RDWR);
      }
      EXPECT_EQ(sim.requests()[0].number, kClockRequest);
      EXPECT_EQ(sim.requests()[0].size, 7u);
      EXPECT_EQ(sim.requests()[1].number, kBiosAutoPowerOnRequest);
      EXPECT_EQ(sim.requests()[1].in, NextPowerOn(c.onMinute, c.onHour));
      EXPECT_EQ(sim.requests()[2].in, Command(kHwCommandAutoPowerOnEnabled));
    }
    EXPECT_EQ(CountLogs(LOG_ERR, "*"), 0) << AllLogs();
  });
}

TEST(ScheduleNextPowerOn, InTheInstallerFailures) {
  struct Case {
    const char *name;
    bool biosDevice;
    int clockError, powerOnError;
    int hour;  // of the BIOS clock
    const char *log;
    size_t requests;
  } cases[] = {
      {"no BIOS device", false, 0, 0, 12, "updater_reboot.c:# Failed to get device.", 0},
      {"the clock cannot be read", true, EIO, 0, 12,
       "updater_reboot.c:# Failed to get current time.", 1},
      {"the power-on is refused", true, 0, EIO, 12,
       "updater_reboot.c:# Failed to set next power-on. please do it manually.", 2},
      // A clock that is no time gives no power-on time: nothing reaches the
      // device.
      {"the clock reads hour 80", true, 0, 0, 80,
       "updater_reboot.c:# Failed to set next power-on. please do it manually.", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Run(PowerAppliance(true, c.biosDevice), [&c] {
      ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
      devsim::Simulator sim;
      BiosWithClock(sim, 0, 10, c.hour);
      if (c.clockError) {
        sim.On(kBiosDevice, kClockRequest,
               [&c](const devsim::Request &, unsigned char *) { return c.clockError; });
      }
      if (c.powerOnError) {
        sim.On(kBiosDevice, kBiosAutoPowerOnRequest,
               [&c](const devsim::Request &, unsigned char *) { return c.powerOnError; });
      }
      EXPECT_EQ(UPDTScheduleNextPowerOn(), -1);
      EXPECT_EQ(sim.requests().size(), c.requests);
      EXPECT_EQ(CountLogs(LOG_ERR, c.log), 1) << AllLogs();
    });
  }
}

// Outside the installer the system clock in local time, 2 minutes ahead: in
// any zone the BIOS then receives the coordinated universal time 2 minutes
// ahead (plus one for a second of 30 or more).
TEST(ScheduleNextPowerOn, OutsideTheInstallerBySystemTime) {
  sandbox::Run(PowerAppliance(false), [] {
    for (const char *zone : {"UTC", "Asia/Kolkata", "NST3:30", "Asia/Kathmandu"}) {
      SCOPED_TRACE(zone);
      ASSERT_EQ(setenv("TZ", zone, 1), 0);
      devsim::Simulator sim;
      sim.On(kBiosDevice, kBiosAutoPowerOnRequest, devsim::Accept);
      sim.On(kBiosDevice, kBiosHwCommandRequest, devsim::Accept);
      auto expected = [](time_t t) {
        struct tm utc;
        gmtime_r(&t, &utc);
        const int minutes = utc.tm_hour * 60 + utc.tm_min + 2 + (utc.tm_sec >= 30 ? 1 : 0);
        return NextPowerOn(minutes % 60, (minutes / 60) % 24);
      };
      const time_t before = time(nullptr);
      ASSERT_EQ(UPDTScheduleNextPowerOn(), 0);
      const time_t after = time(nullptr);
      ASSERT_EQ(sim.requests().size(), 2u);
      EXPECT_EQ(sim.requests()[0].number, kBiosAutoPowerOnRequest);
      const std::vector<unsigned char> &sent = sim.requests()[0].in;
      EXPECT_TRUE(sent == expected(before) || sent == expected(after));
      EXPECT_EQ(sim.requests()[1].in, Command(kHwCommandAutoPowerOnEnabled));
    }
  });
}

// ---------------------------------------------------------------------------
// The system-event daemon
// ---------------------------------------------------------------------------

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

// Runs UPDTScheduleNextPowerOn in a child whose syslog lines carry `ident`;
// the child ends with 0 when it returned 0 after a power-on request and its
// command.
pid_t StartScheduler(const char *ident) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    openlog(ident, 0, LOG_USER);
    devsim::Simulator sim;
    sim.On(kBiosDevice, kBiosAutoPowerOnRequest, devsim::Accept);
    sim.On(kBiosDevice, kBiosHwCommandRequest, devsim::Accept);
    const int result = UPDTScheduleNextPowerOn();
    _exit(result == 0 && sim.requests().size() == 2 ? 0 : 1);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The LOG_ERR texts of one scheduler.
std::vector<std::string> LogsOf(const char *ident) {
  std::vector<std::string> texts;
  for (const auto &r : sandbox::Syslog()) {
    if (r.ident == ident) texts.push_back(r.text);
  }
  return texts;
}

// Waits until the scheduler with this ident has logged a line matching
// pattern (an event of the other process, not a time).
bool AwaitLog(const char *ident, const std::string &pattern) {
  for (int i = 0; i < 3000; ++i) {
    for (const std::string &t : LogsOf(ident)) {
      if (logmatch::Matches(t, pattern)) return true;
    }
    usleep(10000);
  }
  return false;
}

std::string Waiting(int left) {
  return "updater_reboot.c:# Waiting for oxlet terminatation --- " + std::to_string(left);
}

TEST(ScheduleNextPowerOn, NoDaemonToWaitFor) {
  sandbox::Run(PowerAppliance(false), [] {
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
      const time_t before = time(nullptr);
      devsim::Simulator sim;
      sim.On(kBiosDevice, kBiosAutoPowerOnRequest, devsim::Accept);
      sim.On(kBiosDevice, kBiosHwCommandRequest, devsim::Accept);
      EXPECT_EQ(UPDTScheduleNextPowerOn(), 0);
      EXPECT_EQ(sim.requests().size(), 2u);
      EXPECT_TRUE(sandbox::SyslogSince(mark).empty()) << AllLogs();
      // No second of waiting (the clock's second may still turn once).
      EXPECT_LE(time(nullptr) - before, 1);
    }
  });
}

TEST(ScheduleNextPowerOn, DaemonThatEndsAfterThreeChecks) {
  sandbox::Run(PowerAppliance(false), [] {
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    Daemon oxlet;
    ASSERT_GT(oxlet.pid(), 0);
    WritePidFile(oxlet.pid());
    const pid_t scheduler = StartScheduler("scheduler");
    ASSERT_GT(scheduler, 0);
    ASSERT_TRUE(AwaitLog("scheduler", Waiting(3))) << AllLogs();
    oxlet.End();
    EXPECT_EQ(WaitExit(scheduler), 0);
    const std::vector<std::string> logs = LogsOf("scheduler");
    ASSERT_EQ(logs.size(), 3u) << AllLogs();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(logmatch::Matches(logs[i], Waiting(5 - i))) << logs[i];
  });
}

// The one case that waits the full five seconds: two schedulers at once. The
// first one's daemon outlives the five checks and is killed; the second
// one's pid goes to another program meanwhile and must not be killed.
TEST(ScheduleNextPowerOn, DaemonKilledAfterFiveSecondsUnlessItsPidNamesAnotherProgram) {
  sandbox::Appliance a = PowerAppliance(false);
  a.timeout_seconds = 90;
  sandbox::Run(a, [] {
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    Daemon stuck, recycled;
    ASSERT_GT(stuck.pid(), 0);
    ASSERT_GT(recycled.pid(), 0);
    WritePidFile(stuck.pid());
    const pid_t killer = StartScheduler("killer");
    ASSERT_TRUE(AwaitLog("killer", Waiting(5))) << AllLogs();
    WritePidFile(recycled.pid());
    const pid_t sparer = StartScheduler("sparer");
    ASSERT_TRUE(AwaitLog("sparer", Waiting(5))) << AllLogs();
    recycled.Rename();

    EXPECT_EQ(WaitExit(killer), 0);
    EXPECT_EQ(WaitExit(sparer), 0);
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

// ---------------------------------------------------------------------------
// The entry test
// ---------------------------------------------------------------------------

TEST(RebootMode, NamesThatEnterTheRebootPath) {
  struct Case {
    const char *argv0;
    int result;
  } cases[] = {
      {"reboot", 0},
      {"/sbin/reboot", 0},
      {"/usr/local/bin/reboot", 0},
      {"reboot.bak", 1},
      {"/sbin/reboot.bak", 1},
      {"Reboot", 1},
      {"/sbin/Reboot", 1},
      {"updater", 1},
      {"/volume1/upd@te/updater", 1},
      {"", 1},
      {"/sbin/", 1},
      {"reboot/", 1},
      {"rebootx", 1},
      {" reboot", 1},
  };
  sandbox::Run(PowerAppliance(false), [&cases] {
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string("argv[0] \"") + c.argv0 + "\"");
      unlink(kPoweroffRan);
      const size_t mark = sandbox::SyslogMark();
      devsim::Simulator sim;
      // The power-on is programmed before the appliance is powered off.
      sim.On(kBiosDevice, kBiosAutoPowerOnRequest, [](const devsim::Request &, unsigned char *) {
        EXPECT_FALSE(sandbox::Exists(kPoweroffRan));
        return 0;
      });
      sim.On(kBiosDevice, kBiosHwCommandRequest, devsim::Accept);
      EXPECT_EQ(UPDTRebootMode(c.argv0), c.result);
      if (c.result == 0) {
        ASSERT_EQ(sim.requests().size(), 2u);
        EXPECT_EQ(sandbox::ReadFile(kPoweroffRan).value_or("<not run>"), "/sbin/poweroff \n");
      } else {
        EXPECT_TRUE(sim.requests().empty());
        EXPECT_FALSE(sandbox::Exists(kPoweroffRan));
      }
      EXPECT_TRUE(sandbox::SyslogSince(mark).empty()) << AllLogs();
    }
  });
}

TEST(RebootMode, Failures) {
  // NULL.
  sandbox::Run(PowerAppliance(false), [] {
    devsim::Simulator sim;
    EXPECT_EQ(UPDTRebootMode(nullptr), -1);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_FALSE(sandbox::Exists(kPoweroffRan));
    EXPECT_EQ(CountLogs(LOG_ERR, "updater_reboot.c:# Invalid parameter."), 1) << AllLogs();
  });
  // Without a programmed power-on the appliance stays on, and the reboot is
  // reported as failed.
  sandbox::Run(PowerAppliance(false, false), [] {
    EXPECT_EQ(UPDTRebootMode("/sbin/reboot"), -1);
    EXPECT_FALSE(sandbox::Exists(kPoweroffRan));
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "updater_reboot.c:# Failed to set next power-on. please do it manually."),
              1)
        << AllLogs();
  });
  // A power-off that fails is no reboot.
  sandbox::Run(PowerAppliance(false, true, "exit 1"), [] {
    devsim::Simulator sim;
    sim.On(kBiosDevice, kBiosAutoPowerOnRequest, devsim::Accept);
    sim.On(kBiosDevice, kBiosHwCommandRequest, devsim::Accept);
    EXPECT_EQ(UPDTRebootMode("reboot"), -1);
    EXPECT_TRUE(sandbox::Exists(kPoweroffRan));
    EXPECT_EQ(CountLogs(LOG_ERR, "updater_reboot.c:# failed to power off."), 1) << AllLogs();
  });
}

}  // namespace
