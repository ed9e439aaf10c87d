// The BIOS step and mode -b: presence tests, "/dev/mem", the kernel module,
// the flash tool's command, working directory and statuses.
#include "updater/bios.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/error.h"
#include "tests/sandbox/sandbox.h"

namespace {

constexpr const char kPackageDir[] = "/volume1/upd@te";
constexpr const char kModulePath[] = "/lib/modules/phy_alloc_0810_x64.ko";
constexpr const char kFlashArgs[] = "/run/standin/flash.args";
constexpr const char kFlashCwd[] = "/run/standin/flash.cwd";
constexpr const char kInsmodArgs[] = "/run/standin/insmod.args";
constexpr const char kRmmodArgs[] = "/run/standin/rmmod.args";

constexpr const char kFlashState[] = "/run/standin/flash.state";

// The package's flash tool: records its arguments, its working directory and
// what it finds while it runs (the memory device, the module loaded and not
// yet removed), then ends as `ending` says (a shell command such as "exit 4"
// or "kill -9 $$").
std::string FlashTool(const std::string &ending) {
  return "#!/bin/sh\n"
         "mkdir -p /run/standin\n"
         "echo \"$*\" >> /run/standin/flash.args\n"
         "pwd >> /run/standin/flash.cwd\n"
         "{ [ -c /dev/mem ] && echo mem; [ -e /run/standin/insmod.args ] && echo loaded;\n"
         "  [ -e /run/standin/rmmod.args ] && echo removed; } >> /run/standin/flash.state\n" +
         ending + "\n";
}

struct BiosSetup {
  bool image = true;
  bool config = true;
  bool tool = true;
  bool module = true;
  bool model = true;
  bool devMemExists = false;
  std::string toolEnding = "exit 0";
  int insmodStatus = 0;
};

sandbox::Appliance BiosAppliance(const BiosSetup &s) {
  sandbox::Appliance a;
  if (s.model) a.HwVersion("VK-1821+");
  a.AddDir(kPackageDir);
  if (s.image) a.AddFile(std::string(kPackageDir) + "/bios.ROM", std::string(4096, '\xA5'));
  if (s.config) a.AddFile(std::string(kPackageDir) + "/platform.ini", "[Platform]\n");
  if (s.tool) a.AddScript(std::string(kPackageDir) + "/H2OFFT-Lx64", FlashTool(s.toolEnding));
  if (s.module) a.AddFile(kModulePath, "module");
  if (s.insmodStatus != 0)
    a.AddFile("/run/standin/insmod.status", std::to_string(s.insmodStatus) + "\n");
  if (s.devMemExists) a.AddFile("/dev/mem", "");
  return a;
}

struct BiosCase {
  const char *name;
  BiosSetup setup;
  int exitStatus;
  bool insmod;      // the module was loaded
  bool flashed;     // the tool ran
  const char *log;  // a syslog text the run must show ("" for none)
};

void PrintTo(const BiosCase &c, std::ostream *os) { *os << c.name; }

class ModeBios : public testing::TestWithParam<BiosCase> {};

TEST_P(ModeBios, Run) {
  const BiosCase &c = GetParam();
  sandbox::Run(BiosAppliance(c.setup), [&c] {
    // A umask that mknod's 0640 does not survive: the node's mode is set
    // after it is made.
    umask(077);
    sandbox::RunResult r = sandbox::RunUpdater({"-b", kPackageDir});
    EXPECT_EQ(r.exit_status, c.exitStatus) << r;
    EXPECT_TRUE(r.progress_writes.empty()) << r;
    if (c.log[0] != '\0') {
      EXPECT_TRUE(sandbox::HasSyslog(r.syslog, LOG_ERR, c.log)) << r;
    }
    if (c.exitStatus == 21) {
      EXPECT_TRUE(sandbox::HasSyslog(r.syslog, LOG_ERR, "fail to upgrade BIOS")) << r;
    } else {
      EXPECT_FALSE(sandbox::HasSyslog(r.syslog, LOG_ERR, "fail to upgrade BIOS")) << r;
    }

    // The module is removed on every path, whatever happened before.
    EXPECT_EQ(sandbox::ReadFile(kRmmodArgs).value_or("<none>"), "phy_alloc\n") << r;
    if (c.insmod) {
      EXPECT_EQ(sandbox::ReadFile(kInsmodArgs).value_or("<none>"), std::string(kModulePath) + "\n");
    } else {
      EXPECT_FALSE(sandbox::Exists(kInsmodArgs)) << "module loaded";
    }
    if (c.flashed) {
      EXPECT_EQ(sandbox::ReadFile(kFlashArgs).value_or("<none>"), "bios.ROM -BIOS -ALL -N\n");
      EXPECT_EQ(sandbox::ReadFile(kFlashCwd).value_or("<none>"), std::string(kPackageDir) + "\n");
      // The node exists and the module is loaded while the tool runs; it is
      // removed only afterwards.
      EXPECT_EQ(sandbox::ReadFile(kFlashState).value_or("<none>"),
                c.setup.devMemExists ? "loaded\n" : "mem\nloaded\n");
    } else {
      EXPECT_FALSE(sandbox::Exists(kFlashArgs)) << "flash tool ran";
    }
    if (c.setup.devMemExists) {
      // An existing node is left as it is.
      struct stat st;
      ASSERT_EQ(lstat("/dev/mem", &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    } else if (c.insmod) {
      struct stat st;
      ASSERT_EQ(lstat("/dev/mem", &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode));
      EXPECT_EQ(st.st_rdev, makedev(1, 1));
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    } else {
      EXPECT_FALSE(sandbox::Exists("/dev/mem")) << "created before the presence tests";
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeBios,
    testing::Values(
        BiosCase{"NoImage",
                 {.image = false},
                 0,
                 false,
                 false,
                 "No image provided, skip BIOS updating. System updating sequence continue...\n"},
        BiosCase{"ToolExits0", {}, 0, true, true, ""},
        BiosCase{"ToolExits4", {.toolEnding = "exit 4"}, 0, true, true, ""},
        BiosCase{"ToolExits1",
                 {.toolEnding = "exit 1"},
                 21,
                 true,
                 true,
                 "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 1"},
        BiosCase{"ToolExits5",
                 {.toolEnding = "exit 5"},
                 21,
                 true,
                 true,
                 "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 5"},
        // A tool killed half-way: the shell reports 128 + the signal.
        BiosCase{"ToolKilled",
                 {.toolEnding = "kill -9 $$"},
                 21,
                 true,
                 true,
                 "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 137"},
        // The shell that ran the tool ended by a signal (as when a shell that
        // execs the tool sees it killed): its wait status carries exit byte
        // 0, yet nothing says the BIOS was flashed. It is reported as the
        // shell reports a killed tool.
        BiosCase{"ShellKilled",
                 {.toolEnding = "kill -9 $PPID"},
                 21,
                 true,
                 true,
                 "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 137"},
        BiosCase{"NoPlatformIni",
                 {.config = false},
                 21,
                 false,
                 false,
                 "Bios upgrade needed file not exist, skip BIOS updating"},
        BiosCase{"NoTool",
                 {.tool = false},
                 21,
                 false,
                 false,
                 "Bios upgrade needed file not exist, skip BIOS updating"},
        BiosCase{"NoModule",
                 {.module = false},
                 21,
                 false,
                 false,
                 "Bios upgrade needed file not exist, skip BIOS updating"},
        BiosCase{"ModuleLoadFails", {.insmodStatus = 1}, 21, true, false, "insert module failed!"},
        BiosCase{"NoModel", {.model = false}, 21, false, false, "Failed to get model"},
        BiosCase{"DevMemExists", {.devMemExists = true}, 0, true, true, ""}),
    [](const testing::TestParamInfo<BiosCase> &info) { return std::string(info.param.name); });

TEST(ModeBiosDirectory, MissingDirectory) {
  sandbox::Run(BiosAppliance({}), [] {
    sandbox::RunResult r = sandbox::RunUpdater({"-b", "/volume1/missing"});
    EXPECT_EQ(r.exit_status, 3) << r;
    EXPECT_TRUE(sandbox::HasSyslog(r.syslog, LOG_ERR,
                                   "fail to chdir, errno = 2, No such file or directory"))
        << r;
    // The BIOS step did not run at all.
    EXPECT_FALSE(sandbox::Exists(kRmmodArgs));
    EXPECT_FALSE(sandbox::Exists(kInsmodArgs));
  });
}

// In process: a failed tool leaves 0x2A00 with this source's name in the
// last-error record.
TEST(UpdateBios, ToolFailureRecordsTheError) {
  sandbox::Run(BiosAppliance({.toolEnding = "exit 3"}), [] {
    ASSERT_EQ(chdir(kPackageDir), 0);
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(UPDTUpdateBios(), -1);
    EXPECT_EQ(QUELBErrGet(), 0x2A00);
    EXPECT_STREQ(QUELBErrFileText(), "updater.c");
    EXPECT_GT(QUELBErrGetLine(), 0);
    EXPECT_EQ(UPDTUpdateBiosAlias(), -1);
  });
}

TEST(UpdateBios, ShellKilledIsAFailure) {
  sandbox::Run(BiosAppliance({.toolEnding = "kill -TERM $PPID"}), [] {
    ASSERT_EQ(chdir(kPackageDir), 0);
    EXPECT_EQ(UPDTUpdateBios(), -1);
    EXPECT_EQ(QUELBErrGet(), 0x2A00);
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::Syslog(), LOG_ERR,
                                   "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 143"));
    EXPECT_EQ(sandbox::ReadFile(kRmmodArgs).value_or("<none>"), "phy_alloc\n");
  });
}

// When the tool's status cannot be waited for (SIGCHLD ignored, so the kernel
// reaps it), nothing says the BIOS was flashed: a failure.
TEST(UpdateBios, UnwaitableToolIsAFailure) {
  sandbox::Run(BiosAppliance({}), [] {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGCHLD, SIG_IGN);
      if (chdir(kPackageDir) != 0) _exit(2);
      _exit(UPDTUpdateBios() == -1 && QUELBErrGet() == 0x2A00 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::Syslog(), LOG_ERR,
                                   "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 255"));
    EXPECT_EQ(sandbox::ReadFile(kRmmodArgs).value_or("<none>"), "phy_alloc\n");
  });
}

// "/dev/mem" cannot be created (here a read-only /dev): the step fails with
// the error number before the module is loaded, and the module is still
// removed.
TEST(UpdateBios, DevMemNotCreatable) {
  sandbox::Run(BiosAppliance({}), [] {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A mount namespace of its own, so only this child sees /dev read-only.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(nullptr, "/dev", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
          chdir(kPackageDir) != 0) {
        _exit(2);
      }
      _exit(UPDTUpdateBios() == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::Syslog(), LOG_ERR, "fail to mknod /dev/mem, errno=30"));
    EXPECT_FALSE(sandbox::Exists(kInsmodArgs)) << "module loaded";
    EXPECT_FALSE(sandbox::Exists(kFlashArgs)) << "flash tool ran";
    EXPECT_EQ(sandbox::ReadFile(kRmmodArgs).value_or("<none>"), "phy_alloc\n");
  });
}

}  // namespace
