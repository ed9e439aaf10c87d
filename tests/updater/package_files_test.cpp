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
// a whole copy of what the package lacks goes into place, anything else
// (a copy cut short, a directory short of a file, a copy of what the package
// has) goes, and the folder with it.
TEST(StagingPutBack, LeftoversAreFinishedOrRemoved) {
  const std::string putBack = std::string(kUpd) + "/.putback";
  struct Case {
    const char *label;
    std::function<void()> leave;  // what the killed run left, the package as it was then
    std::map<std::string, std::string> package;  // the package afterwards, checksum.vark aside
    const char *log;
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
      EXPECT_FALSE(sandbox::Exists(putBack));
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
      // The package's directory is a share that every account may write.
      {"another account's directory at .putback, holding the package's archive", pkg + "/.putback",
       [pkg](const std::string &n) {
         ASSERT_EQ(chmod(pkg.c_str(), 0777), 0);
         ASSERT_TRUE(planted::Dir(n, 0755));
         ASSERT_TRUE(planted::File(n + "/hda1.tgz", "theirs\n"));
       },
       false, false},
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
      const sandbox::RunResult r = sandbox::RunUpdater({}, sample::RunOptions());
      EXPECT_EQ(r.exit_status, c.refused ? 12 : 0) << r;
      EXPECT_EQ(tree::Snapshot(kVictim), victim) << r;
      const bool stays = c.refused && c.staysIfRefused;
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
      if (!c.refused) {
        EXPECT_EQ(sandbox::ReadFile("/volume1/VarkUpgradePackages/Backup.spk"), "package one\n");
      }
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

// ---------------------------------------------------------------------------
// The order of the run's writes, as strace sees every process of the run

// A write, a sync, a removal or a rename that succeeded.
struct Event {
  enum Kind { kWrite, kSyncFile, kSyncFileSystem, kSyncAll, kRemove, kRename } kind;
  std::string path;  // the file written or synced, a file of the file system synced,
                     // the name removed or renamed
  std::string to;    // a rename's new name
};

// The arguments of a traced call ("3</volume1>, \"name\", 0"), split at the
// commas between them: a descriptor as the path strace shows for it, a
// string without its quotes.
std::vector<std::string> Arguments(const std::string &text) {
  std::vector<std::string> args;
  std::string cur;
  bool quoted = false;
  int angle = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) {
        cur += text[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      if (angle++ == 0) cur.clear();  // "3</path>": the path alone
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == ',' && angle == 0) {
      args.push_back(cur);
      cur.clear();
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
    } else {
      cur += c;
    }
  }
  args.push_back(cur);
  return args;
}

std::string At(const std::string &dir, const std::string &name) {
  return !name.empty() && name[0] == '/' ? name : dir + "/" + name;
}

// The events of an strace -f -y output, in the order the calls ended.
std::vector<Event> Events(const std::string &trace) {
  std::vector<Event> events;
  std::map<std::string, std::string> unfinished;  // pid -> the call's start
  size_t pos = 0;
  while (pos < trace.size()) {
    const size_t end = trace.find('\n', pos);
    std::string line = trace.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? trace.size() : end + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string pid = line.substr(0, space);
    line = line.substr(line.find_first_not_of(' ', space));
    const size_t cut = line.find(" <unfinished ...>");
    if (cut != std::string::npos) {
      unfinished[pid] = line.substr(0, cut);
      continue;
    }
    if (line.rfind("<... ", 0) == 0) {
      const size_t resumed = line.find(" resumed>");
      if (resumed == std::string::npos || !unfinished.count(pid)) continue;
      line = unfinished[pid] + line.substr(resumed + 9);
      unfinished.erase(pid);
    }
    // "call(arguments)<blanks> = result"
    const size_t open = line.find('(');
    const size_t equals = line.rfind(" = ");
    if (open == std::string::npos || equals == std::string::npos) continue;
    if (line[equals + 3] == '-' || line[equals + 3] == '?') continue;  // failed calls
    const bool wrote = line.compare(equals + 3, std::string::npos, "0") != 0;
    const size_t close = line.find_last_not_of(' ', equals);
    if (close == std::string::npos || close <= open || line[close] != ')') continue;
    const std::string call = line.substr(0, open);
    const std::vector<std::string> a = Arguments(line.substr(open + 1, close - open - 1));
    if (call == "write" || call == "pwrite64" || call == "writev" || call == "pwritev" ||
        call == "pwritev2" || call == "sendfile" || call == "ftruncate") {
      if (wrote || call == "ftruncate") events.push_back({Event::kWrite, a[0], ""});
    } else if ((call == "copy_file_range" || call == "splice") && a.size() >= 3) {
      if (wrote) events.push_back({Event::kWrite, a[2], ""});
    } else if (wrote) {
      // A call of the others that did not end with 0.
    } else if (call == "fsync" || call == "fdatasync") {
      events.push_back({Event::kSyncFile, a[0], ""});
    } else if (call == "syncfs") {
      events.push_back({Event::kSyncFileSystem, a[0], ""});
    } else if (call == "sync") {
      events.push_back({Event::kSyncAll, "", ""});
    } else if (call == "unlink" || call == "rmdir") {
      events.push_back({Event::kRemove, a[0], ""});
    } else if (call == "unlinkat" && a.size() >= 2) {
      events.push_back({Event::kRemove, At(a[0], a[1]), ""});
    } else if (call == "rename" && a.size() >= 2) {
      events.push_back({Event::kRename, a[0], a[1]});
    } else if ((call == "renameat" || call == "renameat2") && a.size() >= 4) {
      events.push_back({Event::kRename, At(a[0], a[1]), At(a[2], a[3])});
    }
  }
  return events;
}

bool Below(const std::string &path, const std::string &dir) {
  return path == dir || path.rfind(dir + "/", 0) == 0;
}

// The volume ("/volume2") that holds path.
std::string VolumeOf(const std::string &path) { return path.substr(0, path.find('/', 1)); }

// The first event that takes source away from its name: its removal, or a
// rename of it or of a directory above it. events.size() when none does.
size_t SourceLeaves(const std::vector<Event> &events, const std::string &source) {
  for (size_t i = 0; i < events.size(); ++i) {
    const Event &e = events[i];
    if ((e.kind == Event::kRemove || e.kind == Event::kRename) && Below(source, e.path)) return i;
  }
  return events.size();
}

// Whether the file that ends as `copy` was written, and then synced, before
// events[limit]: under any name it had on the way (renames of it or of a
// directory above it), the last write to it is followed by a sync of it, of
// its file system, or of all.
bool SyncedBefore(const std::vector<Event> &events, const std::string &copy, size_t limit) {
  std::vector<std::string> names = {copy};
  for (size_t i = events.size(); i-- > 0;) {
    const Event &e = events[i];
    if (e.kind != Event::kRename) continue;
    for (size_t n = 0; n < names.size(); ++n) {
      if (Below(names[n], e.to)) names.push_back(e.path + names[n].substr(e.to.size()));
    }
  }
  auto isCopy = [&names](const std::string &path) {
    return std::find(names.begin(), names.end(), path) != names.end();
  };
  size_t lastWrite = events.size();
  for (size_t i = 0; i < limit && i < events.size(); ++i) {
    if (events[i].kind == Event::kWrite && isCopy(events[i].path)) lastWrite = i;
  }
  if (lastWrite == events.size()) {
    ADD_FAILURE() << copy << " was never written";
    return false;
  }
  for (size_t i = lastWrite + 1; i < limit && i < events.size(); ++i) {
    const Event &e = events[i];
    if (e.kind == Event::kSyncAll) return true;
    if (e.kind == Event::kSyncFileSystem && VolumeOf(e.path) == VolumeOf(copy)) return true;
    if (e.kind == Event::kSyncFile && isCopy(e.path)) return true;
  }
  return false;
}

// The index of the rename that puts a file in place as name.
size_t RenamedTo(const std::vector<Event> &events, const std::string &name) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == Event::kRename && events[i].to == name) return i;
  }
  return events.size();
}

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
      // Started from the body, not through the sandbox's runner, which
      // traces what it runs itself; a leak check cannot work under a tracer.
      const int status = system(
          ("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
           "/usr/bin/strace -f -qq -y -o /run/trace -e signal=none "
           "-e trace=write,pwrite64,writev,pwritev,pwritev2,sendfile,copy_file_range,splice,"
           "ftruncate,fsync,fdatasync,syncfs,sync,unlink,unlinkat,rmdir,rename,renameat,renameat2 "
           "-s 0 " +
           std::string(sample::kPackageDir) + "/updater -v /volume2 >/run/out 2>&1")
              .c_str());
      const std::string trace = sandbox::ReadFile("/run/trace").value_or("");
      ASSERT_TRUE(WIFEXITED(status)) << status;
      ASSERT_EQ(WEXITSTATUS(status), c.status)
          << sandbox::ReadFile("/run/out").value_or("") << trace;
      const std::vector<Event> events = Events(trace);
      ASSERT_FALSE(events.empty()) << trace;
      for (const auto &m : moves) {
        SCOPED_TRACE(m.first + " -> " + m.second);
        EXPECT_TRUE(sandbox::Exists(m.second));
        const size_t leaves = SourceLeaves(events, m.first);
        EXPECT_LT(leaves, events.size()) << "the source never left its name\n" << trace;
        EXPECT_TRUE(SyncedBefore(events, m.second, leaves)) << trace;
      }
      if (c.staged) {
        const size_t listed = RenamedTo(events, "/volume2/checksum.vark");
        EXPECT_LT(listed, events.size()) << trace;
        EXPECT_TRUE(SyncedBefore(events, c.staged, listed)) << trace;
      }
    });
  }
}

}  // namespace
