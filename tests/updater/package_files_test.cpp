// The package's archives between the package and the work volume, called
// directly in the sandbox appliance: the removal of the staged files and
// the put-back, and what a put-back that did not end left.
#include "updater/package_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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
#include "tests/support/sync_hook.h"
#include "tests/support/unlink_hook.h"
#include "updater/package_files_tree.h"
#include "updater/settings.h"

namespace {

using Tree = std::map<std::string, std::string>;

constexpr char kUpd[] = "/volume1/upd@te";

// The run's settings: the work volume, and the package's directory kUpd.
void Enter(const char *volume = "/volume1") {
  snprintf(gWorkVolume, sizeof gWorkVolume, "%s", volume);
  snprintf(gUpdateDir, sizeof gUpdateDir, "%s", kUpd);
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
    // A link at a staged name goes as a name, and what it leads to stays; a
    // link that leads nowhere is no staged file and stays.
    ASSERT_TRUE(sandbox::WriteFile("/run/kept", "kept\n"));
    ASSERT_EQ(symlink("/run/kept", "/volume1/VarkUpgradeIndexdb.txz"), 0);
    ASSERT_EQ(symlink("/run/nowhere", "/volume1/VarkUpgrade.tar"), 0);
    mark = sandbox::SyslogMark();
    UPDTRemoveStagedFiles();
    EXPECT_EQ(logmatch::TextsSince(mark), "");
    EXPECT_FALSE(sandbox::Exists("/volume1/VarkUpgradeIndexdb.txz"));
    EXPECT_EQ(sandbox::ReadFile("/run/kept"), "kept\n");
    char target[64] = {};
    EXPECT_GT(readlink("/volume1/VarkUpgrade.tar", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/run/nowhere");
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

// The archive that this run moved onto the volume, where a directory stood
// at "VarkUpgrade.tar.gz" (mv put it inside, under its own name), goes back
// into the package only from root's own directory that nobody else may
// write to, and only when it is the package's own archive. Nothing at the
// name is followed: whatever a link there leads to, or another account's
// directory holds, stays where it is and never enters the package; the run
// logs that the archive cannot go back.
TEST(RemoveStagedFiles, MovedArchiveGoesBackOnlyFromRootsOwnDirectoryAtItsName) {
  const std::string archive = "the package's archive\n";
  // Root's and another account's places on the volume, beside the staged
  // names, where a rename from them reaches the package.
  const std::string places = "/volume1/places";
  const std::string roots = places + "/roots";
  const std::string theirs = places + "/theirs";
  const auto ownedBy = [](const std::string &path, uid_t uid) {
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
  };
  // A directory at path, of uid with mode, holding content as "hda1.tgz".
  const auto dirHolding = [ownedBy](const std::string &path, uid_t uid, mode_t mode,
                                    const std::string &content) {
    ASSERT_TRUE(sandbox::WriteFile(path + "/hda1.tgz", content));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ownedBy(path, uid);
    ownedBy(path + "/hda1.tgz", uid);
  };
  struct Case {
    const char *label;
    std::function<void(const std::string &)> plant;  // at the staged name given
    const char *log;                                 // logged once, "%" for the volume
    bool back;                                       // the archive is in the package afterwards
    const char *volume = "/volume1";
  } cases[] = {
      {"root's own directory holding the package's archive",
       [&](const std::string &n) { dirHolding(n, 0, 0755, archive); },
       "updater.c:% moved %/VarkUpgrade.tar.gz/hda1.tgz back to /volume1/upd@te/hda1.tgz", true},
      {"root's own directory holding the package's archive, across file systems",
       [&](const std::string &n) { dirHolding(n, 0, 0755, archive); },
       "updater.c:% moved %/VarkUpgrade.tar.gz/hda1.tgz back to /volume1/upd@te/hda1.tgz", true,
       "/volume2"},
      {"root's own directory holding a file that is not the package's archive",
       [&](const std::string &n) { dirHolding(n, 0, 0755, "another archive\n"); },
       "updater.c:% %/VarkUpgrade.tar.gz/hda1.tgz cannot go back to /volume1/upd@te/hda1.tgz: "
       "no archive of this package stands there",
       false},
      {"root's directory that its group may write to, holding the package's archive",
       [&](const std::string &n) { dirHolding(n, 0, 0775, archive); },
       "updater.c:% %/VarkUpgrade.tar.gz/hda1.tgz cannot go back to /volume1/upd@te/hda1.tgz: "
       "%/VarkUpgrade.tar.gz is not a directory of root's that only root may write to",
       false},
      {"another account's directory holding the package's archive",
       [&](const std::string &n) { dirHolding(n, planted::kOther, 0755, archive); },
       "updater.c:% %/VarkUpgrade.tar.gz/hda1.tgz cannot go back to /volume1/upd@te/hda1.tgz: "
       "%/VarkUpgrade.tar.gz is not a directory of root's that only root may write to",
       false},
      {"another account's link to their directory holding the package's archive",
       [&](const std::string &n) {
         dirHolding(theirs, planted::kOther, 0755, archive);
         ASSERT_EQ(symlink(theirs.c_str(), n.c_str()), 0);
         ownedBy(n, planted::kOther);
       },
       "updater.c:% %/VarkUpgrade.tar.gz cannot go back to /volume1/upd@te/hda1.tgz: it is no "
       "file, and a link is never followed",
       false},
      {"another account's link to their directory holding their hda1.tgz",
       [&](const std::string &n) {
         dirHolding(theirs, planted::kOther, 0755, "their archive\n");
         ASSERT_EQ(symlink(theirs.c_str(), n.c_str()), 0);
         ownedBy(n, planted::kOther);
       },
       "updater.c:% %/VarkUpgrade.tar.gz cannot go back to /volume1/upd@te/hda1.tgz: it is no "
       "file, and a link is never followed",
       false},
      {"a link to root's own directory holding the package's archive",
       [&](const std::string &n) {
         dirHolding(roots, 0, 0755, archive);
         ASSERT_EQ(symlink(roots.c_str(), n.c_str()), 0);
       },
       "updater.c:% %/VarkUpgrade.tar.gz cannot go back to /volume1/upd@te/hda1.tgz: it is no "
       "file, and a link is never followed",
       false},
      {"another account's link to their file holding the package's archive",
       [&](const std::string &n) {
         ASSERT_TRUE(sandbox::WriteFile(theirs + "/hda1.tgz", archive));
         ownedBy(theirs + "/hda1.tgz", planted::kOther);
         ASSERT_EQ(symlink((theirs + "/hda1.tgz").c_str(), n.c_str()), 0);
         ownedBy(n, planted::kOther);
       },
       "updater.c:% %/VarkUpgrade.tar.gz cannot go back to /volume1/upd@te/hda1.tgz: it is no "
       "file, and a link is never followed",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Appliance a;
    a.AddVolume({"/volume1", 8 << 20}).AddVolume({"/volume2", 8 << 20}).AddDir(kUpd);
    sandbox::Run(a, [&] {
      Enter(c.volume);
      // The package lists its archive, which this run moved out of it.
      ASSERT_TRUE(sandbox::WriteFile(std::string(kUpd) + "/hda1.tgz", archive));
      ASSERT_EQ(system("cd /volume1/upd@te && /usr/bin/cksum -o 3 hda1.tgz > checksum.vark && "
                       "rm hda1.tgz"),
                0);
      const std::string staged = std::string(c.volume) + "/VarkUpgrade.tar.gz";
      c.plant(staged);
      const Tree outside = tree::Snapshot(places);
      struct stat before;
      ASSERT_EQ(lstat(staged.c_str(), &before), 0);
      gArchiveMoved = 1;
      const size_t mark = sandbox::SyslogMark();
      UPDTRemoveStagedFiles();
      std::string log = c.log;
      for (size_t at; (at = log.find("%/")) != std::string::npos;) log.replace(at, 1, c.volume);
      EXPECT_EQ(logmatch::CountSince(mark, log), 1) << log << "\n" << logmatch::TextsSince(mark);
      EXPECT_EQ(tree::Snapshot(places), outside);
      // What stands at the name stays: the directory without the archive
      // that went back.
      struct stat after;
      ASSERT_EQ(lstat(staged.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      struct stat st;
      const std::string package = std::string(kUpd) + "/hda1.tgz";
      if (c.back) {
        ASSERT_EQ(lstat(package.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(sandbox::ReadFile(package), archive);
        EXPECT_FALSE(sandbox::Exists(staged + "/hda1.tgz"));
        EXPECT_EQ(gArchiveMoved, 0);
      } else {
        EXPECT_NE(lstat(package.c_str(), &st), 0) << "something entered the package";
        EXPECT_EQ(gArchiveMoved, 1);
      }
    });
  }
}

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
      Enter();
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

// The sample package made one of another model: the run refuses it (exit
// 12) before anything is staged.
void OfAnotherModel() {
  const std::string version = std::string(sample::kPackageDir) + "/VERSION";
  std::string text = sandbox::ReadFile(version).value();
  const std::string unique = "unique=\"vark_x86_sample\"";
  ASSERT_NE(text.find(unique), std::string::npos);
  text.replace(text.find(unique), unique.size(), "unique=\"vark_x86_other\"");
  ASSERT_TRUE(sandbox::WriteFile(version, text));
}

// The lines of a run that say a work folder at name was removed, by why.
struct Removals {
  int notRoots = 0;                       // "... is not a directory of root's: removed"
  int leftOver = 0;                       // "... was left by a run that did not end: removed"
  size_t leftOverAt = std::string::npos;  // the index of the first of those in the run's syslog
};
Removals RemovalsOf(const sandbox::RunResult &r, const std::string &name) {
  Removals removals;
  const std::vector<std::string> texts = r.SyslogTexts();
  for (size_t i = 0; i < texts.size(); ++i) {
    if (pattern::Like(texts[i], "updater.c:% " + name + " is not a directory of root's: removed")) {
      ++removals.notRoots;
    }
    if (pattern::Like(texts[i],
                      "updater.c:% " + name + " was left by a run that did not end: removed")) {
      if (removals.leftOver++ == 0) removals.leftOverAt = i;
    }
  }
  return removals;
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
    sandbox::Run(sample::MakeAppliance({}), [&c] {
      sample::WritePackage({});
      LayOutVictim();
      const Tree victim = tree::Snapshot(kVictim);
      if (c.refused) OfAnotherModel();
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
      const Removals removed = RemovalsOf(r, c.name);
      EXPECT_EQ(removed.notRoots + removed.leftOver, stays ? 0 : 1) << r;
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
      {"root's own, an ordinary run", {}, 0700, 0, false},
      {"root's own, the package refused", {}, 0700, 12, false},
      {"root's own, a group update", {"-g"}, 0700, 0, true},
      {"root's but others may write to it, the package refused", {}, 0777, 12, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(sample::MakeAppliance({}), [&c, &folder] {
      sample::WritePackage({});
      if (c.status == 12) OfAnotherModel();
      ASSERT_TRUE(sandbox::WriteFile(folder + "/VarkUpgradePackages/Backup.spk", "left\n"));
      ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
      const sandbox::RunResult r = sandbox::RunUpdater(c.args, sample::RunOptions());
      EXPECT_EQ(r.exit_status, c.status) << r;
      EXPECT_EQ(sandbox::Exists(folder), c.stays) << r;
      const Removals removed = RemovalsOf(r, folder);
      EXPECT_EQ(removed.leftOver, c.stays ? 0 : 1) << r;
      EXPECT_EQ(removed.notRoots, 0) << r;
      if (!c.stays) {
        // At the start: before the boot stage, where a run that goes on
        // reaches one.
        const std::vector<std::string> texts = r.SyslogTexts();
        const auto bootStage = std::find_if(texts.begin(), texts.end(), [](const std::string &t) {
          return pattern::Like(t, "updater.c:% ==== Start flash update ====");
        });
        EXPECT_EQ(bootStage == texts.end(), c.status != 0) << r;
        EXPECT_LT(removed.leftOverAt, static_cast<size_t>(bootStage - texts.begin())) << r;
      }
      if (c.status == 0 && !c.stays) {
        // What the folder held is no part of what the run staged.
        EXPECT_EQ(sandbox::ReadFile("/volume1/VarkUpgradePackages/Backup.spk"), "package one\n")
            << r;
      }
    });
  }
}

// The volume's work folder goes only while its name still stands for the
// folder that was emptied: another account's directory that takes the name
// once the folder's last file is gone (root puts it there, as an account
// could on a volume that others may write into) stays, theirs.
TEST(PackageFolders, VolumesWorkFolderGoesOnlyWhileItsNameStandsForIt) {
  sandbox::Run(PutBackBox(), [] {
    Enter();
    const std::string folder = "/volume1/.VarkUpgrade.tmp";
    ASSERT_TRUE(sandbox::WriteFile(folder + "/left", "left\n"));
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    struct stat theirs = {};
    unlink_hook::AfterUnlink race(folder + "/left", [&folder, &theirs] {
      if (rename(folder.c_str(), (folder + ".aside").c_str()) != 0 ||
          mkdir(folder.c_str(), 0755) != 0 ||
          chown(folder.c_str(), planted::kOther, planted::kOtherGid) != 0 ||
          lstat(folder.c_str(), &theirs) != 0) {
        ADD_FAILURE() << "take " << folder << ": " << strerror(errno);
      }
    });
    const size_t mark = sandbox::SyslogMark();
    UPDTClearVolumeWorkFolder();
    EXPECT_TRUE(race.ran()) << "the folder's file was never removed";
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0) << "their directory was removed";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_ino, theirs.st_ino);
    EXPECT_EQ(st.st_uid, planted::kOther);
    EXPECT_EQ(logmatch::CountSince(mark, "updater.c:% remove /volume1/.VarkUpgrade.tmp fail"), 1)
        << logmatch::TextsSince(mark);
  });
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
      Enter("/volume2");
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
      // Deeper than any walk goes: the copy refuses it.
      {"packages deeper than a walk goes, across file systems", "/volume2", "packages",
       "VarkUpgradePackages",
       [] {
         int dir = open("/volume1/upd@te/packages", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         for (int i = 0; i <= package_files_tree::kMaxDepth && dir >= 0; ++i) {
           const int sub = mkdirat(dir, "d", 0755) == 0
                               ? openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : -1;
           close(dir);
           dir = sub;
         }
         ASSERT_GE(dir, 0) << strerror(errno);
         close(dir);
       },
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
      Enter(c.volume);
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

// Across file systems, both ways, every file of a copy is on disk before the
// copy is renamed into place, the directory it was renamed into is on disk
// before the source leaves its name, and the staged archive is on disk
// before the checksum file that describes it takes its name; what a
// put-back that did not end left is on disk before it is renamed into the
// package. The checksum file itself, on one file system as across, is on
// disk before it takes its name, and that name before the run reports the
// archive staged. A power loss never leaves neither copy whole, nor a
// checksum file that describes an archive whose data are lost.
TEST(MovesAcrossFileSystems, EachCopyIsOnDiskBeforeItsSourceGoes) {
  const std::string pkg = sample::kPackageDir;
  using Moves = std::vector<std::pair<std::string, std::string>>;  // source, copy
  const Moves packageArchives = {
      {pkg + "/packages/Backup.spk", "/volume2/VarkUpgradePackages/Backup.spk"},
      {pkg + "/packages/Media.spk", "/volume2/VarkUpgradePackages/Media.spk"},
      {pkg + "/indexdb.txz", "/volume2/VarkUpgradeIndexdb.txz"},
      {pkg + "/varkhdpack_img.txz", "/volume2/VarkUpgradeVarkhdpackImg.txz"}};
  Moves withSparse = packageArchives;
  withSparse.push_back({pkg + "/packages/sparse.img", "/volume2/VarkUpgradePackages/sparse.img"});
  const Moves putBack = {{"/volume2/VarkUpgrade.tar.gz", pkg + "/hda1.tgz"},
                         {"/volume2/VarkUpgradePackages/Backup.spk", pkg + "/packages/Backup.spk"},
                         {"/volume2/VarkUpgradePackages/Media.spk", pkg + "/packages/Media.spk"}};
  const std::string stagedPackages = "/volume2/VarkUpgradePackages";
  struct Case {
    const char *label;
    bool moved;          // the archive is moved, not unpacked
    bool checksumFails;  // the moved archive's checksum line fails: it goes back
    int status;
    Moves moves;
    const char *staged;  // described by the volume's checksum file; null: none
    std::function<void()> prepare = [] {};
    const char *leftover = nullptr;  // finished from the put-back folder into the package
    // The two names of a hard-linked pair: the one written is a file moved
    // as the others are, the other a second name of its copy.
    Moves pair = {};
    Moves fifos = {};                 // moved, made anew: nothing of them is written
    const char *volume = "/volume2";  // the work volume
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
      {"packages that hold a hard-linked pair, a sparse file and a FIFO moved",
       false,
       false,
       0,
       withSparse,
       "/volume2/VarkUpgrade.tar",
       [pkg] {
         // Which name of the pair is written depends on the directory's order.
         ASSERT_TRUE(sandbox::WriteFile(pkg + "/packages/Pair.spk", "pair\n"));
         ASSERT_EQ(
             link((pkg + "/packages/Pair.spk").c_str(), (pkg + "/packages/Pair2.spk").c_str()), 0);
         ASSERT_EQ(mkfifo((pkg + "/packages/pipe").c_str(), 0644), 0);
         const int fd = open((pkg + "/packages/sparse.img").c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(pwrite(fd, "data", 4, 1 << 20), 4);
         EXPECT_EQ(ftruncate(fd, 4 << 20), 0);
         close(fd);
       },
       nullptr,
       {{pkg + "/packages/Pair.spk", stagedPackages + "/Pair.spk"},
        {pkg + "/packages/Pair2.spk", stagedPackages + "/Pair2.spk"}},
       {{pkg + "/packages/pipe", stagedPackages + "/pipe"}}},
      {"the packages that an earlier run moved put back with the moved archive", true, true, 26,
       putBack, nullptr,
       [pkg] {
         ASSERT_EQ(system(("/bin/mv " + pkg + "/packages /volume2/VarkUpgradePackages").c_str()),
                   0);
       }},
      {"the packages left whole in the put-back folder put back, then moved", false, false, 0,
       packageArchives, "/volume2/VarkUpgrade.tar",
       [pkg] {
         ASSERT_EQ(mkdir((pkg + "/.putback").c_str(), 0700), 0);
         ASSERT_EQ(rename((pkg + "/packages").c_str(), (pkg + "/.putback/packages").c_str()), 0);
       },
       "packages"},
      // On the package's own file system the moves are renames, and nothing
      // after the checksum file syncs the volume.
      {"the archive unpacked on the package's own volume, the package archives moved",
       false,
       false,
       0,
       {},
       "/volume1/VarkUpgrade.tar",
       [] {},
       nullptr,
       {},
       {},
       "/volume1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Appliance a = sample::MakeAppliance({});
    a.AddVolume({"/volume2", 32 << 20});
    sandbox::Run(a, [&c, &pkg] {
      sample::Package package;
      if (c.moved) package.package_kib = 200000;
      sample::WritePackage(package);
      c.prepare();
      Moves moves = c.moves;
      if (c.moved && !c.checksumFails) {
        moves.push_back({pkg + "/hda1.tgz", "/volume2/VarkUpgrade.tar.gz"});
      }
      if (c.checksumFails) {
        ASSERT_EQ(system("cp /usr/bin/cksum /run/cksum.real"), 0);
        ASSERT_TRUE(sandbox::WriteFile("/usr/bin/cksum",
                                       "#!/bin/sh\ncase \"$*\" in '-o 3 VarkUpgrade.tar.gz') "
                                       "exit 1;; esac\nexec /run/cksum.real \"$@\"\n",
                                       0755));
      }
      std::string trace;
      ASSERT_EQ(fs_trace::TracedRun(std::string("-v ") + c.volume, &trace), c.status) << trace;
      const std::vector<fs_trace::Event> events = fs_trace::Events(trace);
      ASSERT_FALSE(events.empty()) << trace;
      Moves unwritten = c.fifos;
      if (!c.pair.empty()) {
        // Which name of the pair is written depends on the directory's order;
        // the other is a second name of the same copy.
        const bool first = fs_trace::Written(events, c.pair[0].second);
        EXPECT_NE(first, fs_trace::Written(events, c.pair[1].second))
            << "not exactly one name of the pair written\n"
            << trace;
        moves.push_back(c.pair[first ? 0 : 1]);
        unwritten.push_back(c.pair[first ? 1 : 0]);
        struct stat written, second;
        ASSERT_EQ(lstat(c.pair[first ? 0 : 1].second.c_str(), &written), 0);
        ASSERT_EQ(lstat(c.pair[first ? 1 : 0].second.c_str(), &second), 0);
        EXPECT_EQ(second.st_ino, written.st_ino) << "the pair is split";
        EXPECT_EQ(written.st_nlink, 2u);
        EXPECT_EQ(sandbox::ReadFile(c.pair[0].second), "pair\n");
      }
      for (const auto &m : c.fifos) {
        struct stat st;
        ASSERT_EQ(lstat(m.second.c_str(), &st), 0) << m.second;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << m.second;
      }
      // A copy is renamed into place before its source leaves its name, and
      // the directory it was renamed into is synced in between; the index of
      // that rename, or events.size() when it failed.
      const auto placedBeforeTheSourceLeaves = [&events, &trace](const std::string &source,
                                                                 const std::string &copy) {
        EXPECT_TRUE(sandbox::Exists(copy));
        const size_t leaves = fs_trace::SourceLeaves(events, source);
        EXPECT_LT(leaves, events.size()) << "the source never left its name\n" << trace;
        const size_t placed = fs_trace::PlacedAt(events, copy);
        if (placed >= leaves) {
          ADD_FAILURE() << "not renamed into place before the source left\n" << trace;
          return events.size();
        }
        EXPECT_TRUE(fs_trace::SyncedBetween(events, fs_trace::Parent(events[placed].to),
                                            VolumeOf(copy), placed + 1, leaves))
            << "the directory renamed into is not synced before the source leaves\n"
            << trace;
        return placed;
      };
      for (const auto &m : moves) {
        SCOPED_TRACE(m.first + " -> " + m.second);
        const size_t leaves = fs_trace::SourceLeaves(events, m.first);
        EXPECT_TRUE(fs_trace::SyncedBefore(events, m.second, VolumeOf(m.second), leaves)) << trace;
        const size_t placed = placedBeforeTheSourceLeaves(m.first, m.second);
        if (placed == events.size()) continue;
        EXPECT_TRUE(fs_trace::SyncedBefore(events, m.second, VolumeOf(m.second), placed)) << trace;
      }
      for (const auto &m : unwritten) {
        SCOPED_TRACE(m.first + " -> " + m.second);
        placedBeforeTheSourceLeaves(m.first, m.second);
      }
      if (c.staged) {
        const std::string list = std::string(c.volume) + "/checksum.vark";
        const size_t listed = fs_trace::RenamedTo(events, list);
        ASSERT_LT(listed, events.size()) << trace;
        EXPECT_TRUE(fs_trace::SyncedBefore(events, c.staged, c.volume, listed)) << trace;
        // The checksum file is on disk before it takes its name, and the name
        // before the run reports the archive staged (its next progress
        // record, C:70).
        EXPECT_TRUE(fs_trace::SyncedBefore(events, list, c.volume, listed))
            << "the checksum file is renamed to its name before it is synced\n"
            << trace;
        const size_t reported = fs_trace::FirstWriteAfter(events, "/tmp/update.progress", listed);
        ASSERT_LT(reported, events.size()) << trace;
        EXPECT_TRUE(fs_trace::SyncedBetween(events, c.volume, c.volume, listed + 1, reported))
            << "the volume is not synced between the checksum file's rename and the next "
               "progress record\n"
            << trace;
      }
      if (c.leftover) {
        const size_t back = fs_trace::RenamedTo(events, pkg + "/" + c.leftover);
        EXPECT_LT(back, events.size()) << trace;
        EXPECT_TRUE(fs_trace::SyncedBetween(events, "", VolumeOf(pkg), 0, back))
            << "the leftover is renamed into the package before its file system is synced\n"
            << trace;
      }
    });
  }
}

// What a move keeps of each entry below dir, by its name below dir: kind,
// owner, mode, times, link count, size and allocated blocks (a hole stays a
// hole), the device number, a link's target, a file's content, the extended
// attributes, and for a name of an inode with more than one link, the
// first name of that inode below dir.
std::map<std::string, std::string> Kept(const std::string &dir) {
  std::map<std::string, std::string> kept;
  std::map<std::pair<dev_t, ino_t>, std::string> firstNames;
  std::function<void(const std::string &)> walk = [&](const std::string &rel) {
    const std::string path = rel.empty() ? dir : dir + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << path << ": " << strerror(errno);
      return;
    }
    char line[256];
    snprintf(line, sizeof line, "%06o %u:%u atime %lld.%09ld mtime %lld.%09ld", st.st_mode,
             st.st_uid, st.st_gid, static_cast<long long>(st.st_atim.tv_sec), st.st_atim.tv_nsec,
             static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    std::string k = line;
    // Reading a link's target touches its access time.
    if (S_ISLNK(st.st_mode)) k.erase(k.find(" atime"), k.find(" mtime") - k.find(" atime"));
    k += " links " + std::to_string(st.st_nlink);
    if (!S_ISDIR(st.st_mode)) {
      k += " size " + std::to_string(st.st_size) + " blocks " + std::to_string(st.st_blocks);
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      k += " device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      k += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (S_ISREG(st.st_mode)) {
      // Read without touching its access time.
      const int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
      std::string content(static_cast<size_t>(st.st_size), '\0');
      const ssize_t n = fd < 0 ? -1 : pread(fd, content.data(), content.size(), 0);
      if (fd >= 0) close(fd);
      k += " content " + (n == st.st_size ? content : "(unreadable)");
    }
    char names[4096];
    const ssize_t listed = llistxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> attributes;
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
      char value[256];
      const ssize_t n = lgetxattr(path.c_str(), names + at, value, sizeof value);
      attributes.push_back(std::string(names + at) + "=" +
                           std::string(value, n > 0 ? static_cast<size_t>(n) : 0));
    }
    std::sort(attributes.begin(), attributes.end());
    for (const std::string &a : attributes) k += " " + a;
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
      k += " linked to " +
           firstNames.emplace(std::make_pair(st.st_dev, st.st_ino), rel).first->second;
    }
    kept[rel.empty() ? "." : rel] = k;
    if (!S_ISDIR(st.st_mode)) return;
    std::vector<std::string> entries;
    DIR *d = fdopendir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME | O_CLOEXEC));
    if (d == nullptr) return;
    while (const struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) entries.push_back(e->d_name);
    }
    closedir(d);
    std::sort(entries.begin(), entries.end());
    for (const std::string &e : entries) walk(rel.empty() ? e : rel + "/" + e);
  };
  walk("");
  return kept;
}

// The entries in which two descriptions by Kept differ, one a line.
std::string Differences(const std::map<std::string, std::string> &a,
                        const std::map<std::string, std::string> &b) {
  std::map<std::string, std::pair<std::string, std::string>> both;
  for (const auto &kv : a) both[kv.first].first = kv.second;
  for (const auto &kv : b) both[kv.first].second = kv.second;
  std::string text;
  for (const auto &kv : both) {
    if (kv.second.first != kv.second.second) {
      text += kv.first + ":\n  " + kv.second.first + "\n  " + kv.second.second + "\n";
    }
  }
  return text;
}

// A tree that holds what a plain copy loses, at dir: a hard-linked pair,
// extended attributes (the file capabilities of another account's
// set-user-ID file among them), a sparse file, a FIFO, a socket, a device
// node, a link, another account's directory, and a branch 100 directories
// deep; every entry with times of its own. true when it was all made.
bool Planted(const std::string &dir) {
  bool made = true;
  auto ok = [&made](int r, const std::string &what) {
    if (r == 0) return;
    ADD_FAILURE() << what << ": " << strerror(errno);
    made = false;
  };
  const std::string a = dir + "/A.spk";
  ok(!sandbox::WriteFile(a, "package a\n", 0640), "write " + a);
  ok(link(a.c_str(), (dir + "/A-again.spk").c_str()), "link");
  ok(setxattr(a.c_str(), "user.origin", "mirror", 6, 0), "user attribute");
  ok(setxattr(a.c_str(), "trusted.note", "kept", 4, 0), "trusted attribute");
  const std::string tool = dir + "/tool";
  ok(!sandbox::WriteFile(tool, "#!/bin/sh\n", 0755), "write " + tool);
  ok(chown(tool.c_str(), sandbox::kTestUid, sandbox::kTestGid), "chown tool");
  ok(chmod(tool.c_str(), 04755), "chmod tool");
  // Version 2 file capabilities: effective, CAP_NET_RAW permitted.
  const unsigned char caps[20] = {0x01, 0, 0, 0x02, 0, 0x20};
  ok(setxattr(tool.c_str(), "security.capability", caps, sizeof caps, 0), "capabilities");
  const int fd = open((dir + "/sparse.img").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ok(fd < 0 || pwrite(fd, "head", 4, 0) != 4 || pwrite(fd, "middle", 6, 8 << 20) != 6 ||
         ftruncate(fd, 16 << 20) != 0 || close(fd) != 0,
     "sparse.img");
  ok(mkfifo((dir + "/pipe").c_str(), 0620), "mkfifo");
  ok(chown((dir + "/pipe").c_str(), sandbox::kTestUid, sandbox::kTestGid), "chown pipe");
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/socket", dir.c_str());
  ok(bind(sock, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr), "bind");
  close(sock);
  ok(mknod((dir + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), "mknod");
  ok(symlink("A.spk", (dir + "/link").c_str()), "symlink");
  ok(lchown((dir + "/link").c_str(), sandbox::kTestUid, sandbox::kTestGid), "lchown");
  const std::string theirs = dir + "/theirs";
  ok(!sandbox::WriteFile(theirs + "/B.spk", "package b\n", 0600), "write " + theirs + "/B.spk");
  ok(chown((theirs + "/B.spk").c_str(), sandbox::kTestUid, sandbox::kTestGid), "chown B");
  ok(chown(theirs.c_str(), sandbox::kTestUid, sandbox::kTestGid), "chown theirs");
  ok(chmod(theirs.c_str(), 02750), "chmod theirs");
  ok(setxattr(theirs.c_str(), "user.kind", "dir", 3, 0), "attribute of a directory");
  std::string deep = dir;
  for (int i = 0; i < 100; ++i) deep += "/d";
  ok(!sandbox::WriteFile(deep + "/bottom.spk", "at the bottom\n"), "write " + deep + "/bottom.spk");
  // Times of their own, the deepest entries first: a directory's times
  // change while entries are made in it.
  std::vector<std::string> names;
  for (const auto &kv : Kept(dir)) names.push_back(kv.first);
  std::stable_sort(names.begin(), names.end(), [](const std::string &x, const std::string &y) {
    return std::count(x.begin(), x.end(), '/') > std::count(y.begin(), y.end(), '/');
  });
  long n = 0;
  for (const std::string &name : names) {
    const struct timespec times[2] = {{1000000000 + n, 123456789}, {1200000000 + n, 987654321}};
    ++n;
    ok(utimensat(AT_FDCWD, (name == "." ? dir : dir + "/" + name).c_str(), times,
                 AT_SYMLINK_NOFOLLOW),
       "times of " + name);
  }
  return made;
}

// Moved across file systems, both ways, a tree stays as it was: nothing is
// refused, no owner, mode or time changed, no hard link split, no attribute
// dropped, no hole filled, and the source is gone. What /bin/mv makes of the
// same tree is a cross-check where mv keeps an entry as it was (what it
// keeps depends on how it was built and on /etc/xattr.conf).
TEST(MovesAcrossFileSystems, KeepWhatMvKeeps) {
  struct Case {
    const char *label;
    const char *source;  // the tree that the updater moves
    const char *moved;   // where it goes
    std::function<bool()> move;
  } cases[] = {
      {"package to volume", "/volume1/upd@te/packages", "/volume2/VarkUpgradePackages",
       [] {
         UPDTMovePackageArchives();
         return true;
       }},
      {"volume to package", "/volume2/VarkUpgradePackages", "/volume1/upd@te/packages",
       [] { return UPDTPutBack("VarkUpgradePackages", "packages") == 0; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Appliance a;
    a.AddVolume({"/volume1", 64 << 20, sandbox::FsType::kExt4})
        .AddVolume({"/volume2", 64 << 20, sandbox::FsType::kExt4})
        .AddDir(kUpd)
        .AddDir("/volume1/mv")
        .AddDir("/volume2/mv");
    sandbox::Run(a, [&c] {
      Enter("/volume2");
      const std::string source = c.source;
      const std::string moved = c.moved;
      // The same tree beside it, for mv.
      const std::string mvSource = VolumeOf(source) + "/mv/tree";
      const std::string mvMoved = VolumeOf(moved) + "/mv/tree";
      ASSERT_TRUE(Planted(source));
      ASSERT_TRUE(Planted(mvSource));
      const std::map<std::string, std::string> before = Kept(source);
      ASSERT_EQ(Differences(before, Kept(mvSource)), "");
      // Whatever mv makes of it: only the entries it keeps as they were are
      // compared.
      const int mvStatus = system(("/bin/mv " + mvSource + " " + mvMoved).c_str());
      std::map<std::string, std::string> byMv;
      if (sandbox::Exists(mvMoved)) {
        for (const auto &kv : Kept(mvMoved)) {
          const auto was = before.find(kv.first);
          if (was != before.end() && was->second == kv.second) byMv.insert(kv);
        }
      }
      const size_t mark = sandbox::SyslogMark();
      EXPECT_TRUE(c.move()) << logmatch::TextsSince(mark);
      EXPECT_FALSE(sandbox::Exists(source)) << logmatch::TextsSince(mark);
      const std::map<std::string, std::string> after = Kept(moved);
      EXPECT_EQ(Differences(after, before), "") << logmatch::TextsSince(mark);
      std::map<std::string, std::string> crossChecked;
      for (const auto &kv : byMv) {
        const auto got = after.find(kv.first);
        crossChecked[kv.first] = got == after.end() ? "(missing)" : got->second;
      }
      EXPECT_EQ(Differences(crossChecked, byMv), "")
          << "mv exited with " << mvStatus << "; it kept " << byMv.size() << " of " << before.size()
          << " entries as they were\n"
          << logmatch::TextsSince(mark);
    });
  }
}

// The file at path, or the tree below the directory at path.
Tree Whole(const std::string &path) {
  const Tree below = tree::Snapshot(path);
  return below.empty() ? Tree{{"", sandbox::ReadFile(path).value_or("(none)")}} : below;
}

// A copy whose sync failed is not known to be on disk: the move fails, the
// source stays where it was, and nothing of the copy is left, the name it
// was renamed to included.
TEST(MovesAcrossFileSystems, AFailedSyncIsNoCopy) {
  const std::string upd = kUpd;
  struct Case {
    const char *label;
    sync_hook::Call call;
    const char *synced;  // the directory whose sync fails, or one on the file system
    std::function<bool()> move;
    std::string source;  // stays
    const char *copy;    // is not there
    std::vector<std::string> logs;
    const char *volume = "/volume2";  // the work volume
  } cases[] = {
      {"packages to the volume: the volume's directory after the rename",
       sync_hook::kFsync,
       "/volume2",
       [] {
         UPDTMovePackageArchives();
         return !sandbox::Exists("/volume1/upd@te/packages");
       },
       upd + "/packages",
       "/volume2/VarkUpgradePackages",
       {"updater.c:% failed to sync /volume2 [Input/output error]",
        "updater.c:% mv packages to /volume2/VarkUpgradePackages fail."}},
      {"packages to the volume: the copy's file system",
       sync_hook::kSyncfs,
       "/volume2",
       [] {
         UPDTMovePackageArchives();
         return !sandbox::Exists("/volume1/upd@te/packages");
       },
       upd + "/packages",
       "/volume2/VarkUpgradePackages",
       {"updater.c:% fail to copy /volume1/upd@te/packages to /volume2/VarkUpgradePackages "
        "[Input/output error]",
        "updater.c:% mv packages to /volume2/VarkUpgradePackages fail."}},
      {"the system archive to the volume: the volume's directory after the rename",
       sync_hook::kFsync,
       "/volume2",
       [] { return UPDTMoveSystemArchive() == 0; },
       upd + "/hda1.tgz",
       "/volume2/VarkUpgrade.tar.gz",
       {"updater.c:% failed to sync /volume2 [Input/output error]",
        "updater.c:% UPDTExecute(/bin/mv -f /volume1/upd@te/hda1.tgz "
        "/volume2/VarkUpgrade.tar.gz) fail."}},
      {"packages put back: the package's directory after the rename",
       sync_hook::kFsync,
       kUpd,
       [] { return UPDTPutBack("VarkUpgradePackages", "packages") == 0; },
       "/volume2/VarkUpgradePackages",
       "/volume1/upd@te/packages",
       {"updater.c:% failed to sync /volume1/upd@te [Input/output error]",
        "updater.c:% fail to move /volume2/VarkUpgradePackages back to /volume1/upd@te/packages; "
        "kept as the package's only copy"}},
      {"packages put back on one file system: the package's directory after the rename",
       sync_hook::kFsync,
       kUpd,
       [] { return UPDTPutBack("VarkUpgradePackages", "packages") == 0; },
       "/volume1/VarkUpgradePackages",
       "/volume1/upd@te/packages",
       {"updater.c:% failed to sync /volume1/upd@te [Input/output error]",
        "updater.c:% fail to move /volume1/VarkUpgradePackages back to /volume1/upd@te/packages; "
        "kept as the package's only copy"},
       "/volume1"},
      {"packages put back: the copy's file system",
       sync_hook::kSyncfs,
       kUpd,
       [] { return UPDTPutBack("VarkUpgradePackages", "packages") == 0; },
       "/volume2/VarkUpgradePackages",
       "/volume1/upd@te/packages",
       {"updater.c:% fail to copy /volume2/VarkUpgradePackages to /volume1/upd@te/packages "
        "[Input/output error]",
        "updater.c:% fail to move /volume2/VarkUpgradePackages back to /volume1/upd@te/packages; "
        "kept as the package's only copy"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Appliance a = PutBackBox();
    a.AddVolume({"/volume2", 8 << 20}).AddFile(upd + "/hda1.tgz", "archive\n");
    if (c.source != upd + "/hda1.tgz") {
      a.AddFile(c.source + "/A.spk", "a\n").AddFile(c.source + "/sub/B.spk", "b\n");
    }
    sandbox::Run(a, [&c] {
      Enter(c.volume);
      const Tree before = Whole(c.source);
      const size_t mark = sandbox::SyslogMark();
      {
        sync_hook::FailSync fail(c.call, c.synced);
        ASSERT_TRUE(fail.armed());
        EXPECT_FALSE(c.move()) << logmatch::TextsSince(mark);
        EXPECT_GE(fail.failed(), 1);
      }
      EXPECT_EQ(Whole(c.source), before);
      EXPECT_FALSE(sandbox::Exists(c.copy)) << logmatch::TextsSince(mark);
      EXPECT_FALSE(sandbox::Exists("/volume2/.VarkUpgrade.tmp"));
      EXPECT_FALSE(sandbox::Exists("/volume1/upd@te/.putback"));
      for (const std::string &log : c.logs) {
        EXPECT_EQ(logmatch::CountSince(mark, log), 1) << log << "\n" << logmatch::TextsSince(mark);
      }
    });
  }
}

// A whole leftover in the put-back folder counts only once it is on disk
// under the package's name: while a sync fails it stays where it is, whole,
// and the next run puts it back.
TEST(StagingPutBack, LeftoverWhoseSyncFailsStaysForTheNextRun) {
  const std::string kept = std::string(kUpd) + "/.putback/packages";
  struct Case {
    const char *label;
    sync_hook::Call call;
    const char *synced;
    const char *log;
  } cases[] = {
      {"the put-back folder's file system", sync_hook::kSyncfs, kUpd,
       "updater.c:% failed to sync /volume1/upd@te/.putback/packages [Input/output error]; kept "
       "there"},
      {"the package's directory after the rename", sync_hook::kFsync, kUpd,
       "updater.c:% failed to sync /volume1/upd@te [Input/output error]; "
       "/volume1/upd@te/.putback/packages kept there"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(PutBackBox(), [&] {
      Enter();
      ASSERT_EQ(chdir(kUpd), 0);
      ASSERT_TRUE(sandbox::WriteFile("packages/A.spk", "a\n"));
      ASSERT_TRUE(sandbox::WriteFile("packages/sub/B.spk", "b\n"));
      ASSERT_EQ(system("/usr/bin/cksum -o 3 packages/A.spk packages/sub/B.spk > checksum.vark && "
                       "mkdir -m 700 .putback && mv packages .putback/"),
                0);
      const Tree whole = tree::Snapshot(kept);
      const size_t mark = sandbox::SyslogMark();
      {
        sync_hook::FailSync fail(c.call, c.synced);
        ASSERT_TRUE(fail.armed());
        EXPECT_EQ(UPDTFinishPutBack("packages"), 0) << logmatch::TextsSince(mark);
        EXPECT_GE(fail.failed(), 1);
      }
      EXPECT_EQ(tree::Snapshot(kept), whole);
      EXPECT_FALSE(sandbox::Exists(std::string(kUpd) + "/packages"));
      EXPECT_EQ(logmatch::CountSince(mark, c.log), 1) << logmatch::TextsSince(mark);
      // The next run.
      EXPECT_EQ(UPDTFinishPutBack("packages"), 1) << logmatch::TextsSince(mark);
      EXPECT_EQ(tree::Snapshot(std::string(kUpd) + "/packages"), whole);
      EXPECT_FALSE(sandbox::Exists(std::string(kUpd) + "/.putback"));
    });
  }
}

}  // namespace
