// The system-migration backup onto the system partition "/dev/md0", called
// directly in the sandbox appliance.
#include "updater/migration_backup.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/sandbox/fs_trace.h"
#include "tests/sandbox/planted.h"
#include "tests/sandbox/sample_package.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/tree.h"
#include "tests/support/checksum_entry.h"
#include "tests/support/log_match.h"
#include "updater/settings.h"

namespace {

// statfs of "/tmpRoot" reports this many free 4 KiB blocks when not 0.
uint64_t g_rootFreeBlocks = 0;

}  // namespace

// Replaced for this program: the free space of "/tmpRoot" as a test says.
extern "C" int statfs(const char *path, struct statfs *buf) {
  const int r = static_cast<int>(syscall(SYS_statfs, path, buf));
  if (r == 0 && g_rootFreeBlocks != 0 && strcmp(path, "/tmpRoot") == 0) {
    buf->f_bsize = 4096;
    buf->f_bavail = g_rootFreeBlocks;
  }
  return r;
}

namespace {

constexpr char kUpd[] = "/volume1/upd@te";
using Tree = std::map<std::string, std::string>;

sandbox::Appliance Box(bool systemFormatted = true) {
  sandbox::Appliance a;
  a.SetVarkinfo("supportraid", "yes")
      .AddVolume({"/volume1", 16 << 20})
      .AddPartition({"/dev/md0", 8 << 20, {{"etc/old", "x"}}, systemFormatted})
      .AddFile("/run/victim", "victim\n");
  return a;
}

// Inside a body: the appliance's program `name` in /bin replaced by a script
// that runs `before` and then the real program, kept as /run/<name>.real.
void WrapProgram(const std::string &name, const std::string &before) {
  ASSERT_EQ(system(("cp /bin/" + name + " /run/" + name + ".real").c_str()), 0);
  ASSERT_TRUE(sandbox::WriteFile(
      "/bin/" + name, "#!/bin/sh\n" + before + "exec /run/" + name + ".real \"$@\"\n", 0755));
}

// Inside a body: the mount program records its arguments in kMountArgs.
constexpr char kMountArgs[] = "/run/mount.args";
void RecordMounts() { WrapProgram("mount", "echo \"$*\" >> /run/mount.args\n"); }

// Writes the package's files and a checksum file with lines for `listed`
// and `decoys`; returns the lines by name.
std::map<std::string, std::string> Package(const std::map<std::string, std::string> &files,
                                           const std::vector<std::string> &listed,
                                           const std::string &decoys = "") {
  snprintf(gUpdateDir, sizeof gUpdateDir, "%s", kUpd);
  for (const auto &f : files)
    EXPECT_TRUE(sandbox::WriteFile(std::string(kUpd) + "/" + f.first, f.second));
  EXPECT_EQ(chdir(kUpd), 0);
  std::map<std::string, std::string> lines;
  std::string list = decoys;
  for (const std::string &n : listed) {
    lines[n] = checksum_entry::MakeEntry(kUpd, n).line;
    list += lines[n];
  }
  EXPECT_TRUE(sandbox::WriteFile(std::string(kUpd) + "/checksum.vark", list));
  return lines;
}

Tree Folder() { return tree::Snapshot("/run/md0/.vark/patch"); }

void MountForInspection() {
  ASSERT_EQ(system("mkdir -p /run/md0 && mount -o ro /dev/md0 /run/md0"), 0);
}

// Names reach no shell and no option parser; the lines are matched as a
// fixed string, in any letter case.
TEST(MigrationBackup, NamesReachNoShell) {
  sandbox::Run(Box(), [] {
    auto lines = Package({{"zImage", "kernel\n"},
                          {"rd.gz", "ramdisk\n"},
                          {"--help", "a file named like an option\n"},
                          {"a;touch pwned", "a file named like a command\n"}},
                         {"zImage", "rd.gz", "--help", "a;touch pwned"},
                         // A line that "rd.gz" matches only as a pattern, and
                         // one that names the kernel in other letters.
                         "1 2 rdXgz 3 4\n");
    const std::string upper = "5 6 ZIMAGE.old 7 8\n";
    ASSERT_TRUE(sandbox::WriteFile(
        std::string(kUpd) + "/checksum.vark",
        sandbox::ReadFile(std::string(kUpd) + "/checksum.vark").value() + upper));
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(UPDTMigrationBackup(), 0) << logmatch::TextsSince(mark);
    EXPECT_EQ(logmatch::CountSince(mark,
                                   "updater.c:% successfully backup image for System Migration in "
                                   "path (/tmpRoot/.vark/patch)."),
              1)
        << logmatch::TextsSince(mark);
    EXPECT_EQ(sandbox::MountCount("/tmpRoot"), 0);
    EXPECT_FALSE(sandbox::Exists(std::string(kUpd) + "/pwned"));
    EXPECT_FALSE(sandbox::Exists("/pwned"));
    MountForInspection();
    const Tree folder = Folder();
    auto in = [&folder](const std::string &name) {
      return folder.count(name) ? folder.at(name) : "<missing>";
    };
    EXPECT_EQ(in("--help"), "a file named like an option\n");
    EXPECT_EQ(in("a;touch pwned"), "a file named like a command\n");
    EXPECT_EQ(in("zImage"), "kernel\n");
    // In the order the directory listed the files; each with its own lines.
    const std::string recover = sandbox::ReadFile("/tmp/checksum.vark.recover").value_or("");
    EXPECT_EQ(in("checksum.vark"), recover);
    for (const char *n : {"--help", "a;touch pwned", "rd.gz", "zImage"}) {
      EXPECT_NE(recover.find(lines[n]), std::string::npos) << n << "\n" << recover;
    }
    EXPECT_NE(recover.find(upper), std::string::npos) << recover;
    EXPECT_EQ(recover.find("rdXgz"), std::string::npos) << recover;
    EXPECT_EQ(std::count(recover.begin(), recover.end(), '\n'), 5) << recover;
  });
}

// The copies are on the system partition's disk before the checksum file
// that describes them is written into the patch folder.
TEST(MigrationBackup, CopiesAreOnDiskBeforeTheirChecksumFile) {
  sandbox::Run(sample::MakeAppliance({}), [] {
    sample::WritePackage({});
    fs_trace::ExpectOnDiskBeforeTheirMarker("/tmpRoot/.vark/patch",
                                            {"zImage", "rd.gz", "VERSION", "updater"}, "/tmpRoot",
                                            "/tmpRoot/.vark/patch/checksum.vark");
  });
}

// An earlier backup's folder is emptied before the new one fills it: it then
// holds the latest package's files and their checksum lines only.
TEST(MigrationBackup, FolderHoldsOnlyTheLatestPackage) {
  sandbox::Appliance a = Box();
  ASSERT_EQ(a.partitions.size(), 1u);
  for (const char *stale : {".vark/patch/stale.bin", ".vark/patch/VERSION",
                            ".vark/patch/checksum.vark", ".vark/patch/old/deep.bin"}) {
    a.partitions[0].files.push_back({stale, std::string("earlier backup: ") + stale + "\n"});
  }
  sandbox::Run(a, [] {
    auto lines = Package({{"VERSION", "v\n"}, {"zImage", "k\n"}}, {"VERSION", "zImage"});
    const size_t mark = sandbox::SyslogMark();
    ASSERT_EQ(UPDTMigrationBackup(), 0) << logmatch::TextsSince(mark);
    const std::string recover = sandbox::ReadFile("/tmp/checksum.vark.recover").value_or("");
    EXPECT_EQ(recover.size(), lines["VERSION"].size() + lines["zImage"].size()) << recover;
    EXPECT_NE(recover.find(lines["VERSION"]), std::string::npos) << recover;
    EXPECT_NE(recover.find(lines["zImage"]), std::string::npos) << recover;
    MountForInspection();
    EXPECT_EQ(Folder(), (Tree{{"VERSION", "v\n"}, {"checksum.vark", recover}, {"zImage", "k\n"}}));
  });
}

struct Failure {
  const char *label;
  std::function<void()> prepare;
  const char *log;
  bool mounted;                           // the system partition was mounted before the failure
  std::function<void()> check = nullptr;  // the row's own, after the backup
};

// Inside a body: the copy program records its arguments ("$*") in kCopies,
// one call a line, and its second call alone fails.
constexpr char kCopies[] = "/run/cp.args";
void FailSecondCopy() {
  WrapProgram("cp",
              "echo \"$*\" >> /run/cp.args\n"
              "n=$(wc -l < /run/cp.args)\n"
              "if [ $n = 2 ]; then exit 1; fi\n");
}

// The names of the files that the recorded calls copied into the folder;
// a call of another kind is recorded as "?".
std::vector<std::string> CopiedNames() {
  const std::string prefix = "-f -- ";
  const std::string suffix = " /tmpRoot/.vark/patch";
  std::vector<std::string> names;
  const std::string copies = sandbox::ReadFile(kCopies).value_or("");
  size_t at = 0;
  for (size_t end; (end = copies.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string call = copies.substr(at, end - at);
    const bool file = call.size() > prefix.size() + suffix.size() &&
                      call.compare(0, prefix.size(), prefix) == 0 &&
                      call.compare(call.size() - suffix.size(), suffix.size(), suffix) == 0;
    names.push_back(file ? call.substr(prefix.size(), call.size() - prefix.size() - suffix.size())
                         : "?");
  }
  return names;
}

TEST(MigrationBackup, EveryFailureFails) {
  const Failure cases[] = {
      {"a file without lines",
       [] {
         Package({{"VERSION", "v\n"}, {"zImage", "k\n"}}, {"VERSION"});
       },
       "updater.c:% failed to get checksum, file(zImage), Error[1]", true},
      {"no checksum file",
       [] {
         Package({{"VERSION", "v\n"}}, {"VERSION"});
         ASSERT_EQ(unlink("checksum.vark"), 0);
       },
       "updater.c:% failed to get checksum, file(VERSION), Error[2]", true},
      // One file's copy fails after the first one's succeeded, and no other
      // copy would fail: the backup ends at that file. The folder holds the
      // first file only, and the recover file its lines only.
      {"one file's copy fails",
       [] {
         Package({{"first.bin", "1\n"}, {"middle.bin", "2\n"}, {"last.bin", "3\n"}},
                 {"first.bin", "middle.bin", "last.bin"});
         FailSecondCopy();
       },
       "updater.c:% fail to backup image files. file(*), to path(/tmpRoot/.vark/patch)", true,
       [] {
         const std::vector<std::string> copied = CopiedNames();
         ASSERT_EQ(copied.size(), 2u) << sandbox::ReadFile(kCopies).value_or("");
         const std::string &done = copied[0];
         const std::string &failed = copied[1];
         EXPECT_NE(done, "?");
         EXPECT_NE(failed, "?");
         EXPECT_EQ(logmatch::CountLogs(LOG_ERR, "updater.c:% fail to backup image files. file(" +
                                                    failed + "), to path(/tmpRoot/.vark/patch)"),
                   1)
             << logmatch::AllLogs();
         const std::string list = sandbox::ReadFile("checksum.vark").value_or("");
         EXPECT_EQ(sandbox::ReadFile("/tmp/checksum.vark.recover"),
                   std::optional<std::string>(sample::LineOf(list, done)));
         sandbox::PartitionMount m("/dev/md0");
         ASSERT_TRUE(m.ok()) << m.error();
         EXPECT_EQ(tree::Snapshot(m / ".vark/patch"),
                   (Tree{{done, sandbox::ReadFile(done).value_or("?")}}));
       }},
      // The second file's copy fails after the first one succeeded.
      {"a later copy fails",
       [] {
         Package({{"a", "a\n"}, {"b", "b\n"}}, {"a", "b"});
         WrapProgram("cp",
                     "if [ -e /run/cp.once ]; then exit 1; fi\n"
                     "touch /run/cp.once\n");
       },
       "updater.c:% fail to backup image files. file(*), to path(/tmpRoot/.vark/patch)", true},
      // Every file is in the folder, but not their checksum file.
      {"the checksum file's copy fails",
       [] {
         Package({{"VERSION", "v\n"}, {"zImage", "k\n"}}, {"VERSION", "zImage"});
         WrapProgram("cp", "case \"$*\" in *checksum.vark.recover*) exit 1;; esac\n");
       },
       "updater.c:% failed to update recover patch checksum", true},
      // Without a device, mount would take whatever fstab names for the
      // mount point: it is not run.
      {"no system partition device (SAS model)",
       [] {
         ASSERT_TRUE(sandbox::WriteFile("/etc.defaults/varkinfo.conf",
                                        "supportraid=\"no\"\nsupportsas=\"yes\"\n"));
         Package({{"VERSION", "v\n"}}, {"VERSION"});
       },
       "updater.c:% fail to mount root partition at /tmpRoot", false},
  };
  for (const Failure &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(Box(), [&c] {
      RecordMounts();
      c.prepare();
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTMigrationBackup(), -1);
      EXPECT_EQ(logmatch::CountSince(mark, c.log), 1) << logmatch::TextsSince(mark);
      EXPECT_EQ(logmatch::CountSince(mark, "*successfully*"), 0) << logmatch::TextsSince(mark);
      EXPECT_EQ(logmatch::CountSince(mark, "updater.c:% *mount root partition failed*"), 0)
          << logmatch::TextsSince(mark);
      EXPECT_EQ(
          logmatch::CountSince(mark, "updater.c:% fail to back up image to /tmpRoot/.vark/patch"),
          c.mounted ? 1 : 0)
          << logmatch::TextsSince(mark);
      EXPECT_EQ(sandbox::ReadFile(kMountArgs),
                c.mounted ? std::optional<std::string>("/dev/md0 /tmpRoot\n") : std::nullopt);
      EXPECT_EQ(sandbox::MountCount("/tmpRoot"), 0);
      EXPECT_EQ(sandbox::ReadFile("/run/victim"), "victim\n");
      if (c.check) c.check();
      // No checksum file in the folder passes it for a whole backup.
      sandbox::PartitionMount m("/dev/md0");
      ASSERT_TRUE(m.ok()) << m.error();
      EXPECT_FALSE(sandbox::Exists(m / ".vark/patch/checksum.vark"));
    });
  }
}

// Whatever is put at the recover file's name while the files are copied
// gives way to the recover file. The lines are kept in a file of the
// process that has no name until every copy is done, so the name stands
// free from its clearing to the put, during the first copy as during the
// last: what is put there during the last copy (after the first file's
// lines are collected) is never followed, it is moved out, and the backup
// succeeds with every line. Another account's directory that holds
// something is moved aside whole.
constexpr char kRecover[] = "/tmp/checksum.vark.recover";

TEST(MigrationBackup, WhatAppearsAtTheRecoverFileGivesWay) {
  const std::string asOther = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
  struct Case {
    const char *label;
    std::string plant;  // shell commands
    bool movedAside;
  } cases[] = {
      {"root's link", "ln -sf /run/victim " + std::string(kRecover), false},
      {"another account's link", asOther + "ln -s /run/victim " + kRecover, false},
      {"another account's file", asOther + "sh -c 'echo theirs > " + kRecover + "'", false},
      {"another account's directory holding a file",
       asOther + "sh -c 'mkdir " + kRecover + " && echo theirs > " + kRecover + "/theirs'", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(Box(), [&c] {
      auto lines = Package({{"VERSION", "v\n"}, {"zImage", "k\n"}}, {"VERSION", "zImage"});
      // During the copy of zImage, the last.
      WrapProgram("cp", "case \"$*\" in *\" zImage \"*) " + c.plant + " || exit 99;; esac\n");
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTMigrationBackup(), 0) << logmatch::TextsSince(mark);
      EXPECT_EQ(logmatch::CountSince(mark,
                                     "updater.c:% successfully backup image for System Migration "
                                     "in path (/tmpRoot/.vark/patch)."),
                1)
          << logmatch::TextsSince(mark);
      EXPECT_EQ(sandbox::ReadFile("/run/victim"), "victim\n");
      EXPECT_TRUE(planted::RootsOwnFile(kRecover, 0644));
      const std::string recover = sandbox::ReadFile(kRecover).value_or("");
      EXPECT_EQ(recover.size(), lines["VERSION"].size() + lines["zImage"].size()) << recover;
      EXPECT_NE(recover.find(lines["VERSION"]), std::string::npos) << recover;
      EXPECT_NE(recover.find(lines["zImage"]), std::string::npos) << recover;
      EXPECT_EQ(logmatch::CountSince(mark, "fixed_name.c:# " + std::string(kRecover) +
                                               " is a directory of uid 65534 that holds "
                                               "something: moved aside to " +
                                               kRecover + ".*"),
                c.movedAside ? 1 : 0)
          << logmatch::TextsSince(mark);
      MountForInspection();
      EXPECT_EQ(Folder(),
                (Tree{{"VERSION", "v\n"}, {"checksum.vark", recover}, {"zImage", "k\n"}}));
    });
  }
}

// The space check is advisory, and its free bytes do not wrap around: a
// file system with more free bytes than 64 bits count is not short of room.
TEST(MigrationBackup, SpaceCheckOnlyLogsAndDoesNotOverflow) {
  struct Case {
    const char *label;
    uint64_t freeBlocks;
    int notEnough;  // "not enough space." logged
  } cases[] = {
      {"one block free", 1, 1},
      {"2^62 blocks free", UINT64_C(1) << 62, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(Box(), [&c] {
      Package({{"VERSION", "v\n"}, {"zImage", std::string(8192, 'k')}}, {"VERSION", "zImage"});
      g_rootFreeBlocks = c.freeBlocks;
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTMigrationBackup(), 0) << logmatch::TextsSince(mark);
      g_rootFreeBlocks = 0;
      EXPECT_EQ(logmatch::CountSince(mark, "updater.c:% not enough space."), c.notEnough)
          << logmatch::TextsSince(mark);
    });
  }
}

// The system partition that a run which did not end left mounted at
// "/tmpRoot" is taken over and unmounted at the end of the backup; a file
// system of another device there stays mounted, whether the backup mounts
// the system partition over it or its own mount fails.
TEST(MigrationBackup, TakesOverTheSystemPartitionLeftMountedAndNothingElse) {
  // The system partition, left mounted there.
  sandbox::Run(Box(), [] {
    Package({{"VERSION", "v\n"}}, {"VERSION"});
    ASSERT_EQ(system("mkdir -p /tmpRoot && mount /dev/md0 /tmpRoot"), 0);
    RecordMounts();
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(UPDTMigrationBackup(), 0) << logmatch::TextsSince(mark);
    EXPECT_EQ(
        logmatch::CountSince(
            mark, "updater.c:% /tmpRoot was left mounted by a run that did not end: taken over"),
        1)
        << logmatch::TextsSince(mark);
    EXPECT_EQ(sandbox::MountCount("/tmpRoot"), 0);
    EXPECT_FALSE(sandbox::Exists(kMountArgs));  // not mounted a second time
    MountForInspection();
    EXPECT_EQ(Folder().count("VERSION"), 1u);
  });
  // Another file system there, with the system partition mounted over it.
  sandbox::Run(Box(), [] {
    Package({{"VERSION", "v\n"}}, {"VERSION"});
    ASSERT_EQ(system("mkdir -p /tmpRoot && mount -t tmpfs other /tmpRoot && "
                     "echo mine > /tmpRoot/file"),
              0);
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(UPDTMigrationBackup(), 0) << logmatch::TextsSince(mark);
    EXPECT_EQ(logmatch::CountSince(mark, "*taken over*"), 0) << logmatch::TextsSince(mark);
    EXPECT_EQ(sandbox::MountCount("/tmpRoot"), 1);
    EXPECT_EQ(sandbox::ReadFile("/tmpRoot/file"), "mine\n");
  });
  // Another file system there, and a system partition that cannot be
  // mounted.
  sandbox::Run(Box(false), [] {
    Package({{"VERSION", "v\n"}}, {"VERSION"});
    ASSERT_EQ(system("mkdir -p /tmpRoot && mount -t tmpfs other /tmpRoot && "
                     "echo mine > /tmpRoot/file"),
              0);
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(UPDTMigrationBackup(), -1);
    EXPECT_EQ(logmatch::CountSince(mark, "updater.c:% fail to mount root partition at /tmpRoot"), 1)
        << logmatch::TextsSince(mark);
    EXPECT_EQ(sandbox::MountCount("/tmpRoot"), 1);
    EXPECT_EQ(sandbox::ReadFile("/tmpRoot/file"), "mine\n");
  });
}

}  // namespace
