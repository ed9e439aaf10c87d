// The cluster compatibility step: the enabled test and its privileged read,
// the compatibility verdict with the override record and the force marker,
// the choice and statuses of the prepare program (called directly and
// through "updater -k pre"), and the rollback (directly and through
// "updater -k post").
#include "updater/ccc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/lock.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/proc_probe.h"
#include "tests/support/seccomp_fault.h"
#include "tests/updater/ccc_appliance.h"

namespace {

using ccc::Calls;
using ccc::Lines;
using ccc::LinesLike;
using testing::PrintToString;

constexpr const char kVersion[] = "/etc.defaults/VERSION";
const std::string kTool = ccc::kTool;
const std::string kFlagRemove = kTool + " --bootup-init-flag-remove";
const std::string kRollback = kTool + " --wym-upgrade-prepare-rollback";

// Replaces path with content, or removes it (nullptr).
void Put(const char *path, const char *content, mode_t mode = 0644) {
  unlink(path);
  if (content) {
    ASSERT_TRUE(sandbox::WriteFile(path, content, mode)) << path;
  }
}

// Every cluster program run so far started from "/" with PATH alone, in a
// session of its own, as root, at priority 0, with its standard descriptors
// on /dev/null.
void ExpectProgramsStartedPlainly() {
  std::istringstream context(sandbox::ReadFile(ccc::kContext).value_or(""));
  size_t programs = 0;
  for (std::string line; std::getline(context, line); ++programs) {
    EXPECT_TRUE(pattern::Like(line,
                              "* cwd=/ uid=0/0 gid=0/0 sid=1 nice=0 fd0=/dev/null fd1=/dev/null "
                              "fd2=/dev/null fds=* env=PATH=*"))
        << line;
    EXPECT_EQ(line.find(','), std::string::npos) << line;
  }
  EXPECT_EQ(programs, Calls().size());
}

// ---------------------------------------------------------------------------
// Compatibility verdict and the branch the preparation takes
// ---------------------------------------------------------------------------

enum class Branch { kCompatible, kIncompatible, kUndecided };

struct CompatibilityCase {
  const char *label;
  const char *version;   // "/etc.defaults/VERSION", nullptr: no file
  const char *override;  // the override record, nullptr: no file
  bool force;            // the force marker exists
  int verdict;           // CCCCheckCompatible
  Branch branch;         // what CCCUpgradePrepare does
  const char *used;      // the override line's values ("20000:0"), nullptr: not used
};

TEST(Compatibility, VerdictAndBranch) {
  const CompatibilityCase cases[] = {
      // The built-in record: 15126, critical small fix 0.
      {"below", "buildnumber=\"15125\"\nsmallfixnumber=\"9\"\n", nullptr, false, 2,
       Branch::kIncompatible, nullptr},
      {"equal", "buildnumber=\"15126\"\nsmallfixnumber=\"0\"\n", nullptr, false, 0,
       Branch::kCompatible, nullptr},
      {"equal with small fix", "buildnumber=\"15126\"\nsmallfixnumber=\"4\"\n", nullptr, false, 0,
       Branch::kCompatible, nullptr},
      {"above", "buildnumber=\"15127\"\nsmallfixnumber=\"0\"\n", nullptr, false, 0,
       Branch::kCompatible, nullptr},
      {"much below", "buildnumber=\"7321\"\n", nullptr, false, 2, Branch::kIncompatible, nullptr},
      {"small fix missing", "buildnumber=\"15126\"\n", nullptr, false, 0, Branch::kCompatible,
       nullptr},
      {"small fix empty", "buildnumber=\"15126\"\nsmallfixnumber=\"\"\n", nullptr, false, 0,
       Branch::kCompatible, nullptr},
      {"small fix not a number", "buildnumber=\"15126\"\nsmallfixnumber=\"x\"\n", nullptr, false, 0,
       Branch::kCompatible, nullptr},
      {"small fix above the range", "buildnumber=\"15126\"\nsmallfixnumber=\"4294967295\"\n",
       nullptr, false, 0, Branch::kCompatible, nullptr},
      // No installed build: nothing can be decided (build 0 would be taken
      // as incompatible).
      {"build missing", "smallfixnumber=\"0\"\n", nullptr, false, 1, Branch::kUndecided, nullptr},
      {"build empty", "buildnumber=\"\"\n", nullptr, false, 1, Branch::kUndecided, nullptr},
      {"build not a number", "buildnumber=\"abc\"\n", nullptr, false, 1, Branch::kUndecided,
       nullptr},
      {"build with a tail", "buildnumber=\"15200x\"\n", nullptr, false, 1, Branch::kUndecided,
       nullptr},
      {"no version file", nullptr, nullptr, false, 1, Branch::kUndecided, nullptr},
      // Override record.
      {"override below critical", "buildnumber=\"15126\"\nsmallfixnumber=\"2\"\n",
       "vernum_compatible=\"15126\"\ncritnum_compatible=\"3\"\n", false, 2, Branch::kIncompatible,
       "15126:3"},
      {"override at critical", "buildnumber=\"15126\"\nsmallfixnumber=\"3\"\n",
       "vernum_compatible=\"15126\"\ncritnum_compatible=\"3\"\n", false, 0, Branch::kCompatible,
       "15126:3"},
      {"override raises the build", "buildnumber=\"16000\"\n",
       "vernum_compatible=\"20000\"\ncritnum_compatible=\"0\"\n", false, 2, Branch::kIncompatible,
       "20000:0"},
      {"override lowers the build", "buildnumber=\"9000\"\n",
       "critnum_compatible=\"0\"\nvernum_compatible=\"8000\"\n", false, 0, Branch::kCompatible,
       "8000:0"},
      {"override build only", "buildnumber=\"16000\"\n", "vernum_compatible=\"20000\"\n", false, 0,
       Branch::kCompatible, nullptr},
      {"override critical only", "buildnumber=\"15126\"\nsmallfixnumber=\"1\"\n",
       "critnum_compatible=\"5\"\n", false, 0, Branch::kCompatible, nullptr},
      {"override build empty", "buildnumber=\"16000\"\n",
       "vernum_compatible=\"\"\ncritnum_compatible=\"0\"\n", false, 0, Branch::kCompatible,
       nullptr},
      {"override critical empty", "buildnumber=\"15126\"\nsmallfixnumber=\"1\"\n",
       "vernum_compatible=\"15126\"\ncritnum_compatible=\"\"\n", false, 0, Branch::kCompatible,
       nullptr},
      // A value that is not a number leaves the built-in record whole
      // (taken as 0 it would turn the verdict round).
      {"override build not a number", "buildnumber=\"14000\"\n",
       "vernum_compatible=\"abc\"\ncritnum_compatible=\"0\"\n", false, 2, Branch::kIncompatible,
       nullptr},
      {"override critical not a number", "buildnumber=\"16000\"\n",
       "vernum_compatible=\"20000\"\ncritnum_compatible=\"x\"\n", false, 0, Branch::kCompatible,
       nullptr},
      {"override with a version file missing", nullptr,
       "vernum_compatible=\"1\"\ncritnum_compatible=\"0\"\n", false, 1, Branch::kUndecided,
       nullptr},
      // Force marker.
      {"force while compatible", "buildnumber=\"16000\"\n", nullptr, true, 0,
       Branch::kIncompatible, nullptr},
      {"force while incompatible", "buildnumber=\"15000\"\n", nullptr, true, 2,
       Branch::kIncompatible, nullptr},
      {"force without a version file", nullptr, nullptr, true, 1, Branch::kIncompatible, nullptr},
      {"force without a build", "smallfixnumber=\"1\"\n", nullptr, true, 1, Branch::kIncompatible,
       nullptr},
  };

  sandbox::Appliance a;
  a.AddStandin(ccc::kSystemPrepare, "ccc_tool")
      .AddStandin(ccc::kTool, "ccc_tool")
      .AddStandin(ccc::kGuest, "ccc_tool");
  sandbox::Run(a, [&cases] {
    for (const CompatibilityCase &c : cases) {
      SCOPED_TRACE(c.label);
      Put(kVersion, c.version);
      Put(ccc::kOverride, c.override);
      Put(ccc::kForceMarker, c.force ? "" : nullptr);
      ccc::ResetStandins();

      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(CCCCheckCompatible(), c.verdict);
      const int result = CCCUpgradePrepare();
      const std::vector<std::string> lines = Lines(sandbox::SyslogSince(mark), "ccc.c");

      switch (c.branch) {
        case Branch::kCompatible:
          EXPECT_EQ(result, 0);
          EXPECT_EQ(Calls(),
                    (std::vector<std::string>{std::string(ccc::kGuest) + " -S", kFlagRemove}));
          break;
        case Branch::kIncompatible:
          EXPECT_EQ(result, 0);
          EXPECT_EQ(Calls(), (std::vector<std::string>{ccc::kSystemPrepare, kFlagRemove}));
          break;
        case Branch::kUndecided:
          EXPECT_EQ(result, -1);
          EXPECT_EQ(Calls(), std::vector<std::string>{});
          EXPECT_EQ(lines.back(), "Failed to check compatible version") << PrintToString(lines);
          break;
      }
      // The record is read once for the verdict and once by the preparation.
      int used = 0;
      for (const std::string &line : lines) used += line.find("use compatibility") == 0 ? 1 : 0;
      if (c.used) {
        EXPECT_EQ(used, 2) << PrintToString(lines);
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             std::string("use compatibility.record.overwrite.qc ") + c.used),
                  2)
            << PrintToString(lines);
      } else {
        EXPECT_EQ(used, 0) << PrintToString(lines);
      }
      // The preparation reads, never removes, the marker and the record.
      EXPECT_EQ(sandbox::Exists(ccc::kForceMarker), c.force);
      EXPECT_EQ(sandbox::Exists(ccc::kOverride), c.override != nullptr);
    }
  });
}

// The record and the marker lie in the world-writable /tmp: only a regular
// file that root owns counts, tested on the name itself.
TEST(Compatibility, PlantedMarkerOrOverrideIsIgnored) {
  struct Case {
    const char *label;
    const char *path;  // kForceMarker or kOverride
    enum { kRootFile, kUserFile, kSymlink, kHardLink, kDirectory } kind;
    Branch branch;
  } cases[] = {
      {"force marker of root", ccc::kForceMarker, Case::kRootFile, Branch::kIncompatible},
      {"force marker of a user", ccc::kForceMarker, Case::kUserFile, Branch::kCompatible},
      {"force marker linked to a file of root", ccc::kForceMarker, Case::kSymlink,
       Branch::kCompatible},
      // Anyone may give a file of root a second name in /tmp (where hard
      // links are not protected): it is root's, regular, and no symbolic
      // link, but root never put it there.
      {"force marker a second name of a file of root", ccc::kForceMarker, Case::kHardLink,
       Branch::kCompatible},
      {"force marker a directory", ccc::kForceMarker, Case::kDirectory, Branch::kCompatible},
      {"override of root", ccc::kOverride, Case::kRootFile, Branch::kIncompatible},
      {"override of a user", ccc::kOverride, Case::kUserFile, Branch::kCompatible},
      {"override linked to a file of root", ccc::kOverride, Case::kSymlink, Branch::kCompatible},
      {"override a second name of a file of root", ccc::kOverride, Case::kHardLink,
       Branch::kCompatible},
  };
  sandbox::Appliance a;
  a.SetVersion("buildnumber", "16000")
      .AddStandin(ccc::kSystemPrepare, "ccc_tool")
      .AddStandin(ccc::kTool, "ccc_tool")
      .AddStandin(ccc::kGuest, "ccc_tool");
  sandbox::Run(a, [&cases] {
    // An override that makes build 16000 incompatible.
    const char *record = "vernum_compatible=\"20000\"\ncritnum_compatible=\"0\"\n";
    const char *target = "/run/root-owned-file";
    // A file of root on the file system of /tmp, for a hard link.
    const char *linkTarget = "/tmp/root-dir/root-owned-file";
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      const std::string content = c.path == ccc::kOverride ? record : "";
      unlink(ccc::kForceMarker);
      unlink(ccc::kOverride);
      rmdir(ccc::kForceMarker);
      switch (c.kind) {
        case Case::kRootFile:
          ASSERT_TRUE(sandbox::WriteFile(c.path, content));
          break;
        case Case::kUserFile:
          ASSERT_TRUE(sandbox::WriteFile(c.path, content));
          ASSERT_EQ(chown(c.path, 1000, 1000), 0) << strerror(errno);
          break;
        case Case::kSymlink:
          ASSERT_TRUE(sandbox::WriteFile(target, content));
          ASSERT_EQ(symlink(target, c.path), 0) << strerror(errno);
          break;
        case Case::kHardLink:
          ASSERT_TRUE(sandbox::WriteFile(linkTarget, content));
          ASSERT_EQ(link(linkTarget, c.path), 0) << strerror(errno);
          break;
        case Case::kDirectory:
          ASSERT_EQ(mkdir(c.path, 0755), 0) << strerror(errno);
          break;
      }
      ccc::ResetStandins();
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(CCCUpgradePrepare(), 0);
      const std::vector<std::string> lines = Lines(sandbox::SyslogSince(mark), "ccc.c");
      const std::string ignored =
          std::string("Ignore ") + c.path + ": not a regular file owned by root";
      if (c.branch == Branch::kIncompatible) {
        EXPECT_EQ(Calls(), (std::vector<std::string>{ccc::kSystemPrepare, kFlagRemove}));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), ignored), 0) << PrintToString(lines);
      } else {
        EXPECT_EQ(Calls(), (std::vector<std::string>{std::string(ccc::kGuest) + " -S",
                                                     kFlagRemove}));
        EXPECT_GE(std::count(lines.begin(), lines.end(), ignored), 1) << PrintToString(lines);
      }
    }
  });
}

// ---------------------------------------------------------------------------
// The preparation: which program, its status, the mapped code; directly and
// through "updater -k pre"
// ---------------------------------------------------------------------------

enum : unsigned {
  kHasSystem = 1,
  kHasPackage = 2,
  kHasTool = 4,
  kHasGuest = 8,
  kSystemIsDir = 16,      // a directory at the system prepare program's path
  kSystemNotExec = 32,    // the system prepare program has mode 0644
  kAlreadyUpgrading = 64  // the cluster's incompatible-upgrade marker
};

struct PrepareCase {
  const char *label;
  unsigned setup;
  const char *version;  // "buildnumber" of the installed system, nullptr: no file
  const char *program;  // the stand-in name whose ending is chosen
  int status;           // its exit status
  int signal;           // or the signal that kills it (0: none)
  std::vector<std::string> calls;  // the cluster programs run, in order
  int result;                      // CCCUpgradePrepare
  int code;                        // UPDTCccPrepareErrCode and the exit status of -k pre
  std::vector<std::string> lines;  // patterns of the "ccc.c" lines of one preparation
};

void PrintTo(const PrepareCase &c, std::ostream *os) { *os << c.label; }

sandbox::Appliance PrepareAppliance(const PrepareCase &c) {
  sandbox::Appliance a;
  ccc::EnableCluster(a);
  if (c.version) a.SetVersion("buildnumber", c.version);
  if (c.setup & kHasSystem) a.AddStandin(ccc::kSystemPrepare, "ccc_tool");
  if (c.setup & kSystemIsDir) a.AddDir(ccc::kSystemPrepare);
  if (c.setup & kSystemNotExec)
    a.AddCopy(ccc::kSystemPrepare, std::string(STANDINS_DIR) + "/ccc_tool", 0644);
  if (c.setup & kHasPackage) a.AddStandin(ccc::kPackagePrepare, "ccc_tool");
  if (c.setup & kHasTool) a.AddStandin(ccc::kTool, "ccc_tool");
  if (c.setup & kHasGuest) a.AddStandin(ccc::kGuest, "ccc_tool");
  if (c.setup & kAlreadyUpgrading) a.AddFile(ccc::kIncompatibleMarker, "");
  return a;
}

void ChooseEnding(const PrepareCase &c) {
  if (c.signal != 0) {
    ASSERT_TRUE(ccc::ChooseSignal(c.program, c.signal));
  } else {
    ASSERT_TRUE(ccc::ChooseStatus(c.program, c.status));
  }
}

class Prepare : public testing::TestWithParam<PrepareCase> {};

TEST_P(Prepare, DirectlyAndThroughKPre) {
  const PrepareCase &c = GetParam();
  sandbox::Run(PrepareAppliance(c), [&c] {
    ChooseEnding(c);
    size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(CCCUpgradePrepare(), c.result);
    EXPECT_EQ(Calls(), c.calls);
    std::vector<std::string> lines = Lines(sandbox::SyslogSince(mark), "ccc.c");
    EXPECT_TRUE(LinesLike(lines, c.lines)) << PrintToString(lines);
    // Run as root: the privileged read changes no id and says nothing.
    EXPECT_EQ(Lines(sandbox::SyslogSince(mark), "ccc.c", LOG_AUTH | LOG_INFO),
              std::vector<std::string>{});
    ExpectProgramsStartedPlainly();

    ccc::ResetStandins();
    ChooseEnding(c);
    EXPECT_EQ(UPDTCccPrepareErrCode(), c.code);
    EXPECT_EQ(Calls(), c.calls);

    ccc::ResetStandins();
    ChooseEnding(c);
    sandbox::RunResult r = sandbox::RunUpdater({"-k", "pre"});
    EXPECT_EQ(r.exit_status, c.code) << r;
    EXPECT_EQ(Calls(), c.calls);
    lines = Lines(r.syslog, "ccc.c");
    EXPECT_TRUE(LinesLike(lines, c.lines)) << PrintToString(lines);
    // The hard pre-update hook fails with the code: its entry line carries
    // the entry's version (0), the runner's line the code.
    std::vector<std::string> hookLines;
    if (!c.version) hookLines.push_back("Failed to get buildnum from /etc.defaults/VERSION");
    if (c.code != 0) {
      hookLines.push_back("failed to execute action: 0");
      hookLines.push_back("upgrade flow is interruptted by hard type pre-hook, err=" +
                          std::to_string(c.code));
    }
    EXPECT_EQ(Lines(r.syslog, "updater_hook.c"), hookLines) << r;
    EXPECT_FALSE(r.progress.has_value()) << r;
  });
}

const std::string kSystemPrepareCall = ccc::kSystemPrepare;
const std::vector<std::string> kIncompatibleStart = {"CCC host upgrade preparing...",
                                                     "New version WYM is INCOMPATIBLE"};
constexpr unsigned kAll = kHasSystem | kHasPackage | kHasTool | kHasGuest;

std::vector<std::string> IncompatibleLines(std::vector<std::string> tail) {
  std::vector<std::string> lines = kIncompatibleStart;
  lines.insert(lines.end(), tail.begin(), tail.end());
  return lines;
}

// The system's prepare program ending with `status`: the status is the
// result, and only success goes on to the flag removal.
PrepareCase StatusCase(const char *label, int status, int code) {
  std::vector<std::string> calls = {kSystemPrepareCall};
  if (status == 0) calls.push_back(kFlagRemove);
  return {label,
          kAll,
          "15000",
          "varkcccupgradeprepare",
          status,
          0,
          calls,
          status,
          code,
          IncompatibleLines({status == 0 ? std::string("CCC upgrade prepare success")
                                         : "CCC upgrade prepare result[" +
                                               std::to_string(status) + "]"})};
}

// Installed build 15126: the guests are shut down, whatever their tool
// answers, and the preparation succeeds.
PrepareCase CompatibleCase(const char *label, unsigned setup, const char *program, int status,
                           int signal, std::vector<std::string> calls,
                           std::vector<std::string> tail) {
  std::vector<std::string> lines = {"CCC host upgrade preparing...",
                                    "New version WYM is compatible with current cluster",
                                    "Start to shutdown guests before upgrading"};
  lines.insert(lines.end(), tail.begin(), tail.end());
  return {label, setup, "15126", program, status, signal, std::move(calls), 0, 0, lines};
}

const std::string kNoGuestTool =
    "Failed to exec /var/packages/Virtualization/target/bin/varkcccguest, file not exist";

INSTANTIATE_TEST_SUITE_P(
    Cases, Prepare,
    testing::Values(
        // Which program prepares: the first present, in the table's order.
        StatusCase("SystemProgramExits0", 0, 0), StatusCase("SystemProgramExits1", 1, 0),
        StatusCase("SystemProgramExits2", 2, 56), StatusCase("SystemProgramExits3", 3, 58),
        StatusCase("SystemProgramExits4", 4, 57), StatusCase("SystemProgramExits5", 5, 57),
        StatusCase("SystemProgramExits255", 255, 57),
        PrepareCase{"SystemProgramKilled",
                    kAll,
                    "15000",
                    "varkcccupgradeprepare",
                    0,
                    SIGKILL,
                    {kSystemPrepareCall},
                    4,
                    57,
                    IncompatibleLines({"CCC upgrade prepare failed"})},
        // A program that cannot be executed ends with 255; the next one is
        // not tried.
        PrepareCase{"SystemProgramNotExecutable",
                    kSystemNotExec | kHasPackage | kHasTool | kHasGuest,
                    "15000",
                    "varkcccupgradeprepare",
                    0,
                    0,
                    {},
                    255,
                    57,
                    IncompatibleLines({"CCC upgrade prepare result[255]"})},
        PrepareCase{"PackageProgram",
                    kHasPackage | kHasTool,
                    "15000",
                    "varkcccupgradeprepare",
                    0,
                    0,
                    {ccc::kPackagePrepare, kFlagRemove},
                    0,
                    0,
                    IncompatibleLines({"CCC upgrade prepare success"})},
        PrepareCase{"PackageProgramUnderADirectory",
                    kSystemIsDir | kHasPackage | kHasTool,
                    "15000",
                    "varkcccupgradeprepare",
                    2,
                    0,
                    {ccc::kPackagePrepare},
                    2,
                    56,
                    IncompatibleLines({"CCC upgrade prepare result[2]"})},
        PrepareCase{"PackageProgramExits3",
                    kHasPackage,
                    "15000",
                    "varkcccupgradeprepare",
                    3,
                    0,
                    {ccc::kPackagePrepare},
                    3,
                    58,
                    IncompatibleLines({"CCC upgrade prepare result[3]"})},
        PrepareCase{"ClusterTool",
                    kHasTool | kHasGuest,
                    "15000",
                    "varkccctool",
                    0,
                    0,
                    {kTool + " --wym-upgrade-prepare", kFlagRemove},
                    0,
                    0,
                    IncompatibleLines({"CCC upgrade prepare success"})},
        PrepareCase{"ClusterToolExits1",
                    kHasTool,
                    "15000",
                    "varkccctool",
                    1,
                    0,
                    {kTool + " --wym-upgrade-prepare"},
                    1,
                    0,
                    IncompatibleLines({"CCC upgrade prepare result[1]"})},
        PrepareCase{"ClusterToolKilled",
                    kHasTool,
                    "15000",
                    "varkccctool",
                    0,
                    SIGTERM,
                    {kTool + " --wym-upgrade-prepare"},
                    4,
                    57,
                    IncompatibleLines({"CCC upgrade prepare failed"})},
        PrepareCase{"NoProgram",
                    kHasGuest,
                    "15000",
                    "varkcccguest",
                    0,
                    0,
                    {},
                    4,
                    57,
                    IncompatibleLines({"Failed to find upgrade prepare binary",
                                       "CCC upgrade prepare failed"})},
        // Compatible: neither the guest tool's status nor its absence stops
        // the update.
        CompatibleCase("Compatible", kAll, "varkcccguest", 0, 0,
                       {std::string(ccc::kGuest) + " -S", kFlagRemove}, {}),
        CompatibleCase("CompatibleGuestToolFails", kAll, "varkcccguest", 7, 0,
                       {std::string(ccc::kGuest) + " -S", kFlagRemove}, {}),
        CompatibleCase("CompatibleGuestToolKilled", kAll, "varkcccguest", 0, SIGKILL,
                       {std::string(ccc::kGuest) + " -S", kFlagRemove},
                       {"Failed to shutdown guests before upgrading"}),
        CompatibleCase("CompatibleWithoutGuestTool", kHasSystem | kHasTool, "varkccctool", 9, 0,
                       {kFlagRemove}, {kNoGuestTool}),
        CompatibleCase("CompatibleWithoutAnyTool", 0, "varkcccguest", 0, 0, {}, {kNoGuestTool}),
        // Already in an incompatible upgrade: nothing is decided or run.
        PrepareCase{"AlreadyUpgrading",
                    kAll | kAlreadyUpgrading,
                    nullptr,
                    "varkcccupgradeprepare",
                    0,
                    0,
                    {},
                    1,
                    0,
                    {"CCC host upgrade preparing...",
                     "Cluster is already under incompatible upgrading..."}},
        // No installed build: undecided, -1, code 57.
        PrepareCase{"Undecided",
                    kAll,
                    nullptr,
                    "varkcccupgradeprepare",
                    0,
                    0,
                    {},
                    -1,
                    57,
                    {"CCC host upgrade preparing...",
                     "Get buildnumber fail[0x0900 file_get_key_value.c:%]",
                     "Failed to check compatible version"}}),
    [](const testing::TestParamInfo<PrepareCase> &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// The cluster function switch and its privileged read
// ---------------------------------------------------------------------------

TEST(Enabled, RunccIsYesInAnyCase) {
  struct Case {
    const char *label;
    const char *content;  // nullptr: no file
    int enabled;
  } cases[] = {
      {"yes", "runccc=\"yes\"\n", 1},
      {"YES", "runccc=\"YES\"\n", 1},
      {"Yes unquoted", "other=1\nruncc=no\nrunccc=Yes\n", 1},
      {"no", "runccc=\"no\"\n", 0},
      {"yes and more", "runccc=\"yess\"\n", 0},
      {"empty", "runccc=\"\"\n", 0},
      {"key missing", "runha=\"yes\"\n", 0},
      {"no file", nullptr, 0},
  };
  sandbox::Appliance a;
  sandbox::Run(a, [&cases] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      Put(ccc::kCccInfo, c.content);
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(CCCIsEnabled(), c.enabled);
      // Nothing is logged by the step, not even the privilege switch: the
      // process already runs as root.
      for (const sandbox::SyslogRecord &r : sandbox::SyslogSince(mark))
        EXPECT_NE(r.text.rfind("ccc.c:", 0), 0u) << r.text;
    }
  });
}

// The flag and the incompatible-upgrade marker are read with the effective
// ids raised to root, the group first, and put back afterwards. A directory
// and a file only root may read show which ids the process had while it
// read: with the caller's effective ids the access fails.
TEST(Enabled, ReadsWithRaisedPrivileges) {
  struct Case {
    const char *label;
    int egid;  // effective ids before the call; the real and saved ids stay 0
    int euid;
    std::vector<std::string> warnings;  // the LOG_AUTH|LOG_INFO lines of one read
  } cases[] = {
      {"user and group",
       1000,
       1000,
       {"WARNING: setresgid(-1, 0, -1)", "WARNING: setresuid(-1, 0, -1)",
        "WARNING: setresuid(-1, 0, -1)"}},
      {"user only", 0, 1000, {"WARNING: setresuid(-1, 0, -1)", "WARNING: setresuid(-1, 0, -1)"}},
      {"group only", 1000, 0, {"WARNING: setresgid(-1, 0, -1)"}},
  };
  sandbox::Appliance a;
  a.AddDir("/usr/vark/etc/ccc", 0700)
      .AddFile(ccc::kCccInfo, "runccc=\"yes\"\n", 0600)
      .AddFile(ccc::kIncompatibleMarker, "", 0600);
  sandbox::Run(a, [&cases] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      const size_t mark = sandbox::SyslogMark();
      probe::InChild([&c](std::string &fail) {
        if (setresgid(-1, c.egid, -1) != 0 || setresuid(-1, c.euid, -1) != 0) {
          fail = std::string("cannot take the ids: ") + strerror(errno);
          return;
        }
        if (c.euid != 0 && open(ccc::kCccInfo, O_RDONLY | O_CLOEXEC) >= 0)
          fail += "the caller's ids can read the flag; ";
        if (CCCIsEnabled() != 1) fail += "CCCIsEnabled is not 1; ";
        if (CCCIsIncompatibleUpgrading() != 1) fail += "CCCIsIncompatibleUpgrading is not 1; ";
        uid_t ru, eu, su;
        gid_t rg, eg, sg;
        getresuid(&ru, &eu, &su);
        getresgid(&rg, &eg, &sg);
        if (ru != 0 || eu != static_cast<uid_t>(c.euid) || su != 0 || rg != 0 ||
            eg != static_cast<gid_t>(c.egid) || sg != 0)
          fail += "ids afterwards " + std::to_string(ru) + "/" + std::to_string(eu) + "/" +
                  std::to_string(su) + " " + std::to_string(rg) + "/" + std::to_string(eg) + "/" +
                  std::to_string(sg);
      });
      const std::vector<sandbox::SyslogRecord> records = sandbox::SyslogSince(mark);
      std::vector<std::string> expected = c.warnings;
      expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());  // two reads
      EXPECT_EQ(Lines(records, "ccc.c", LOG_AUTH | LOG_INFO), expected);
      EXPECT_EQ(Lines(records, "ccc.c", LOG_AUTH | LOG_ERR), std::vector<std::string>{});
    }
  });
}

// A process that cannot become root again logs the refused switch and still
// makes the access, with the ids it has.
TEST(Enabled, ReadsWithTheIdsInForceWhenTheSwitchIsRefused) {
  sandbox::Appliance a;
  a.AddFile(ccc::kCccInfo, "runccc=\"yes\"\n", 0644);
  sandbox::Run(a, [] {
    const size_t mark = sandbox::SyslogMark();
    probe::InChild([](std::string &fail) {
      if (setresgid(1000, 1000, 1000) != 0 || setresuid(1000, 1000, 1000) != 0) {
        fail = std::string("cannot take the ids: ") + strerror(errno);
        return;
      }
      if (CCCIsEnabled() != 1) fail += "CCCIsEnabled is not 1; ";
      if (geteuid() != 1000 || getegid() != 1000) fail += "ids changed; ";
    });
    const std::vector<sandbox::SyslogRecord> records = sandbox::SyslogSince(mark);
    EXPECT_EQ(Lines(records, "ccc.c", LOG_AUTH | LOG_ERR),
              (std::vector<std::string>{"ERROR: setresgid(-1, 0, -1) [Operation not permitted]",
                                        "ERROR: ENTERCriticalSection"}));
    EXPECT_EQ(Lines(records, "ccc.c", LOG_AUTH | LOG_INFO), std::vector<std::string>{});
  });
}

// ---------------------------------------------------------------------------
// Build number reader
// ---------------------------------------------------------------------------

TEST(BuildNumber, ReadsBuildAndSmallFix) {
  struct Case {
    const char *label;
    const char *version;  // nullptr: no file
    int result;
    int build;
    int smallFix;
    const char *line;  // pattern of the one "ccc.c" line, nullptr: none
  } cases[] = {
      {"both", "buildnumber=\"15126\"\nsmallfixnumber=\"3\"\n", 0, 15126, 3, nullptr},
      {"small fix missing", "buildnumber=\"15126\"\n", 0, 15126, 0, nullptr},
      {"small fix too long", "buildnumber=\"15126\"\nsmallfixnumber=\"1234567890123456\"\n", 0,
       15126, 0, "Get smallfixnumber fail[0x0100 file_get_key_value.c:%]"},
      // Beyond the range of an int: the nearest int, not what is left of the
      // number's low 32 bits (-1 here, which would be below any critical
      // small fix).
      {"small fix above the range", "buildnumber=\"15126\"\nsmallfixnumber=\"4294967295\"\n", 0,
       15126, INT_MAX, nullptr},
      {"small fix below the range", "buildnumber=\"15126\"\nsmallfixnumber=\"-4294967297\"\n", 0,
       15126, INT_MIN, nullptr},
      {"build missing", "smallfixnumber=\"3\"\n", -1, 0, 0,
       "Get buildnumber fail[0x2000 file_get_key_value.c:%]"},
      {"build not a number", "buildnumber=\"x15126\"\n", -1, 0, 0,
       "Get buildnumber fail, not a number [x15126]"},
      {"no file", nullptr, -1, 0, 0, "Get buildnumber fail[0x0900 file_get_key_value.c:%]"},
  };
  sandbox::Appliance a;
  sandbox::Run(a, [&cases] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      Put(kVersion, c.version);
      const size_t mark = sandbox::SyslogMark();
      int build = -7, smallFix = -7;
      EXPECT_EQ(CCCGetBuildNumber(&build, &smallFix), c.result);
      // Written only on success.
      EXPECT_EQ(build, c.result == 0 ? c.build : -7);
      EXPECT_EQ(smallFix, c.result == 0 ? c.smallFix : -7);
      const std::vector<std::string> lines = Lines(sandbox::SyslogSince(mark), "ccc.c");
      if (c.line) {
        EXPECT_TRUE(LinesLike(lines, {c.line})) << PrintToString(lines);
      } else {
        EXPECT_EQ(lines, std::vector<std::string>{});
      }
    }
    int value = 0;
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(CCCGetBuildNumber(nullptr, &value), -1);
    EXPECT_EQ(CCCGetBuildNumber(&value, nullptr), -1);
    EXPECT_EQ(CCCGetCompatibleRecord(nullptr, &value), -1);
    EXPECT_EQ(CCCGetCompatibleRecord(&value, nullptr), -1);
    EXPECT_EQ(Lines(sandbox::SyslogSince(mark), "ccc.c"),
              std::vector<std::string>(4, "error parameter"));
  });
}

// ---------------------------------------------------------------------------
// Rollback of the preparation: directly and through "updater -k post"
// ---------------------------------------------------------------------------

// Any exit status of the tool is a rollback that ran (result 0), its status
// kept in a line of its own; only a tool that is missing or killed fails it.
TEST(Rollback, ReportsHowTheToolEnded) {
  const std::string kResult0 = "CCC upgrade prepare rollback result[0]";
  const std::string kFailed = "CCC upgrade prepare rollback failed";
  auto exited = [](int status) {
    return "CCC upgrade prepare rollback tool exit status[" + std::to_string(status) + "]";
  };
  auto killed = [](int sig) {
    return "CCC upgrade prepare rollback tool killed by signal[" + std::to_string(sig) + "]";
  };
  struct Case {
    const char *label;
    bool enabled;  // the cluster function is on
    enum { kAbsent, kPresent, kNotExecutable } tool;
    int status;
    int signal;
    int result;                      // CCCUpgradePrepareRollback
    std::vector<std::string> lines;  // its "ccc.c" lines
  } cases[] = {
      {"exits 0", true, Case::kPresent, 0, 0, 0, {exited(0), kResult0}},
      {"exits 1", true, Case::kPresent, 1, 0, 0, {exited(1), kResult0}},
      {"exits 5", true, Case::kPresent, 5, 0, 0, {exited(5), kResult0}},
      {"exits 255", true, Case::kPresent, 255, 0, 0, {exited(255), kResult0}},
      {"killed", true, Case::kPresent, 0, SIGKILL, -1, {killed(9), kFailed}},
      {"terminated", true, Case::kPresent, 0, SIGTERM, -1, {killed(15), kFailed}},
      // A tool that cannot be executed ends with 255: it ran, as far as the
      // rollback can tell.
      {"not executable", true, Case::kNotExecutable, 0, 0, 0, {exited(255), kResult0}},
      {"absent",
       true,
       Case::kAbsent,
       0,
       0,
       -1,
       {"Failed to exec /var/packages/Virtualization/target/bin/varkccctool, file not exist"}},
      {"cluster off", false, Case::kPresent, 5, 0, 0, {exited(5), kResult0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Appliance a;
    a.SetVersion("buildnumber", "15000");
    if (c.enabled) ccc::EnableCluster(a);
    if (c.tool == Case::kPresent) a.AddStandin(ccc::kTool, "ccc_tool");
    if (c.tool == Case::kNotExecutable)
      a.AddCopy(ccc::kTool, std::string(STANDINS_DIR) + "/ccc_tool", 0644);
    sandbox::Run(a, [&c] {
      auto choose = [&c] {
        ccc::ResetStandins();
        if (c.signal) {
          ASSERT_TRUE(ccc::ChooseSignal("varkccctool", c.signal));
        } else {
          ASSERT_TRUE(ccc::ChooseStatus("varkccctool", c.status));
        }
      };
      const std::vector<std::string> calls = c.tool == Case::kPresent
                                                 ? std::vector<std::string>{kRollback}
                                                 : std::vector<std::string>{};
      choose();
      size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(CCCUpgradePrepareRollback(), c.result);
      EXPECT_EQ(Calls(), calls);
      EXPECT_EQ(Lines(sandbox::SyslogSince(mark), "ccc.c"), c.lines);
      ExpectProgramsStartedPlainly();

      // Mode -k post always exits 0; a failed rollback is logged by the
      // action, by the entry (with its version) and by the runner.
      choose();
      sandbox::RunResult r = sandbox::RunUpdater({"-k", "post"});
      EXPECT_EQ(r.exit_status, 0) << r;
      EXPECT_FALSE(r.progress.has_value()) << r;
      if (!c.enabled) {
        EXPECT_EQ(Calls(), std::vector<std::string>{});
        EXPECT_EQ(Lines(r.syslog, "ccc.c"), std::vector<std::string>{}) << r;
        EXPECT_EQ(Lines(r.syslog, "updater_hook.c"), std::vector<std::string>{}) << r;
        return;
      }
      EXPECT_EQ(Calls(), calls);
      EXPECT_EQ(Lines(r.syslog, "ccc.c"), c.lines) << r;
      if (c.result == 0) {
        EXPECT_EQ(Lines(r.syslog, "updater_hook_post_lib.c"), std::vector<std::string>{}) << r;
        EXPECT_EQ(Lines(r.syslog, "updater_hook.c"), std::vector<std::string>{}) << r;
      } else {
        EXPECT_EQ(Lines(r.syslog, "updater_hook_post_lib.c"),
                  std::vector<std::string>{"Failed to rollback upgrade prepare, ret: -1"})
            << r;
        EXPECT_EQ(Lines(r.syslog, "updater_hook.c"),
                  (std::vector<std::string>{"failed to execute action: 0",
                                            "post-hook of version 0 failed, err=255"}))
            << r;
      }
    });
  }
}

// A tool that could not be started, or whose end nobody saw, has not rolled
// anything back.
TEST(Rollback, FailedForkOrWaitIsAFailure) {
  struct Case {
    const char *label;
    std::vector<long> calls;  // refused system calls
    int err;
  } cases[] = {
      {"fork", {SYS_clone, SYS_clone3, SYS_fork, SYS_vfork}, EAGAIN},
      {"wait", {SYS_wait4, SYS_waitid}, ECHILD},
  };
  sandbox::Appliance a;
  a.AddStandin(ccc::kTool, "ccc_tool");
  sandbox::Run(a, [&cases] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      ccc::ResetStandins();
      const size_t mark = sandbox::SyslogMark();
      probe::InChild([&c](std::string &fail) {
        fail = fault::RefuseSyscalls(c.calls, c.err);
        if (!fail.empty()) return;
        const int r = CCCUpgradePrepareRollback();
        if (r != -1) fail = "result " + std::to_string(r);
      });
      EXPECT_EQ(Lines(sandbox::SyslogSince(mark), "ccc.c"),
                std::vector<std::string>{"CCC upgrade prepare rollback failed"});
    }
  });
}

// The rollback's tool starts at priority 0, with its standard descriptors on
// /dev/null and without the caller's lock files, whatever the caller has:
// here a raised nice value, a file on 0, 1 and 2, a lock file open in its
// table, and one more that is open in the child itself when it sets up (put
// there by a fork handler that runs after the lock table's own, which closes
// the caller's). Descriptors without close-on-exec that are no lock files
// are the tool's too.
FILE *gLateLockFile = nullptr;
LOCK_TABLE_ENTRY *gLockTable = nullptr;

void PutLockFileIntoTheChild() {
  if (!gLockTable || !gLateLockFile) return;
  fcntl(fileno(gLateLockFile), F_SETFD, 0);
  gLockTable[1].fp = gLateLockFile;
}

TEST(Rollback, ToolStartsAtPriority0OnDevNullWithoutLockFiles) {
  sandbox::Appliance a;
  a.AddStandin(ccc::kTool, "ccc_tool").AddDir("/run/varksdk/lock");
  sandbox::Run(a, [] {
    ccc::ResetStandins();
    probe::InChild([](std::string &fail) {
      CHILD_CHECK_EQ(fail, setpriority(PRIO_PROCESS, 0, 7), 0);
      const int stdio = open("/run/caller-stdio", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      CHILD_CHECK(fail, stdio > 2);
      for (int fd = 0; fd <= 2; ++fd) CHILD_CHECK_EQ(fail, dup2(stdio, fd), fd);
      const int kept = open("/run/kept", O_RDWR | O_CREAT, 0600);  // inherited
      CHILD_CHECK(fail, kept > 2);

      gLockTable = QUELBFileLockTableGet();
      CHILD_CHECK(fail, gLockTable != nullptr);
      if (!gLockTable) return;
      gLockTable[0].fp = fopen(gLockTable[0].path, "w");  // inheritable
      gLateLockFile = fopen(gLockTable[1].path, "we");
      CHILD_CHECK(fail, gLockTable[0].fp != nullptr && gLateLockFile != nullptr);
      if (!gLockTable[0].fp || !gLateLockFile) return;
      CHILD_CHECK_EQ(fail, pthread_atfork(nullptr, nullptr, PutLockFileIntoTheChild), 0);

      // What the tool should have beyond 0, 1 and 2: the caller's descriptors
      // without close-on-exec ("kept" among them, and whatever the caller was
      // given), but for the lock file.
      const int lockFd = fileno(gLockTable[0].fp);
      std::set<int> openFds;
      if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d))
          if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) openFds.insert(atoi(e->d_name));
        closedir(d);
      }
      std::string inherited;
      for (int fd : openFds) {
        const int flags = fcntl(fd, F_GETFD);
        if (fd <= 2 || flags == -1 || (flags & FD_CLOEXEC) || fd == lockFd) continue;
        inherited += (inherited.empty() ? "" : ":") + std::to_string(fd);
      }
      CHILD_CHECK(fail, inherited.find(std::to_string(kept)) != std::string::npos);

      CHILD_CHECK_EQ(fail, CCCUpgradePrepareRollback(), 0);
      const std::string context = sandbox::ReadFile(ccc::kContext).value_or("");
      for (const std::string &field :
           {std::string(" nice=0 "), std::string(" fd0=/dev/null fd1=/dev/null fd2=/dev/null "),
            " fds=" + inherited + " "}) {
        if (context.find(field) == std::string::npos)
          fail += "no \"" + field + "\" in " + context + "\n";
      }
    });
    EXPECT_EQ(Calls(), std::vector<std::string>{kRollback});
  });
}

}  // namespace
