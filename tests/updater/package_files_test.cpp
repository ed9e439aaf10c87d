// The package's archives between the package and the work volume, called
// directly in the sandbox appliance: the removal of the staged files and
// the put-back, and what a put-back that did not end left.
#include "updater/package_files.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/sandbox/fs_trace.h"
#include "tests/sandbox/pattern.h"
#include "tests/sandbox/planted.h"
#include "tests/sandbox/sample_package.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/tree.h"
#include "tests/support/log_match.h"
#include "tests/support/unlink_hook.h"
#include "updater/settings.h"

namespace {

using Tree = std::map<std::string, std::string>;

void Enter() {
  snprintf(gWorkVolume, sizeof gWorkVolume, "%s", "/volume1");
  snprintf(gUpdateDir, sizeof gUpdateDir, "%s", "/volume1/upd@te");
}

sandbox::Appliance Box() {
  sandbox::Appliance a;
  a.AddVolume({"/volume1", 8 << 20})
      .AddFile("/volume1/VarkUpgrade.tar", "tar")
      .AddFile("/volume1/VarkUpgrade.tar.gz", "archive")
      .AddFile("/volume1/VarkUpgradePackages/A.spk", "package")
      .AddFile("/volume1/VarkUpgradeIndexdb.txz", "index")
      .AddFile("/volume1/VarkUpgradeVarkhdpackImg.txz", "hdpack")
      .AddFile("/volume1/checksum.vark", "list\n")
      .AddFile("/volume1/upd@te/VERSION", "v\n");
  return a;
}

TEST(RemoveStagedFiles, RemovesTheArchivesAndKeepsTheChecksumFile) {
  sandbox::Run(Box(), [] {
    Enter();
    size_t mark = sandbox::SyslogMark();
    UPDTRemoveStagedFiles();
    EXPECT_EQ(tree::Snapshot("/volume1"),
              (Tree{{"checksum.vark", "list\n"}, {"upd@te", "<dir>"}, {"upd@te/VERSION", "v\n"}}));
    EXPECT_EQ(logmatch::TextsSince(mark), "");
    // Nothing there: nothing done, nothing logged.
    mark = sandbox::SyslogMark();
    UPDTRemoveStagedFiles();
    EXPECT_EQ(logmatch::TextsSince(mark), "");
  });
}

// The archive that this run moved there is the only copy of the system
// archive: it goes back into the package.
TEST(RemoveStagedFiles, MovedArchiveGoesBackToThePackage) {
  sandbox::Run(Box(), [] {
    Enter();
    gArchiveMoved = 1;
    const size_t mark = sandbox::SyslogMark();
    UPDTRemoveStagedFiles();
    EXPECT_EQ(sandbox::ReadFile("/volume1/upd@te/hda1.tgz"), "archive");
    EXPECT_FALSE(sandbox::Exists("/volume1/VarkUpgrade.tar.gz"));
    EXPECT_EQ(gArchiveMoved, 0);
    EXPECT_TRUE(pattern::Like(logmatch::TextsSince(mark),
                              "updater.c:% moved /volume1/VarkUpgrade.tar.gz back to "
                              "/volume1/upd@te/hda1.tgz\n"))
        << logmatch::TextsSince(mark);
    // When it cannot go back, it stays.
    ASSERT_TRUE(sandbox::WriteFile("/volume1/VarkUpgrade.tar.gz", "archive"));
    gArchiveMoved = 1;
    snprintf(gUpdateDir, sizeof gUpdateDir, "%s", "/volume1/missing");
    UPDTRemoveStagedFiles();
    EXPECT_EQ(sandbox::ReadFile("/volume1/VarkUpgrade.tar.gz"), "archive");
  });
}

TEST(RemoveStagedFiles, FailuresAreLoggedAndTheRestGoesOn) {
  sandbox::Appliance a = Box();
  a.AddFile("/volume1/VarkUpgrade.tar/inside", "a directory in the file's place");
  a.files.erase(a.files.begin());  // no plain VarkUpgrade.tar
  sandbox::Run(a, [] {
    Enter();
    const size_t mark = sandbox::SyslogMark();
    UPDTRemoveStagedFiles();
    EXPECT_TRUE(
        pattern::Like(logmatch::TextsSince(mark),
                      "updater.c:% unlink /volume1/VarkUpgrade.tar fail [Is a directory]\n"))
        << logmatch::TextsSince(mark);
    EXPECT_FALSE(sandbox::Exists("/volume1/VarkUpgrade.tar.gz"));
    EXPECT_FALSE(sandbox::Exists("/volume1/VarkUpgradeVarkhdpackImg.txz"));
  });
}

constexpr char kUpd[] = "/volume1/upd@te";

// A volume that holds the package directory and nothing staged.
sandbox::Appliance PutBackBox() {
  sandbox::Appliance a;
  a.AddVolume({"/volume1", 32 << 20}).AddDir(kUpd);
  return a;
}

// What a put-back that did not end left in the package's put-back folder:
// a whole copy of what the package lacks goes into place once the volume no
// longer holds the copy it was made from; anything else (a copy cut short, a
// directory short of a file, a copy of what the package has, a copy whose
// source on the volume is there to be copied again, whole, with its owners,
// modes and times) goes, and the folder with it. What a removal that did not
// end left in the discard folder goes, and is logged.
TEST(StagingPutBack, LeftoversAreFinishedOrRemoved) {
  const std::string putBack = std::string(kUpd) + "/.putback";
  struct Case {
    const char *label;
    std::function<void()> leave;  // what the killed run left, the package as it was then
    std::map<std::string, std::string> package;  // the package afterwards, checksum.vark aside
    const char *log;
    std::map<std::string, std::string> staged = {};  // the volume afterwards, the package aside
  } cases[] = {
      {"the whole archive, missing from the package",
       [] { ASSERT_EQ(system("mv /run/pkg/hda1.tgz /volume1/upd@te/.putback/"), 0); },
       {{"hda1.tgz", "archive\n"},
        {"packages", "<dir>"},
        {"packages/A.spk", "a\n"},
        {"packages/B.spk", "b\n"}},
       "updater.c:% /volume1/upd@te/.putback/hda1.tgz was left whole by a run that did not "
       "end: put back as /volume1/upd@te/hda1.tgz"},
      {"half the archive",
       [&] {
         ASSERT_TRUE(sandbox::WriteFile(putBack + "/hda1.tgz", "arch"));
         ASSERT_EQ(unlink("/run/pkg/hda1.tgz"), 0);
       },
       {{"packages", "<dir>"}, {"packages/A.spk", "a\n"}, {"packages/B.spk", "b\n"}},
       "updater.c:% /volume1/upd@te/.putback/hda1.tgz was left by a run that did not end: "
       "removed"},
      {"a whole copy of the archive that the package has",
       [&] { ASSERT_TRUE(sandbox::WriteFile(putBack + "/hda1.tgz", "archive\n")); },
       {{"hda1.tgz", "archive\n"},
        {"packages", "<dir>"},
        {"packages/A.spk", "a\n"},
        {"packages/B.spk", "b\n"}},
       "updater.c:% /volume1/upd@te/.putback/hda1.tgz was left by a run that did not end: "
       "removed"},
      {"the whole packages directory, missing from the package",
       [] { ASSERT_EQ(system("mv /run/pkg/packages /volume1/upd@te/.putback/"), 0); },
       {{"hda1.tgz", "archive\n"},
        {"packages", "<dir>"},
        {"packages/A.spk", "a\n"},
        {"packages/B.spk", "b\n"}},
       "updater.c:% /volume1/upd@te/.putback/packages was left whole by a run that did not "
       "end: put back as /volume1/upd@te/packages"},
      // Every file it holds is the package's own, but one is missing: taken
      // for whole, it would stand in for the complete copy on the volume.
      {"the packages directory short of a file",
       [&] {
         ASSERT_EQ(system("mv /run/pkg/packages /volume1/upd@te/.putback/"), 0);
         ASSERT_EQ(unlink((putBack + "/packages/B.spk").c_str()), 0);
       },
       {{"hda1.tgz", "archive\n"}},
       "updater.c:% /volume1/upd@te/.putback/packages was left by a run that did not end: "
       "removed"},
      // A source whose copy was in place on the volume, renamed into the
      // discard folder and not yet removed.
      {"packages in the discard folder",
       [] {
         ASSERT_EQ(system("mkdir -m 700 /volume1/upd@te/.discard && "
                          "cp -a /run/pkg/packages /volume1/upd@te/.discard/"),
                   0);
       },
       {{"hda1.tgz", "archive\n"},
        {"packages", "<dir>"},
        {"packages/A.spk", "a\n"},
        {"packages/B.spk", "b\n"}},
       "updater.c:% /volume1/upd@te/.discard was left by a run that did not end: removed"},
      {"the whole archive, its copy still on the volume",
       [] {
         ASSERT_EQ(system("mv /run/pkg/hda1.tgz /volume1/upd@te/.putback/ && "
                          "cp /volume1/upd@te/.putback/hda1.tgz /volume1/VarkUpgrade.tar.gz"),
                   0);
       },
       {{"packages", "<dir>"}, {"packages/A.spk", "a\n"}, {"packages/B.spk", "b\n"}},
       "updater.c:% /volume1/upd@te/.putback/hda1.tgz was left by a run that did not end: "
       "removed",
       {{"VarkUpgrade.tar.gz", "archive\n"}}},
      {"the whole packages directory, its copy still on the volume",
       [] {
         ASSERT_EQ(system("mv /run/pkg/packages /volume1/upd@te/.putback/ && "
                          "cp -a /volume1/upd@te/.putback/packages /volume1/VarkUpgradePackages"),
                   0);
       },
       {{"hda1.tgz", "archive\n"}},
       "updater.c:% /volume1/upd@te/.putback/packages was left by a run that did not end: "
       "removed",
       {{"VarkUpgradePackages", "<dir>"},
        {"VarkUpgradePackages/A.spk", "a\n"},
        {"VarkUpgradePackages/B.spk", "b\n"}}},
      // What the volume holds under the name is no copy of the package's.
      {"the whole archive, another archive on the volume",
       [] {
         ASSERT_EQ(system("mv /run/pkg/hda1.tgz /volume1/upd@te/.putback/"), 0);
         ASSERT_TRUE(sandbox::WriteFile("/volume1/VarkUpgrade.tar.gz", "another\n"));
       },
       {{"hda1.tgz", "archive\n"},
        {"packages", "<dir>"},
        {"packages/A.spk", "a\n"},
        {"packages/B.spk", "b\n"}},
       "updater.c:% /volume1/upd@te/.putback/hda1.tgz was left whole by a run that did not "
       "end: put back as /volume1/upd@te/hda1.tgz",
       {{"VarkUpgrade.tar.gz", "another\n"}}},
      {"an empty put-back folder",
       [] {},
       {{"hda1.tgz", "archive\n"},
        {"packages", "<dir>"},
        {"packages/A.spk", "a\n"},
        {"packages/B.spk", "b\n"}},
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(PutBackBox(), [&] {
      snprintf(gWorkVolume, sizeof gWorkVolume, "%s", "/volume1");
      snprintf(gUpdateDir, sizeof gUpdateDir, "%s", kUpd);
      ASSERT_EQ(chdir(kUpd), 0);
      ASSERT_TRUE(sandbox::WriteFile("hda1.tgz", "archive\n"));
      ASSERT_TRUE(sandbox::WriteFile("packages/A.spk", "a\n"));
      ASSERT_TRUE(sandbox::WriteFile("packages/B.spk", "b\n"));
      ASSERT_EQ(system("/usr/bin/cksum -o 3 hda1.tgz packages/A.spk packages/B.spk "
                       "> checksum.vark"),
                0);
      const std::string listed = sandbox::ReadFile("checksum.vark").value();
      // The package's files wait in /run/pkg (another file system than the
      // volume) for the case to leave them.
      ASSERT_EQ(system("mkdir -p /run/pkg && mv hda1.tgz packages /run/pkg/"), 0);
      ASSERT_EQ(mkdir(putBack.c_str(), 0700), 0);
      c.leave();
      ASSERT_EQ(system("for f in /run/pkg/*; do [ -e \"$f\" ] && cp -a \"$f\" .; done; true"), 0);
      const size_t mark = sandbox::SyslogMark();
      UPDTFinishPutBacks();
      std::map<std::string, std::string> package = tree::Snapshot(kUpd);
      EXPECT_EQ(package["checksum.vark"], listed);
      package.erase("checksum.vark");
      EXPECT_EQ(package, c.package);
      std::map<std::string, std::string> staged;
      for (const auto &kv : tree::Snapshot("/volume1"))
        if (kv.first.rfind("upd@te", 0) != 0) staged.insert(kv);
      EXPECT_EQ(staged, c.staged);
      EXPECT_FALSE(sandbox::Exists(putBack));
      EXPECT_FALSE(sandbox::Exists(std::string(kUpd) + "/.discard"));
      if (c.log) {
        EXPECT_EQ(logmatch::CountSince(mark, c.log), 1) << logmatch::TextsSince(mark);
      } else {
        EXPECT_EQ(logmatch::TextsSince(mark), "");
      }
    });
  }
}

// Root's directory outside every package, holding what a package holds.
constexpr char kVictim[] = "/var/victim";
void LayOutVictim() {
  ASSERT_TRUE(sandbox::WriteFile(std::string(kVictim) + "/hda1.tgz", "installed archive\n"));
  ASSERT_TRUE(sandbox::WriteFile(std::string(kVictim) + "/packages/Backup.spk", "installed\n"));
}

// The package's work folders and the volume's are found by their names and
// never followed: whatever else stands there (a link to a directory outside
// the package, a file, another account's directory) is removed as a name,
// in an update that runs and in one that is refused before anything is
// staged. Nothing outside the package changes.
TEST(PackageFolders, WhatStandsAtTheirNamesIsRemovedNeverFollowed) {
  const std::string pkg = sample::kPackageDir;
  struct Case {
    const char *label;
    std::string name;
    std::function<void(const std::string &)> plant;
    bool refused;         // the package is of another model: exit 12
    bool staysIfRefused;  // a refused run does not reach what looks at it
    int status = 0;       // else the exit status: 3, the package's directory refused
  } cases[] = {
      {"a link at .putback", pkg + "/.putback",
       [](const std::string &n) { ASSERT_EQ(symlink(kVictim, n.c_str()), 0); }, false, false},
      {"a link at .putback, refused package", pkg + "/.putback",
       [](const std::string &n) { ASSERT_EQ(symlink(kVictim, n.c_str()), 0); }, true, false},
      {"a link at .discard", pkg + "/.discard",
       [](const std::string &n) { ASSERT_EQ(symlink(kVictim, n.c_str()), 0); }, false, false},
      {"a link at .discard, refused package", pkg + "/.discard",
       [](const std::string &n) { ASSERT_EQ(symlink(kVictim, n.c_str()), 0); }, true, false},
      {"a file at .putback", pkg + "/.putback",
       [](const std::string &n) { ASSERT_TRUE(sandbox::WriteFile(n, "file\n")); }, false, false},
      // The package's directory is one that the account may write through
      // its group.
      {"another account's directory at .putback, holding the package's archive", pkg + "/.putback",
       [pkg](const std::string &n) {
         ASSERT_EQ(chown(pkg.c_str(), 0, planted::kOtherGid), 0);
         ASSERT_EQ(chmod(pkg.c_str(), 0775), 0);
         ASSERT_TRUE(planted::Dir(n, 0755));
         ASSERT_TRUE(planted::File(n + "/hda1.tgz", "theirs\n"));
       },
       false, false},
      // A share that every account may write is no package root runs from.
      {"another account's directory at .putback, in a package every account may write",
       pkg + "/.putback",
       [pkg](const std::string &n) {
         ASSERT_EQ(chmod(pkg.c_str(), 0777), 0);
         ASSERT_TRUE(planted::Dir(n, 0755));
         ASSERT_TRUE(planted::File(n + "/hda1.tgz", "theirs\n"));
       },
       false, true, 3},
      {"a link at the volume's work folder", "/volume1/.VarkUpgrade.tmp",
       [](const std::string &n) { ASSERT_EQ(symlink(kVictim, n.c_str()), 0); }, false, false},
      {"a link at the volume's work folder, refused package", "/volume1/.VarkUpgrade.tmp",
       [](const std::string &n) { ASSERT_EQ(symlink(kVictim, n.c_str()), 0); }, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(sample::MakeAppliance({}), [&c, &pkg] {
      sample::WritePackage({});
      LayOutVictim();
      const Tree victim = tree::Snapshot(kVictim);
      if (c.refused) {
        const std::string version = pkg + "/VERSION";
        std::string text = sandbox::ReadFile(version).value();
        const std::string unique = "unique=\"vark_x86_sample\"";
        ASSERT_NE(text.find(unique), std::string::npos);
        text.replace(text.find(unique), unique.size(), "unique=\"vark_x86_other\"");
        ASSERT_TRUE(sandbox::WriteFile(version, text));
      }
      c.plant(c.name);
      const Tree planted = tree::Snapshot(c.name);
      const sandbox::RunResult r = sandbox::RunUpdater({}, sample::RunOptions());
      EXPECT_EQ(r.exit_status, c.status != 0 ? c.status : c.refused ? 12 : 0) << r;
      EXPECT_EQ(tree::Snapshot(kVictim), victim) << r;
      const bool stays = (c.refused || c.status != 0) && c.staysIfRefused;
      if (stays) {
        EXPECT_EQ(tree::Snapshot(c.name), planted) << r;
      }
      EXPECT_EQ(sandbox::Exists(c.name), stays) << r;
      int removed = 0;
      for (const std::string &t : r.SyslogTexts()) {
        removed += pattern::Like(t, "updater.c:% " + c.name +
                                        " is not a directory of root's: "
                                        "removed") ||
                           pattern::Like(t, "updater.c:% " + c.name +
                                                " was left by a run that did not end: removed")
                       ? 1
                       : 0;
      }
      EXPECT_EQ(removed, stays ? 0 : 1) << r;
      if (!c.refused && c.status == 0) {
        EXPECT_EQ(sandbox::ReadFile("/volume1/VarkUpgradePackages/Backup.spk"), "package one\n");
      }
    });
  }
}

// The volume's work folder, when it is root's own, goes at the start of
// every run but a group update's, with whatever a run that did not end left
// in it: a run that fails before its staging leaves nothing of it either.
// Anything else at its name stays for the staging.
TEST(PackageFolders, VolumesWorkFolderGoesAtTheStartOfEveryRunButAGroupUpdates) {
  const std::string folder = "/volume1/.VarkUpgrade.tmp";
  struct Case {
    const char *label;
    std::vector<std::string> args;
    mode_t mode;  // of root's folder, which holds a file
    int status;
    bool stays;
  } cases[] = {
      {"root's own, the package refused", {}, 0700, 12, false},
      {"root's own, a group update", {"-g"}, 0700, 0, true},
      {"root's but others may write to it, the package refused", {}, 0777, 12, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(sample::MakeAppliance({}), [&c, &folder] {
      sample::WritePackage({});
      if (c.status == 12) {
        const std::string version = std::string(sample::kPackageDir) + "/VERSION";
        std::string text = sandbox::ReadFile(version).value();
        const std::string unique = "unique=\"vark_x86_sample\"";
        ASSERT_NE(text.find(unique), std::string::npos);
        text.replace(text.find(unique), unique.size(), "unique=\"vark_x86_other\"");
        ASSERT_TRUE(sandbox::WriteFile(version, text));
      }
      ASSERT_TRUE(sandbox::WriteFile(folder + "/VarkUpgradePackages/Backup.spk", "left\n"));
      ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
      const sandbox::RunResult r = sandbox::RunUpdater(c.args, sample::RunOptions());
      EXPECT_EQ(r.exit_status, c.status) << r;
      EXPECT_EQ(sandbox::Exists(folder), c.stays) << r;
      int removed = 0;
      for (const std::string &t : r.SyslogTexts()) {
        removed += pattern::Like(
                       t, "updater.c:% " + folder + " was left by a run that did not end: removed")
                       ? 1
                       : 0;
      }
      EXPECT_EQ(removed, c.stays ? 0 : 1) << r;
    });
  }
}

// A work folder swapped for a link to a directory outside the package once
// the move has opened it: the move goes on in the folder it opened, and
// nothing outside the package changes.
TEST(PackageFolders, SwappedForALinkAfterTheyWereOpened) {
  struct Case {
    const char *label;
    const char *folder;  // in the package
    const char *armed;   // the removal right after which the folder is swapped
    std::function<void()> move;
    std::function<void()> check;
  } cases[] = {
      {"the put-back across file systems", "/volume1/upd@te/.putback",
       "/volume1/upd@te/.putback/hda1.tgz",
       [] { EXPECT_EQ(UPDTPutBack("VarkUpgrade.tar.gz", "hda1.tgz"), 0); },
       [] {
         EXPECT_EQ(sandbox::ReadFile("/volume1/upd@te/hda1.tgz"), "archive\n");
         EXPECT_FALSE(sandbox::Exists("/volume2/VarkUpgrade.tar.gz"));
       }},
      {"the source of a move across file systems", "/volume1/upd@te/.discard",
       "/volume1/upd@te/.discard/packages", [] { UPDTMovePackageArchives(); },
       [] {
         EXPECT_EQ(tree::Snapshot("/volume2/VarkUpgradePackages"),
                   (Tree{{"A.spk", "a\n"}, {"B.spk", "b\n"}}));
         EXPECT_FALSE(sandbox::Exists("/volume1/upd@te/packages"));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Appliance a = PutBackBox();
    a.AddVolume({"/volume2", 8 << 20})
        .AddFile("/volume2/VarkUpgrade.tar.gz", "archive\n")
        .AddFile("/volume1/upd@te/packages/A.spk", "a\n")
        .AddFile("/volume1/upd@te/packages/B.spk", "b\n");
    sandbox::Run(a, [&c] {
      snprintf(gWorkVolume, sizeof gWorkVolume, "%s", "/volume2");
      snprintf(gUpdateDir, sizeof gUpdateDir, "%s", kUpd);
      LayOutVictim();
      const Tree victim = tree::Snapshot(kVictim);
      const std::string folder = c.folder;
      unlink_hook::AfterUnlink race(c.armed, [folder] {
        if (rename(folder.c_str(), (folder + ".taken").c_str()) != 0 ||
            symlink(kVictim, folder.c_str()) != 0) {
          ADD_FAILURE() << "swap " << folder << ": " << strerror(errno);
        }
      });
      c.move();
      EXPECT_TRUE(race.ran()) << "the folder was never cleared of " << c.armed;
      c.check();
      EXPECT_EQ(tree::Snapshot(kVictim), victim);
    });
  }
}

// A move that fails logs the mv command's failure line. Across file
// systems, where no mv runs, the copy logs it as the command's run would:
// the log reads alike whichever volume the package is staged on.
TEST(MovesAcrossFileSystems, AFailedMoveLogsItsCommandAsItsRunWould) {
  // A directory at the staged name that holds a directory of the source's
  // name: neither mv nor the copy's rename puts a file there.
  auto blocked = [](const std::string &staged, const std::string &source) {
    return [staged, source] {
      ASSERT_EQ(mkdir(staged.c_str(), 0755), 0) << staged;
      ASSERT_EQ(mkdir((staged + "/" + source).c_str(), 0755), 0) << staged;
    };
  };
  struct Case {
    const char *label;
    const char *volume;
    const char *source;  // in the package
    const char *staged;
    std::function<void()> block;
    const char *kept;  // a file of the package that keeps its place
  } cases[] = {
      {"the system archive, one file system", "/volume1", "hda1.tgz", "VarkUpgrade.tar.gz",
       blocked("/volume1/VarkUpgrade.tar.gz", "hda1.tgz"), "hda1.tgz"},
      {"the system archive, across file systems", "/volume2", "hda1.tgz", "VarkUpgrade.tar.gz",
       blocked("/volume2/VarkUpgrade.tar.gz", "hda1.tgz"), "hda1.tgz"},
      {"the hardware pack, across file systems", "/volume2", "varkhdpack_img.txz",
       "VarkUpgradeVarkhdpackImg.txz",
       blocked("/volume2/VarkUpgradeVarkhdpackImg.txz", "varkhdpack_img.txz"),
       "varkhdpack_img.txz"},
      // A FIFO is no archive: the copy refuses it.
      {"packages holding a FIFO, across file systems", "/volume2", "packages",
       "VarkUpgradePackages", [] { ASSERT_EQ(mkfifo("/volume1/upd@te/packages/pipe", 0644), 0); },
       "packages/A.spk"},
  };
  const std::map<std::string, std::string> content = {
      {"hda1.tgz", "archive\n"}, {"packages/A.spk", "a\n"}, {"varkhdpack_img.txz", "hdpack\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Appliance a = PutBackBox();
    a.AddVolume({"/volume2", 8 << 20});
    for (const auto &f : content) a.AddFile(std::string(kUpd) + "/" + f.first, f.second);
    sandbox::Run(a, [&c, &content] {
      snprintf(gWorkVolume, sizeof gWorkVolume, "%s", c.volume);
      snprintf(gUpdateDir, sizeof gUpdateDir, "%s", kUpd);
      gArchiveMoved = 0;
      c.block();
      const size_t mark = sandbox::SyslogMark();
      if (std::string(c.source) == kPackageArchive) {
        EXPECT_EQ(UPDTMoveSystemArchive(), -1);
      } else {
        UPDTMovePackageArchives();
      }
      const std::string cmd =
          "/bin/mv -f " + std::string(kUpd) + "/" + c.source + " " + c.volume + "/" + c.staged;
      EXPECT_EQ(
          logmatch::CountSince(mark, "updater_util.c:% UPDTExecute(%): failed to execute cmd=[" +
                                         cmd + "], ret = 1"),
          1)
          << logmatch::TextsSince(mark);
      EXPECT_EQ(logmatch::CountSince(mark, "*failed to execute cmd=*"), 1)
          << logmatch::TextsSince(mark);
      EXPECT_EQ(sandbox::ReadFile(std::string(kUpd) + "/" + c.kept), content.at(c.kept));
      EXPECT_FALSE(sandbox::Exists(std::string(c.volume) + "/.VarkUpgrade.tmp"));
    });
  }
}

// The volume ("/volume2") that holds path.
std::string VolumeOf(const std::string &path) { return path.substr(0, path.find('/', 1)); }

// Across file systems every copy is on disk before its source leaves its
// name, and the staged archive is on disk before the checksum file that
// describes it takes its name: a power loss never leaves neither copy whole,
// nor a checksum file that describes an archive whose data are lost.
TEST(MovesAcrossFileSystems, EachCopyIsOnDiskBeforeItsSourceGoes) {
  const std::string pkg = sample::kPackageDir;
  using Moves = std::vector<std::pair<std::string, std::string>>;  // source, copy
  const Moves packageArchives = {
      {pkg + "/packages/Backup.spk", "/volume2/VarkUpgradePackages/Backup.spk"},
      {pkg + "/packages/Media.spk", "/volume2/VarkUpgradePackages/Media.spk"},
      {pkg + "/indexdb.txz", "/volume2/VarkUpgradeIndexdb.txz"},
      {pkg + "/varkhdpack_img.txz", "/volume2/VarkUpgradeVarkhdpackImg.txz"}};
  struct Case {
    const char *label;
    bool moved;          // the archive is moved, not unpacked
    bool checksumFails;  // the moved archive's checksum line fails: it goes back
    int status;
    Moves moves;
    const char *staged;  // described by the volume's checksum file; null: none
  } cases[] = {
      {"the archive and the package archives moved", true, false, 0, packageArchives,
       "/volume2/VarkUpgrade.tar.gz"},
      {"the archive unpacked, the package archives moved", false, false, 0, packageArchives,
       "/volume2/VarkUpgrade.tar"},
      {"the moved archive put back into the package",
       true,
       true,
       26,
       {{"/volume2/VarkUpgrade.tar.gz", pkg + "/hda1.tgz"}},
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Appliance a = sample::MakeAppliance({});
    a.AddVolume({"/volume2", 32 << 20});
    sandbox::Run(a, [&c] {
      sample::Package package;
      if (c.moved) package.package_kib = 200000;
      sample::WritePackage(package);
      Moves moves = c.moves;
      if (c.moved && !c.checksumFails) {
        moves.push_back(
            {std::string(sample::kPackageDir) + "/hda1.tgz", "/volume2/VarkUpgrade.tar.gz"});
      }
      if (c.checksumFails) {
        ASSERT_EQ(system("cp /usr/bin/cksum /run/cksum.real"), 0);
        ASSERT_TRUE(sandbox::WriteFile("/usr/bin/cksum",
                                       "#!/bin/sh\ncase \"$*\" in '-o 3 VarkUpgrade.tar.gz') "
                                       "exit 1;; esac\nexec /run/cksum.real \"$@\"\n",
                                       0755));
      }
      std::string trace;
      ASSERT_EQ(fs_trace::TracedRun("-v /volume2", &trace), c.status) << trace;
      const std::vector<fs_trace::Event> events = fs_trace::Events(trace);
      ASSERT_FALSE(events.empty()) << trace;
      for (const auto &m : moves) {
        SCOPED_TRACE(m.first + " -> " + m.second);
        EXPECT_TRUE(sandbox::Exists(m.second));
        const size_t leaves = fs_trace::SourceLeaves(events, m.first);
        EXPECT_LT(leaves, events.size()) << "the source never left its name\n" << trace;
        EXPECT_TRUE(fs_trace::SyncedBefore(events, m.second, VolumeOf(m.second), leaves)) << trace;
      }
      if (c.staged) {
        const size_t listed = fs_trace::RenamedTo(events, "/volume2/checksum.vark");
        EXPECT_LT(listed, events.size()) << trace;
        EXPECT_TRUE(fs_trace::SyncedBefore(events, c.staged, "/volume2", listed)) << trace;
      }
    });
  }
}

}  // namespace
