// The update hooks: how an action's child ends and what reaches the runner,
// the walk of the pre- and post-update tables, the entries' build filter,
// and modes -k pre and -k post in both environments.
#include "updater/hooks.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/support/proc_probe.h"
#include "tests/support/seccomp_fault.h"
#include "tests/updater/ccc_appliance.h"

namespace {

using ccc::Calls;
using ccc::Lines;
using testing::PrintToString;

constexpr const char kRan[] = "/run/hooks.ran";

// An action that notes its number in kRan and returns `result`.
template <int N, int result>
int Note() {
  FILE *f = fopen(kRan, "ae");
  if (f) {
    fprintf(f, "%d\n", N);
    fclose(f);
  }
  return result;
}

std::string Ran() { return sandbox::ReadFile(kRan).value_or(""); }

// 0 when descriptors 0, 1 and 2 are all "/dev/null".
int StdioIsNull() {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(1, 3)) return 1;
  }
  return 0;
}

int gTouched = 0;

// ---------------------------------------------------------------------------
// One action
// ---------------------------------------------------------------------------

TEST(RunAction, ResultIsTheChildsExitStatus) {
  struct Case {
    const char *label;
    int (*action)();
    int result;
    const char *line;  // the one "updater_hook.c" line, nullptr: none
  } cases[] = {
      {"0", [] { return 0; }, 0, nullptr},
      {"3", [] { return 3; }, 3, nullptr},
      {"-1", [] { return -1; }, 255, nullptr},
      {"300 keeps its low byte", [] { return 300; }, 44, nullptr},
      // A failure whose low byte is 0 must not arrive as success.
      {"256", [] { return 256; }, 255, nullptr},
      {"512", [] { return 512; }, 255, nullptr},
      {"-256", [] { return -256; }, 255, nullptr},
      // A child killed by a signal has not succeeded.
      {"killed", [] { return raise(SIGKILL); }, -1, "hook action killed by signal 9"},
      {"terminated", [] { return raise(SIGTERM); }, -1, "hook action killed by signal 15"},
      {"no action", nullptr, -1, "bad parameter"},
      // The child's standard descriptors are on /dev/null.
      {"stdio", StdioIsNull, 0, nullptr},
      // What the action changes stays in its child.
      {"own process", [] { return ++gTouched == 1 ? 0 : 1; }, 0, nullptr},
  };
  sandbox::Appliance a;
  sandbox::Run(a, [&cases] {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTHookRunAction(c.action), c.result);
      const std::vector<std::string> lines = Lines(sandbox::SyslogSince(mark), "updater_hook.c");
      EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    }
    EXPECT_EQ(gTouched, 0);
  });
}

// A fork that fails, or a wait that fails, is a failure of the action: the
// hard pre-update hook then ends the run with -1 (exit status 255).
TEST(RunAction, FailedForkOrWaitIsAFailure) {
  struct Case {
    const char *label;
    std::vector<long> calls;  // refused system calls
    int err;
    std::vector<std::string> lines;  // "updater_hook.c" lines of a hard pre-update row
  } cases[] = {
      {"fork",
       {SYS_clone, SYS_clone3, SYS_fork, SYS_vfork},
       EAGAIN,
       {"fork failed", "failed to execute action: 0",
        "upgrade flow is interruptted by hard type pre-hook, err=-1"}},
      {"wait",
       {SYS_wait4, SYS_waitid},
       ECHILD,
       {"failed to wait for hook action, errno=No child processes", "failed to execute action: 0",
        "upgrade flow is interruptted by hard type pre-hook, err=-1"}},
  };
  sandbox::Appliance a;
  a.SetVersion("buildnumber", "15126");
  sandbox::Run(a, [&cases] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      const size_t mark = sandbox::SyslogMark();
      probe::InChild([&c](std::string &fail) {
        fail = fault::RefuseSyscalls(c.calls, c.err);
        if (!fail.empty()) return;
        static const HookEntry table[] = {{0, Note<1, 0>, kHookHard}, {0, nullptr, 0}};
        const int r = UPDTHookRunTable(table, 1);
        if (r != -1) fail = "result " + std::to_string(r);
      });
      EXPECT_EQ(Lines(sandbox::SyslogSince(mark), "updater_hook.c"), c.lines);
    }
  });
}

// ---------------------------------------------------------------------------
// The tables
// ---------------------------------------------------------------------------

TEST(RunTable, HardPreHookStopsTheRunPostHooksAllRun) {
  static const HookEntry table[] = {
      {0, Note<1, 7>, 0},          // soft, fails
      {0, Note<2, 0>, kHookHard},  // hard, succeeds
      {0, Note<3, 9>, kHookHard},  // hard, fails
      {0, Note<4, 0>, kHookHard},
      {0, nullptr, 0},
  };
  static const HookEntry empty[] = {{0, nullptr, kHookHard}, {0, Note<5, 1>, kHookHard}};
  struct Case {
    const char *label;
    const HookEntry *table;
    int pre;
    int result;
    const char *ran;
    std::vector<std::string> lines;
  } cases[] = {
      {"pre",
       table,
       1,
       9,
       "1\n2\n3\n",
       {"failed to execute action: 0", "failed to execute action: 0",
        "upgrade flow is interruptted by hard type pre-hook, err=9"}},
      {"post",
       table,
       0,
       0,
       "1\n2\n3\n4\n",
       {"failed to execute action: 0", "post-hook of version 0 failed, err=7",
        "failed to execute action: 0", "post-hook of version 0 failed, err=9"}},
      {"any other value is post", table, 2, 0, "1\n2\n3\n4\n",
       {"failed to execute action: 0", "post-hook of version 0 failed, err=7",
        "failed to execute action: 0", "post-hook of version 0 failed, err=9"}},
      {"empty pre", empty, 1, 0, "", {}},
      {"empty post", empty, 0, 0, "", {}},
  };
  sandbox::Appliance a;
  a.SetVersion("buildnumber", "15126");
  sandbox::Run(a, [&cases] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      unlink(kRan);
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTHookRunTable(c.table, c.pre), c.result);
      EXPECT_EQ(Ran(), c.ran);
      EXPECT_EQ(Lines(sandbox::SyslogSince(mark), "updater_hook.c"), c.lines);
    }
  });
}

// An entry with a version applies while the installed build, compared as
// unsigned, is not above it; a build that cannot be read counts as 0.
TEST(RunTable, EntriesApplyUpToTheirVersion) {
  static const HookEntry v7000[] = {{7000, Note<1, 0>, kHookHard}, {0, nullptr, 0}};
  static const HookEntry v7000fails[] = {{7000, Note<1, 3>, kHookHard}, {0, nullptr, 0}};
  static const HookEntry any[] = {{0, Note<1, 0>, kHookHard}, {0, nullptr, 0}};
  const std::string execute = "execute hook action for version: 7000";
  const std::string unreadable = "Failed to get buildnum from /etc.defaults/VERSION";
  struct Case {
    const char *label;
    const char *version;  // "/etc.defaults/VERSION", nullptr: no file
    const HookEntry *table;
    int result;
    bool ran;
    std::vector<std::string> lines;
  } cases[] = {
      {"equal", "buildnumber=\"7000\"\n", v7000, 0, true, {execute}},
      {"below", "buildnumber=\"6999\"\n", v7000, 0, true, {execute}},
      {"one above", "buildnumber=\"7001\"\n", v7000, 0, false, {}},
      {"negative is above as unsigned", "buildnumber=\"-5\"\n", v7000, 0, false, {}},
      // Not 7000 again after 2^32: a build beyond 32 bits is above every
      // version.
      {"beyond 32 bits", "buildnumber=\"4294974296\"\n", v7000, 0, false, {}},
      {"no file", nullptr, v7000, 0, true, {unreadable, execute}},
      {"too long", "buildnumber=\"1234567890123456\"\n", v7000, 0, true, {unreadable, execute}},
      {"key missing", "majorversion=\"6\"\n", v7000, 0, true, {execute}},
      {"failing", "buildnumber=\"7000\"\n", v7000fails, 3, true,
       {execute, "failed to execute action: 7000",
        "upgrade flow is interruptted by hard type pre-hook, err=3"}},
      {"every build", "buildnumber=\"99999\"\n", any, 0, true, {}},
  };
  sandbox::Appliance a;
  sandbox::Run(a, [&cases] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      unlink("/etc.defaults/VERSION");
      if (c.version) {
        ASSERT_TRUE(sandbox::WriteFile("/etc.defaults/VERSION", c.version));
      }
      unlink(kRan);
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTHookRunTable(c.table, 1), c.result);
      EXPECT_EQ(Ran(), c.ran ? "1\n" : "");
      EXPECT_EQ(Lines(sandbox::SyslogSince(mark), "updater_hook.c"), c.lines);
    }
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(UPDTHookRunEntry(nullptr, 0), -1);
    EXPECT_EQ(Lines(sandbox::SyslogSince(mark), "updater_hook.c"),
              std::vector<std::string>{"bad parameter"});
  });
}

// ---------------------------------------------------------------------------
// Modes -k pre and -k post
// ---------------------------------------------------------------------------

sandbox::Appliance ClusterAppliance(bool enabled) {
  sandbox::Appliance a;
  if (enabled) ccc::EnableCluster(a);
  a.SetVersion("buildnumber", "15000")
      .AddStandin(ccc::kSystemPrepare, "ccc_tool")
      .AddStandin(ccc::kTool, "ccc_tool")
      .AddStandin(ccc::kGuest, "ccc_tool");
  return a;
}

// With the cluster function off both modes succeed without running any
// program or logging a hook line.
TEST(ModeK, ClusterOff) {
  sandbox::Run(ClusterAppliance(false), [] {
    for (const char *type : {"pre", "post"}) {
      SCOPED_TRACE(type);
      ASSERT_TRUE(ccc::ChooseStatus("varkcccupgradeprepare", 2));
      ASSERT_TRUE(ccc::ChooseStatus("varkccctool", 2));
      unlink("/var/log/varkupdate.log");
      sandbox::RunResult r = sandbox::RunUpdater({"-k", type});
      EXPECT_EQ(r.exit_status, 0) << r;
      EXPECT_EQ(Calls(), std::vector<std::string>{});
      EXPECT_EQ(Lines(r.syslog, "updater_hook.c"), std::vector<std::string>{}) << r;
      EXPECT_EQ(Lines(r.syslog, "ccc.c"), std::vector<std::string>{}) << r;
      EXPECT_FALSE(r.progress.has_value()) << r;
      EXPECT_EQ(r.LogTexts(), std::vector<std::string>{"Start of the update..."}) << r;
    }
  });
}

// The hook's child killed while it prepares (here by the prepare program):
// the pre-update run fails with 255, where a killed child once passed as
// success; the post-update run logs it and still exits 0.
TEST(ModeK, KilledHookChildIsAFailure) {
  sandbox::Run(ClusterAppliance(true), [] {
    const std::string prepare = ccc::kSystemPrepare;
    const std::string rollback = std::string(ccc::kTool) + " --wym-upgrade-prepare-rollback";
    struct Case {
      const char *type;
      const char *program;
      int status;
      std::string call;
      std::vector<std::string> lines;
    } cases[] = {
        {"pre", "varkcccupgradeprepare", 255, prepare,
         {"hook action killed by signal 9", "failed to execute action: 0",
          "upgrade flow is interruptted by hard type pre-hook, err=-1"}},
        {"post", "varkccctool", 0, rollback,
         {"hook action killed by signal 9", "failed to execute action: 0",
          "post-hook of version 0 failed, err=-1"}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.type);
      ccc::ResetStandins();
      ASSERT_TRUE(sandbox::WriteFile("/run/standin/" + std::string(c.program) + ".killparent",
                                     "9\n"));
      sandbox::RunResult r = sandbox::RunUpdater({"-k", c.type});
      EXPECT_EQ(r.exit_status, c.status) << r;
      EXPECT_EQ(Calls(), std::vector<std::string>{c.call});
      EXPECT_EQ(Lines(r.syslog, "updater_hook.c"), c.lines) << r;
    }
  });
}

// -k pre wins over -k post, whatever their order; in the installer
// environment -k runs the ordinary update run and no hook.
TEST(ModeK, DispatchAndInstallerEnvironment) {
  sandbox::Run(ClusterAppliance(true), [] {
    const std::string prepare = ccc::kSystemPrepare;
    const std::string flagRemove = std::string(ccc::kTool) + " --bootup-init-flag-remove";
    struct Case {
      const char *label;
      bool installer;
      std::vector<std::string> args;
      std::vector<std::string> calls;
    } cases[] = {
        {"post then pre", false, {"-k", "post", "-k", "pre"}, {prepare, flagRemove}},
        {"pre then post", false, {"-k", "pre", "-k", "post"}, {prepare, flagRemove}},
        {"pre in the installer", true, {"-k", "pre"}, {}},
        {"post in the installer", true, {"-k", "post"}, {}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      if (c.installer) {
        ASSERT_TRUE(remove("/initrd") == 0 || errno == ENOENT);
      } else if (!sandbox::Exists("/initrd")) {
        ASSERT_EQ(mkdir("/initrd", 0755), 0);
      }
      ccc::ResetStandins();
      sandbox::RunResult r = sandbox::RunUpdater(c.args);
      if (c.installer) {
        // The update run of a directory that holds no package fails.
        EXPECT_NE(r.exit_status, 0) << r;
      } else {
        EXPECT_EQ(r.exit_status, 0) << r;
      }
      EXPECT_EQ(Calls(), c.calls);
      EXPECT_EQ(Lines(r.syslog, "updater_hook.c"), std::vector<std::string>{}) << r;
      EXPECT_EQ(Lines(r.syslog, "updater_hook_post_lib.c"), std::vector<std::string>{}) << r;
      EXPECT_EQ(Lines(r.syslog, "ccc.c").empty(), c.installer) << r;
    }
  });
}

}  // namespace
