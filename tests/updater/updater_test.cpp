// The updater executable end to end in the sandbox appliance: start-up,
// usage text, option errors, option order, the installer environment and
// the dispatch to the modes.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/pattern.h"
#include "updater/updater.h"

namespace {

using sandbox::RunResult;

const char kInvalidRecord[] = "A:-21:      ";  // 12 bytes
const char kNcqScript[] = "/usr/vark/etc/rc.d/J30DisableNCQ.sh";

// Syslog texts of the run that match pat (tests/sandbox/pattern.h) whole.
int CountSyslog(const RunResult &r, const std::string &pat) {
  int n = 0;
  for (const std::string &t : r.SyslogTexts()) n += pattern::Like(t, pat) ? 1 : 0;
  return n;
}

// A record "updater.c:<line> <text>" at LOG_ERR.
bool HasUpdaterLine(const RunResult &r, const std::string &text) {
  for (const sandbox::SyslogRecord &rec : r.syslog) {
    if (rec.priority != (LOG_USER | LOG_ERR)) continue;
    const std::string prefix = "updater.c:";
    if (rec.text.compare(0, prefix.size(), prefix) != 0) continue;
    size_t space = rec.text.find(' ');
    if (space == std::string::npos) continue;
    std::string line = rec.text.substr(prefix.size(), space - prefix.size());
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
    if (rec.text.compare(space + 1, std::string::npos, text) == 0) return true;
  }
  return false;
}

bool Mentions(const RunResult &r, const std::string &part) {
  for (const std::string &t : r.SyslogTexts())
    if (t.find(part) != std::string::npos) return true;
  return false;
}

// "/initrd" exists only outside the installer environment.
void SetInstaller(bool installer) {
  if (installer) {
    ASSERT_TRUE(remove("/initrd") == 0 || errno == ENOENT) << strerror(errno);
  } else if (!sandbox::Exists("/initrd")) {
    ASSERT_EQ(mkdir("/initrd", 0755), 0) << strerror(errno);
  }
}

void SetEmmcBoot(bool yes) {
  ASSERT_TRUE(sandbox::WriteFile("/etc.defaults/varkinfo.conf",
                                 yes ? "support_emmc_boot=\"yes\"\n" : "unique=\"vark_x86\"\n"));
}

// Every run starts the same way, whatever the mode.
void ExpectStartUp(const RunResult &r) {
  EXPECT_TRUE(HasUpdaterLine(r, "Start of the updater...")) << r;
  EXPECT_EQ(r.LogTexts(), std::vector<std::string>{"Start of the update..."}) << r;
}

TEST(Usage, PrintsBannerAndNineLinesAndExitsZero) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    RunResult r = sandbox::RunUpdater({"-h"});
    EXPECT_EQ(r.exit_status, 0) << r;
    const std::string nine =
        "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
        " -g: for group update\n"
        " -v: specify an avaible volume for upgrade task.\n"
        " -x: decompress hda1.tgz to VarkUpgrade.tar, default to mv hda1.tgz to "
        "VarkUpgrade.tar.gz\n"
        " -d: specify an upd@ter path and check version of system on disk.\n"
        " -a: check the recover patch is available or not.\n"
        " -k: execute pre/post hook\n"
        " -f: update factory partition.\n"
        " -b: update bios.\n";
    // One banner line, then the nine lines verbatim.
    size_t first = r.stdout_text.find('\n');
    ASSERT_NE(first, std::string::npos) << r;
    EXPECT_GT(first, 0u) << r;
    EXPECT_EQ(r.stdout_text.substr(first + 1), nine) << r;
    ExpectStartUp(r);
    EXPECT_FALSE(r.progress.has_value()) << r;
    EXPECT_TRUE(r.progress_writes.empty()) << r;
  });
}

TEST(Usage, ActsWhenReadSoLaterOptionsAreNotRead) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    struct Case {
      std::vector<std::string> args;
      int status;
      bool invalid;
    } cases[] = {
        {{"-g", "-v", "/volume2", "-h", "-z"}, 0, false},
        {{"-h", "-k", "other"}, 0, false},
        {{"-z", "-h"}, 255, true},
        {{"-k", "other", "-h"}, 255, true},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      unlink("/tmp/update.progress");
      RunResult r = sandbox::RunUpdater(c.args);
      EXPECT_EQ(r.exit_status, c.status) << r;
      EXPECT_EQ(r.progress.has_value(), c.invalid) << r;
      EXPECT_EQ(r.stdout_text.find("updater [-h]") != std::string::npos, !c.invalid) << r;
    }
  });
}

// Every refused option: logged, the 12-byte record A:-21, status 255, and no
// mode runs.
TEST(InvalidOption, WritesRecordAndExits255) {
  sandbox::Appliance a;
  a.Installer(false);
  sandbox::Run(a, [] {
    const std::string k32(32, 'v');
    const std::string long_volume = "/" + std::string(31, 'v');  // 32 characters
    const std::string long_dir = "/" + std::string(255, 'd');    // 256 characters
    struct Case {
      const char *label;
      std::vector<std::string> args;
      std::string log;  // pattern of the syslog text
    } cases[] = {
        {"unknown letter", {"-z"}, "updater.c:% updater: invalid option [?]"},
        {"missing argument", {"-v"}, "updater.c:% updater: invalid option [?]"},
        {"missing argument after others", {"-g", "-k"}, "updater.c:% updater: invalid option [?]"},
        {"-k other", {"-k", "other"}, "updater.c:% updater: invalid option for -k [pre/post]"},
        {"-k case", {"-k", "PRE"}, "updater.c:% updater: invalid option for -k [pre/post]"},
        {"-k empty", {"-k", ""}, "updater.c:% updater: invalid option for -k [pre/post]"},
        // Values that name paths are refused rather than cut.
        {"-v too long",
         {"-v", long_volume},
         "updater.c:% updater: value of -v is longer than 31 characters"},
        {"-r too long",
         {"-r", long_volume},
         "updater.c:% updater: value of -r is longer than 31 characters"},
        {"-d too long",
         {"-d", long_volume},
         "updater.c:% updater: value of -d is longer than 31 characters"},
        {"-a too long",
         {"-a", long_volume},
         "updater.c:% updater: value of -a is longer than 31 characters"},
        {"-f too long",
         {"-f", long_dir},
         "updater.c:% updater: value of -f is longer than 255 characters"},
        {"-b too long",
         {"-b", long_dir},
         "updater.c:% updater: value of -b is longer than 255 characters"},
        // ... and so are values a shell would read as more than a name.
        {"-v semicolon",
         {"-v", "/volume1;reboot"},
         "updater.c:% updater: value of -v holds a character not allowed in a path"},
        {"-r blank",
         {"-r", "/volume 1"},
         "updater.c:% updater: value of -r holds a character not allowed in a path"},
        {"-d substitution",
         {"-d", "/v$(id)"},
         "updater.c:% updater: value of -d holds a character not allowed in a path"},
        {"-a backquote",
         {"-a", "/v`id`"},
         "updater.c:% updater: value of -a holds a character not allowed in a path"},
        {"-f pipe",
         {"-f", "/upd|sh"},
         "updater.c:% updater: value of -f holds a character not allowed in a path"},
        {"-b ampersand",
         {"-b", "/upd&"},
         "updater.c:% updater: value of -b holds a character not allowed in a path"},
        {"-v newline",
         {"-v", "/volume1\nx"},
         "updater.c:% updater: value of -v holds a character not allowed in a path"},
        {"-v quote",
         {"-v", "/volume1'"},
         "updater.c:% updater: value of -v holds a character not allowed in a path"},
        // The work volume and the recovery-patch root keep to the
        // characters of volume paths.
        {"-v UTF-8",
         {"-v", "/volumeé"},
         "updater.c:% updater: value of -v holds a character not allowed in a path"},
        {"-a comma",
         {"-a", "/a,b"},
         "updater.c:% updater: value of -a holds a character not allowed in a path"},
        {"-l slash",
         {"-l", "en/../x"},
         "updater.c:% updater: value of -l holds a character not allowed in a path"},
        {"-l long with slash",
         {"-l", "abcdefgh/"},
         "updater.c:% updater: value of -l holds a character not allowed in a path"},
        // A refused value ends the run before later options act.
        {"before -h",
         {"-v", "/a;b", "-h"},
         "updater.c:% updater: value of -v holds a character not allowed in a path"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      unlink("/tmp/update.progress");
      unlink("/var/log/varkupdate.log");
      RunResult r = sandbox::RunUpdater(c.args);
      EXPECT_EQ(r.exit_status, 255) << r;
      EXPECT_EQ(r.progress, std::optional<std::string>(kInvalidRecord)) << r;
      EXPECT_EQ(r.Progress(), std::vector<std::string>{kInvalidRecord}) << r;
      EXPECT_EQ(CountSyslog(r, c.log), 1) << r;
      ExpectStartUp(r);
      EXPECT_FALSE(Mentions(r, "not available")) << r;
      EXPECT_EQ(r.stdout_text, "") << r;
    }
  });
}

// Values at their limits, and every allowed character, are taken whole.
TEST(InvalidOption, ValuesWithinLimitsAreAccepted) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    const std::string volume31 = "/vol.ume_1-@+:" + std::string(17, 'Z');
    const std::string dir255 = "/" + std::string(254, 'd');
    ASSERT_EQ(volume31.size(), 31u);
    struct Case {
      std::vector<std::string> args;
      std::string log;  // part of the mode's message
      int status;
    } cases[] = {
        // The run of a program started without a directory finds its
        // package directory on the work volume.
        {{"-v", volume31}, "the file [" + volume31 + "/upd@te/VERSION]", 7},
        {{"-r", volume31}, "fail to analyze smallupdate Unique", 12},
        {{"-a", volume31}, "fail to verify recover patch at " + volume31 + "/.vark/patch", 255},
        // -f and -b reach their modes, which cannot enter the directory.
        {{"-f", dir255}, "fail to chdir, errno = 2, No such file or directory", 3},
        {{"-b", dir255}, "fail to chdir, errno = 2, No such file or directory", 3},
        // Their package directories may have any name an update directory
        // may have.
        {{"-f", "/Paket-Grüße-更新"}, "fail to chdir, errno = 2, No such file or directory", 3},
        {{"-b", "/pkg,v=2%~^"}, "fail to chdir, errno = 2, No such file or directory", 3},
        {{"-v", "/AZaz09"}, "the file [/AZaz09/upd@te/VERSION]", 7},
        // -d reaches the dispatch, which refuses it outside the installer.
        {{"-d", volume31}, "Bad parameters: is network install: 0", 255},
    };
    ASSERT_EQ(system(("mkdir -p '" + volume31 + "/upd@te' /AZaz09/upd@te").c_str()), 0);
    sandbox::RunOptions o;
    o.path = "/run/prog/updater";
    o.argv0 = "updater";
    for (const Case &c : cases) {
      SCOPED_TRACE(c.args[0]);
      unlink("/tmp/update.progress");
      RunResult r = sandbox::RunUpdater(c.args, o);
      // 255: nothing to update or verify there, or the mode is not built yet
      EXPECT_EQ(r.exit_status, c.status) << r;
      // Only the update run writes progress.
      EXPECT_EQ(r.progress.has_value(), c.status == 7 || c.status == 12) << r;
      EXPECT_TRUE(Mentions(r, c.log)) << r;
    }
  });
}

TEST(Dispatch, DiskVersionCheckIsRefusedOutsideTheInstaller) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    RunResult r = sandbox::RunUpdater({"-d", "/volume1/upd@te"});
    EXPECT_EQ(r.exit_status, 255) << r;
    EXPECT_TRUE(HasUpdaterLine(r, "Bad parameters: is network install: 0")) << r;
    EXPECT_FALSE(Mentions(r, "not available")) << r;
    EXPECT_FALSE(r.progress.has_value()) << r;
    ExpectStartUp(r);
  });
}

// Dispatch order: -d, then -a (in both environments), then the installer's
// update run, then -p and -k. The package here has no strings files, so the
// compatibility check ends at once with 62.
TEST(Dispatch, ModesInOrder) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    const std::string recover = "updater.c:% fail to verify recover patch at /volume2/.vark/patch";
    struct Case {
      const char *label;
      bool installer;
      std::vector<std::string> args;
      int status;
      std::string log;  // pattern of the mode's one message
    } cases[] = {
        {"-d before -a outside the installer",
         false,
         {"-a", "/volume2", "-d", "/volume1/upd@te"},
         255,
         "updater.c:% Bad parameters: is network install: 0"},
        {"-d before -a in the installer",
         true,
         {"-a", "/volume2", "-d", "/volume1/upd@te"},
         5,
         "updater.c:% fail to mount root partition at /tmpRoot"},
        {"-a before -p and -k", false, {"-k", "pre", "-p", "-a", "/volume2"}, 255, recover},
        {"-a in the installer", true, {"-a", "/volume2"}, 255, recover},
        {"-a before the installer's run", true, {"-p", "-a", "/volume2"}, 255, recover},
        {"-p before -k post",
         false,
         {"-k", "post", "-p"},
         62,
         "updater_util.c:% Failed to get strings! /volume1/upd@te/texts/enu/strings*"},
        {"-p before -k pre",
         false,
         {"-k", "pre", "-p"},
         62,
         "updater_util.c:% Failed to get strings! /volume1/upd@te/texts/enu/strings*"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      SetInstaller(c.installer);
      unlink("/var/log/varkupdate.log");
      RunResult r = sandbox::RunUpdater(c.args);
      EXPECT_EQ(r.exit_status, c.status) << r;
      EXPECT_EQ(CountSyslog(r, c.log), 1) << r;
      EXPECT_FALSE(Mentions(r, "not available")) << r;
      EXPECT_EQ(Mentions(r, "recover patch"), c.log == recover) << r;
      EXPECT_FALSE(r.progress.has_value()) << r;
      ExpectStartUp(r);
    }
  });
}

// Option order: a later -v or -r replaces the work volume (-d with -v: see
// the tests of mode -d); -g on an eMMC-boot model sets "/tmp"; -l keeps "enu"
// when empty and is cut to 7 (it names the strings file of -p, which this
// package lacks: 62).
TEST(Options, TakeEffectInOrder) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      bool emmc;
      std::vector<std::string> args;
      std::string updateDir;  // the run's "<work volume>/upd@te" ("" for -p)
      int status;
      std::string log;  // pattern of a message the run shows
    } cases[] = {
        // The run of a program started without a directory looks for its
        // package on the work volume: only the expected one exists.
        {"-v then -r", false, {"-v", "/volume2", "-r", "/volume3"}, "/volume3/upd@te", 12,
         "updater.c:% fail to analyze smallupdate Unique"},
        {"-g without eMMC boot", false, {"-g"}, "/volume1/upd@te", 21,
         "updater.c:% Failed to mount boot partition"},
        {"-g with eMMC boot", true, {"-g"}, "/tmp/upd@te", 21,
         "updater.c:% Failed to mount boot partition"},
        {"-g then -v with eMMC boot", true, {"-g", "-v", "/volume2"}, "/volume2/upd@te", 21,
         "updater.c:% Failed to mount boot partition"},
        {"-v then -g with eMMC boot", true, {"-v", "/volume2", "-g"}, "/tmp/upd@te", 21,
         "updater.c:% Failed to mount boot partition"},
        {"eMMC boot without -g", true, {}, "/volume1/upd@te", 7,
         "updater_util.c:% the file [/volume1/upd@te/VERSION]"},
        {"-l empty", false, {"-l", "", "-p"}, "", 62, "*/texts/enu/strings*"},
        {"-l seven", false, {"-p", "-l", "abcdefg"}, "", 62, "*/texts/abcdefg/strings*"},
        {"-l eight", false, {"-l", "abcdefgh", "-p"}, "", 62, "*/texts/abcdefg/strings*"},
        {"-l long", false, {"-l", "abcdefghij", "-p"}, "", 62, "*/texts/abcdefg/strings*"},
        {"-l twice", false, {"-l", "cht", "-l", "", "-p"}, "", 62, "*/texts/cht/strings*"},
    };
    sandbox::RunOptions o;
    o.path = "/run/prog/updater";
    o.argv0 = "updater";
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      SetEmmcBoot(c.emmc);
      SetInstaller(false);
      ASSERT_EQ(system("rm -rf /volume1 /volume2 /volume3 /tmp/upd@te /tmp/update.progress"), 0);
      if (!c.updateDir.empty()) {
        ASSERT_EQ(system(("mkdir -p " + c.updateDir).c_str()), 0);
      }
      RunResult r = sandbox::RunUpdater(c.args, o);
      EXPECT_EQ(r.exit_status, c.status) << r;
      EXPECT_EQ(CountSyslog(r, c.log), 1) << r;
      EXPECT_EQ(r.progress.has_value(), !c.updateDir.empty()) << r;
    }
  });
}

// The installer environment (no "/initrd"): the NCQ script runs first, and
// -p and -k run the ordinary update run.
TEST(Installer, RunsNcqScriptAndTheUpdateRunForPAndK) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      bool installer;
      const char *script;  // nullptr: no script
      bool ran;
      bool done;
    } cases[] = {
        {"exit 0", true, "#!/bin/sh\necho ran >> /tmp/ncq.ran\nexit 0\n", true, true},
        {"exit 1", true, "#!/bin/sh\necho ran >> /tmp/ncq.ran\nexit 1\n", true, false},
        {"killed", true, "#!/bin/sh\necho ran >> /tmp/ncq.ran\nkill -9 $$\n", true, false},
        {"shell killed", true, "#!/bin/sh\necho ran >> /tmp/ncq.ran\nkill -9 $PPID\n", true, false},
        {"absent", true, nullptr, false, false},
        {"normal environment", false, "#!/bin/sh\necho ran >> /tmp/ncq.ran\nexit 0\n", false,
         false},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      SetInstaller(c.installer);
      unlink(kNcqScript);
      if (c.script) {
        ASSERT_TRUE(sandbox::WriteFile(kNcqScript, c.script, 0755));
      }
      const std::vector<std::vector<std::string>> runs = {
          {}, {"-p"}, {"-k", "pre"}, {"-k", "post"}};
      for (const auto &args : runs) {
        SCOPED_TRACE(::testing::PrintToString(args));
        unlink("/tmp/ncq.ran");
        unlink("/var/log/varkupdate.log");
        unlink("/tmp/update.progress");
        RunResult r = sandbox::RunUpdater(args);
        const bool run = c.installer || args.empty();
        const bool softCheck = !run && args[0] == "-p";
        const bool hooks = !run && args[0] == "-k";
        // The run finds a package without VERSION; the hooks succeed: the
        // appliance has no cluster function; the compatibility check finds no
        // strings file in this package.
        EXPECT_EQ(r.exit_status, run ? 7 : hooks ? 0 : softCheck ? 62 : 255) << r;
        EXPECT_EQ(sandbox::ReadFile("/tmp/ncq.ran"),
                  c.ran ? std::optional<std::string>("ran\n") : std::nullopt);
        EXPECT_EQ(HasUpdaterLine(r, "Disable NCQ done"), c.done) << r;
        EXPECT_EQ(Mentions(r, "fail to analyze, error = 7"), run) << r;
        EXPECT_FALSE(Mentions(r, "hooks (-k) are not available")) << r;
        EXPECT_EQ(Mentions(r, "Failed to get strings!"), softCheck) << r;
        EXPECT_EQ(r.progress.has_value(), run) << r;
        EXPECT_TRUE(HasUpdaterLine(r, "Start of the updater...")) << r;
        EXPECT_EQ(r.LogTexts().front(), "Start of the update...") << r;
      }
    }
  });
}

// The start-up lines come first, whatever the mode, and the update log
// keeps its earlier lines.
TEST(StartUp, LogsStartBeforeAnythingElse) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    const std::vector<std::vector<std::string>> runs = {
        {"-k", "bad"}, {"-z"},        {"-h"},          {},
        {"-p"},        {"-k", "post"}, {"-a", "/volume2"}, {"-d", "/volume1/upd@te"},
        {"-f", "/volume1/missing"}, {"-b", "/volume1/missing"}, {"-v", "/a;b"}};
    for (const auto &args : runs) {
      SCOPED_TRACE(::testing::PrintToString(args));
      ASSERT_TRUE(
          sandbox::WriteFile("/var/log/varkupdate.log", "2020/01/01 00:00:00\tolder line\n"));
      RunResult r = sandbox::RunUpdater(args);
      ASSERT_FALSE(r.syslog.empty()) << r;
      EXPECT_TRUE(pattern::Like(r.syslog.front().text, "updater.c:% Start of the updater..."))
          << r;
      EXPECT_EQ(r.syslog.front().priority, LOG_USER | LOG_ERR) << r;
      EXPECT_EQ(CountSyslog(r, "*Start of the updater..."), 1) << r;
      std::vector<std::string> log = {"older line", "Start of the update..."};
      // The update run finds a package without VERSION.
      if (args.empty()) log.push_back("Failed to accomplish the update! (errno = 7)");
      EXPECT_EQ(r.LogTexts(), log) << r;
    }
  });
}

}  // namespace
