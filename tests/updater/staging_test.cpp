// Staging of the system archive: the progress value, the room to unpack,
// the checksum file, the unpacking child and the package archives, called
// directly in the sandbox appliance.
#include "updater/staging.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/checksum.h"
#include "tests/sandbox/pattern.h"
#include "tests/sandbox/planted.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/tree.h"
#include "tests/support/log_match.h"
#include "updater/settings.h"

namespace {

using Tree = std::map<std::string, std::string>;

constexpr char kUpd[] = "/volume1/upd@te";

TEST(StagingPercent, StaysWithinZeroToSeventy) {
  struct Case {
    const char *label;
    int64_t bytes, extractKiB;
    int percent;
  } cases[] = {
      {"nothing written", 0, 1000, 0},
      {"half", 500 * 1024, 1000, 35},
      {"all", 1000 * 1024, 1000, 70},
      {"90 % truncates to 62", 900 * 1024, 1000, 62},
      {"more than declared", 1400 * 1024, 1000, 70},
      {"far more than declared", INT64_C(1) << 50, 1, 70},
      {"declared 0", 1 << 20, 0, 0},
      {"declared negative", 1 << 20, -5, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(UPDTStagingPercent(c.bytes, c.extractKiB), c.percent);
  }
}

TEST(StagingRoom, NeedPlusTenMiB) {
  auto patch = [](int64_t a, int64_t b, int64_t c, int64_t d) {
    PatchVersion p = {};
    p.extractSize = a;
    p.packageExtractSize = b;
    p.indexdbExtractSize = c;
    p.varkhdpackImgExtractSize = d;
    return p;
  };
  struct Case {
    const char *label;
    PatchVersion p;
    uint64_t freeKiB;
    int room;
  } cases[] = {
      {"exactly need + 10240", patch(100, 20, 3, 4), 127 + 10240, 1},
      {"one KiB less", patch(100, 20, 3, 4), 127 + 10239, 0},
      {"sizes adding up to 0", patch(0, 0, 0, 0), UINT64_MAX, 0},
      {"negative sum", patch(-50, 10, 0, 0), UINT64_MAX, 0},
      // Wrapped around, the sum would be 2 KiB and fit anywhere.
      {"overflowing sum", patch(INT64_MAX, INT64_MAX, 2, 2), UINT64_MAX, 0},
      {"need near the top", patch(INT64_MAX - 5, 0, 0, 0), UINT64_MAX, 1},
      // A negative size is no size: it offsets none of the others.
      {"-1 beside the others", patch(100, -1, 3, 4), UINT64_MAX, 0},
      {"-10240 beside the others", patch(100, 20, -10240, 20000), UINT64_MAX, 0},
      {"the archive's size -1", patch(-1, 20, 3, 4), UINT64_MAX, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(UPDTStagingHasRoom(&c.p, c.freeKiB), c.room);
  }
}

// A volume, a package with a real system archive, and the run settings the
// staging reads.
sandbox::Appliance Box() {
  sandbox::Appliance a;
  a.AddVolume({"/volume1", 32 << 20}).AddDir(kUpd);
  return a;
}

PatchVersion Enter(bool room) {
  snprintf(gWorkVolume, sizeof gWorkVolume, "%s", "/volume1");
  snprintf(gUpdateDir, sizeof gUpdateDir, "%s", kUpd);
  gArchiveMoved = 0;
  EXPECT_EQ(chdir(kUpd), 0);
  EXPECT_EQ(system("/bin/dd if=/dev/urandom of=/run/sys.tar bs=1k count=200 2>/dev/null && "
                   "/usr/bin/xz -1 -c /run/sys.tar > /volume1/upd@te/hda1.tgz"),
            0);
  EXPECT_TRUE(sandbox::WriteFile(std::string(kUpd) + "/packages/A.spk", "new package\n"));
  PatchVersion p = {};
  p.extractSize = 200;
  p.packageExtractSize = room ? 1 : 1 << 30;
  return p;
}

// The checksum tool's line is checked before it is written; a failure after
// the move puts the archive back into the package instead of deleting the
// only copy.
TEST(StagingChecksum, ToolOutputIsCheckedAndTheMovedArchiveGoesBack) {
  struct Case {
    const char *label;
    const char *fault;  // control line of the cksum stand-in
    const char *log;
  } cases[] = {
      {"tool fails", "fail 1", "updater.c:% cksum of VarkUpgrade.tar.gz failed, wait status 256"},
      {"tool prints nothing", "silent 1",
       "updater.c:% cksum of VarkUpgrade.tar.gz gave no checksum and size: []"},
      // Its line looks right, but the tool did not end well.
      {"tool prints its line and fails", "",
       "updater.c:% cksum of VarkUpgrade.tar.gz failed, wait status 256"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(Box(), [&c] {
      PatchVersion p = Enter(false);
      const std::string archive = sandbox::ReadFile(std::string(kUpd) + "/hda1.tgz").value();
      if (c.fault[0] != '\0') {
        ASSERT_TRUE(sandbox::WriteFile("/tmp/.cksum-standin", std::string(c.fault) + "\n"));
      } else {
        ASSERT_EQ(system("cp /usr/bin/cksum /run/cksum.real"), 0);
        ASSERT_TRUE(sandbox::WriteFile("/usr/bin/cksum",
                                       "#!/bin/sh\n/run/cksum.real \"$@\"\nexit 1\n", 0755));
      }
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTStageSystemArchive(&p, 0), -1);
      EXPECT_EQ(logmatch::CountSince(mark, c.log), 1) << logmatch::TextsSince(mark);
      EXPECT_EQ(logmatch::CountSince(mark,
                                     "updater.c:% Failed to write checksum of "
                                     "/volume1/VarkUpgrade.tar.gz under /volume1"),
                1)
          << logmatch::TextsSince(mark);
      EXPECT_EQ(sandbox::ReadFile(std::string(kUpd) + "/hda1.tgz"), archive);
      EXPECT_FALSE(sandbox::Exists("/volume1/VarkUpgrade.tar.gz"));
      EXPECT_FALSE(sandbox::Exists("/volume1/checksum.vark"));
      EXPECT_TRUE(sandbox::Exists(std::string(kUpd) + "/packages/A.spk"));
      EXPECT_EQ(gArchiveMoved, 0);
    });
  }
}

// The line replaces what was there through a new file: an earlier list, or
// a link someone put there, which is not followed.
TEST(StagingChecksum, LineVerifiesAndReplacesWhatWasThere) {
  struct Case {
    const char *label;
    std::function<void()> plant;
  } cases[] = {
      {"an earlier list",
       [] { ASSERT_TRUE(sandbox::WriteFile("/volume1/checksum.vark", "old line\nold line\n")); }},
      {"a link to another file",
       [] { ASSERT_EQ(symlink("/run/victim", "/volume1/checksum.vark"), 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Appliance a = Box();
    a.AddFile("/run/victim", "victim\n");
    sandbox::Run(a, [&c] {
      PatchVersion p = Enter(true);
      c.plant();
      EXPECT_EQ(UPDTStageSystemArchive(&p, 0), 0);
      const std::string list = sandbox::ReadFile("/volume1/checksum.vark").value_or("");
      EXPECT_TRUE(pattern::Like(list, "% 204800 VarkUpgrade.tar % %\n")) << list;
      EXPECT_EQ(VARKChecksumVerifyDir("/volume1"), 0);
      EXPECT_EQ(sandbox::ReadFile("/run/victim"), "victim\n");
      struct stat st;
      ASSERT_EQ(lstat("/volume1/checksum.vark", &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      // Nothing else is left beside it.
      std::vector<std::string> names;
      for (const auto &kv : tree::Snapshot("/volume1"))
        if (kv.first.rfind("upd@te", 0) != 0) names.push_back(kv.first);
      EXPECT_EQ(names, (std::vector<std::string>{"VarkUpgrade.tar", "VarkUpgradePackages",
                                                 "VarkUpgradePackages/A.spk", "checksum.vark"}));
    });
  }
}

// A size of the package's VERSION that is negative or no number is no room
// to unpack: the archive is moved, however large the other sizes are.
TEST(StagingRoom, NegativeOrNoNumberSizeMoves) {
  for (const char *size : {"-1", "-10240", "abc"}) {
    SCOPED_TRACE(size);
    sandbox::Run(Box(), [size] {
      Enter(true);
      ASSERT_TRUE(sandbox::WriteFile(std::string(kUpd) + "/VERSION",
                                     "unique=\"u\"\nmajorversion=\"7\"\nminorversion=\"1\"\n"
                                     "buildphase=\"0\"\nbuildnumber=\"42218\"\n"
                                     "extractsize=\"200\"\nindexdbextractsize=\"20000\"\n"
                                     "varkhdpackimgextractsize=\"0\"\npackageextractsize=\"" +
                                         std::string(size) + "\"\n"));
      PatchVersion p = {};
      int err = 0;
      ASSERT_EQ(UPDTGetPatchVersion(kUpd, &p, &err), 0);
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTStageSystemArchive(&p, 0), 0);
      EXPECT_TRUE(sandbox::Exists("/volume1/VarkUpgrade.tar.gz")) << logmatch::TextsSince(mark);
      EXPECT_FALSE(sandbox::Exists("/volume1/VarkUpgrade.tar"));
      EXPECT_EQ(logmatch::CountSince(mark, "updater.c:% Bad parameters " +
                                               std::string(size[0] == '-' ? size : "-1")),
                1)
          << logmatch::TextsSince(mark);
    });
  }
}

// While the child runs, each record follows the target's size: half the
// declared size written gives C:35. The child goes on only once it has seen
// that record.
TEST(StagingUnpack, RecordsFollowTheTargetsSize) {
  sandbox::Appliance a = Box();
  a.timeout_seconds = 30;  // a child that never sees its record is ended
  sandbox::Run(a, [] {
    PatchVersion p = Enter(true);  // 200 KiB declared, 200 KiB unpacked
    ASSERT_TRUE(sandbox::WriteFile("/usr/bin/xz",
                                   "#!/bin/sh\nhead -c 102400 /run/sys.tar\n"
                                   "while ! grep -q '^C:35:' /tmp/update.progress; do :; done\n"
                                   "tail -c +102401 /run/sys.tar\n",
                                   0755));
    EXPECT_EQ(UPDTStageSystemArchive(&p, 1), 0);
    EXPECT_EQ(sandbox::ReadFile("/volume1/VarkUpgrade.tar"), sandbox::ReadFile("/run/sys.tar"));
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "C:70:      ");
  });
}

// A child that does not end by itself, however it ends, is no unpacking.
TEST(StagingUnpack, ChildKilledIsAFailure) {
  sandbox::Run(Box(), [] {
    PatchVersion p = Enter(true);
    ASSERT_TRUE(sandbox::WriteFile("/usr/bin/xz", "#!/bin/sh\necho partial\nkill -9 $$\n", 0755));
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(UPDTStageSystemArchive(&p, 1), -1);
    EXPECT_EQ(logmatch::CountSince(mark,
                                   "updater.c:% unpacking of /volume1/upd@te/hda1.tgz killed by "
                                   "signal 9"),
              1)
        << logmatch::TextsSince(mark);
    EXPECT_FALSE(sandbox::Exists("/volume1/VarkUpgrade.tar"));
    EXPECT_FALSE(sandbox::Exists("/volume1/checksum.vark"));
  });
}

// A child that someone else reaped leaves no status to judge: no unpacking,
// even though it ended well.
TEST(StagingUnpack, FailedWaitIsAFailure) {
  sandbox::Run(Box(), [] {
    PatchVersion p = Enter(true);
    // The child ends once the parent has written its first record; a
    // SIGCHLD handler takes its status away.
    ASSERT_TRUE(sandbox::WriteFile(
        "/usr/bin/xz", "#!/bin/sh\nwhile [ ! -s /tmp/update.progress ]; do :; done\nexit 0\n",
        0755));
    struct sigaction reap = {};
    reap.sa_handler = [](int) {
      const int saved = errno;
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      errno = saved;
    };
    ASSERT_EQ(sigaction(SIGCHLD, &reap, nullptr), 0);
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(UPDTStageSystemArchive(&p, 1), -1);
    signal(SIGCHLD, SIG_DFL);
    EXPECT_EQ(logmatch::CountSince(mark,
                                   "updater.c:% failed to wait for the unpacking of "
                                   "/volume1/upd@te/hda1.tgz [No child processes]"),
              1)
        << logmatch::TextsSince(mark);
    EXPECT_FALSE(sandbox::Exists("/volume1/VarkUpgrade.tar"));
    EXPECT_FALSE(sandbox::Exists("/volume1/checksum.vark"));
    EXPECT_TRUE(sandbox::Exists(std::string(kUpd) + "/hda1.tgz"));
  });
}

// A "packages" that lacks a file its checksum file lists: with a whole copy
// on the volume (a move that did not end) the package's part goes and the
// copy stays; without one the package was shipped so, and its packages are
// moved as they are. A checksum file that lists no file of "packages" tells
// nothing, and the packages are staged.
TEST(StagingPackages, ShortOfAListedFile) {
  struct Case {
    const char *label;
    bool listed;     // the checksum file lists the files of "packages"
    bool wholeCopy;  // the volume holds them all as "VarkUpgradePackages"
    std::map<std::string, std::string> staged;   // "VarkUpgradePackages" afterwards
    std::map<std::string, std::string> package;  // "packages" afterwards
    const char *log;
  } cases[] = {
      {"no whole copy on the volume: shipped short",
       true,
       false,
       {{"A.spk", "new package\n"}},
       {},
       nullptr},
      {"a whole copy on the volume",
       true,
       true,
       {{"A.spk", "new package\n"}, {"B.spk", "second package\n"}},
       {},
       "updater.c:% /volume1/upd@te/packages lacks packages/B.spk, which checksum.vark lists; "
       "/volume1/VarkUpgradePackages is a whole copy: the package's part goes"},
      {"nothing of packages listed", false, false, {{"A.spk", "new package\n"}}, {}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(Box(), [&c] {
      PatchVersion p = Enter(true);
      ASSERT_TRUE(sandbox::WriteFile("packages/B.spk", "second package\n"));
      ASSERT_EQ(system(c.listed ? "/usr/bin/cksum -o 3 hda1.tgz packages/A.spk packages/B.spk "
                                  "> checksum.vark"
                                : "/usr/bin/cksum -o 3 hda1.tgz > checksum.vark"),
                0);
      if (c.wholeCopy) {
        ASSERT_EQ(system("/bin/cp -a packages /volume1/VarkUpgradePackages"), 0);
      }
      ASSERT_EQ(unlink("packages/B.spk"), 0);
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTStageSystemArchive(&p, 1), 0) << logmatch::TextsSince(mark);
      EXPECT_EQ(tree::Snapshot("/volume1/VarkUpgradePackages"), c.staged);
      EXPECT_EQ(tree::Snapshot(std::string(kUpd) + "/packages"), c.package);
      EXPECT_TRUE(sandbox::Exists("/volume1/VarkUpgrade.tar"));
      EXPECT_TRUE(sandbox::Exists(std::string(kUpd) + "/hda1.tgz"));
      if (c.log) {
        EXPECT_EQ(logmatch::CountSince(mark, c.log), 1) << logmatch::TextsSince(mark);
      }
      EXPECT_EQ(logmatch::CountSince(mark, "updater.c:% *lacks*"), c.log ? 1 : 0)
          << logmatch::TextsSince(mark);
      EXPECT_FALSE(sandbox::Exists(std::string(kUpd) + "/.discard"));
    });
  }
}

// The package's archive that a run which did not end moved onto a work
// volume of another file system cannot go back when the package's file
// system has no room for it: it is staged where it stands, with its
// checksum file, as after a move (with -x as well), and the run's failures
// there are logged each with its own error. Nothing of it is left in the
// package, under its name or in the put-back folder. The packages are
// copied onto the volume all the same; where the package's file system has
// no room for the folder that their source is removed through, the source
// stays in the package beside its whole copy.
TEST(StagingTakeBack, ArchiveThatCannotGoBackIsStagedWhereItStands) {
  struct Case {
    const char *label;
    int spareKiB;       // freed on the filled file system of the package
    bool packagesStay;  // "packages" stays in the package as well
    std::vector<std::string> logs;
  } cases[] = {
      {"no room at all",
       0,
       true,
       {"updater.c:% fail to make /volume1/upd@te/.putback [No space left on device]",
        "updater.c:% fail to remove /volume1/upd@te/packages [No space left on device]",
        "updater.c:% mv packages to /volume2/VarkUpgradePackages fail."}},
      {"room for the put-back folder, not for the archive",
       16,
       false,
       {"updater.c:% fail to copy /volume2/VarkUpgrade.tar.gz to /volume1/upd@te/hda1.tgz "
        "[No space left on device]"}},
  };
  for (const Case &c : cases) {
    for (const int alwaysUnpack : {0, 1}) {
      SCOPED_TRACE(std::string(c.label) + (alwaysUnpack ? ", -x" : ", moved"));
      sandbox::Appliance a;
      a.AddVolume({"/volume1", 8 << 20, sandbox::FsType::kExt4})
          .AddDir(kUpd)
          .AddVolume({"/volume2", 32 << 20});
      sandbox::Run(a, [&c, alwaysUnpack] {
        PatchVersion p = Enter(true);
        snprintf(gWorkVolume, sizeof gWorkVolume, "%s", "/volume2");
        ASSERT_EQ(system("/usr/bin/cksum -o 3 hda1.tgz packages/A.spk > checksum.vark"), 0);
        const std::string archive = sandbox::ReadFile(std::string(kUpd) + "/hda1.tgz").value();
        ASSERT_EQ(system("/bin/mv hda1.tgz /volume2/VarkUpgrade.tar.gz"), 0);
        const Tree package = tree::Snapshot(kUpd);
        const std::string spare = "/volume1/spare";
        ASSERT_TRUE(sandbox::WriteFile(spare, std::string(c.spareKiB << 10, 's')));
        ASSERT_EQ(system("/bin/sync -f /volume1"), 0);
        sandbox::Fill("/volume1", 0);
        ASSERT_EQ(unlink(spare.c_str()), 0);
        ASSERT_EQ(system("/bin/sync -f /volume1"), 0);
        const size_t mark = sandbox::SyslogMark();
        EXPECT_EQ(UPDTStageSystemArchive(&p, alwaysUnpack), 0) << logmatch::TextsSince(mark);
        EXPECT_EQ(sandbox::ReadFile("/volume2/VarkUpgrade.tar.gz"), archive);
        EXPECT_FALSE(sandbox::Exists("/volume2/VarkUpgrade.tar"));
        const std::string list = sandbox::ReadFile("/volume2/checksum.vark").value_or("");
        EXPECT_TRUE(pattern::Like(list, "% % VarkUpgrade.tar.gz % %\n")) << list;
        EXPECT_EQ(VARKChecksumVerifyDir("/volume2"), 0);
        EXPECT_EQ(gArchiveMoved, 1);
        std::vector<std::string> logs = c.logs;
        logs.push_back(
            "updater.c:% /volume2/VarkUpgrade.tar.gz is this package's archive and cannot go "
            "back to /volume1/upd@te/hda1.tgz: staged where it stands");
        for (const std::string &log : logs) {
          EXPECT_EQ(logmatch::CountSince(mark, log), 1) << log << "\n"
                                                        << logmatch::TextsSince(mark);
        }

        // No part of the archive in the package, and nothing left in its work
        // folders or the volume's.
        EXPECT_FALSE(sandbox::Exists(std::string(kUpd) + "/hda1.tgz"));
        EXPECT_EQ(tree::Snapshot(std::string(kUpd) + "/.putback"), Tree{});
        EXPECT_FALSE(sandbox::Exists(std::string(kUpd) + "/.putback"));
        EXPECT_FALSE(sandbox::Exists(std::string(kUpd) + "/.discard"));
        EXPECT_FALSE(sandbox::Exists("/volume2/.VarkUpgrade.tmp"));
        // The packages: staged whole, and in the package only where their
        // source could not go.
        EXPECT_EQ(tree::Snapshot("/volume2/VarkUpgradePackages"),
                  (Tree{{"A.spk", "new package\n"}}));
        Tree left = package;
        if (!c.packagesStay) {
          left.erase("packages");
          left.erase("packages/A.spk");
        }
        EXPECT_EQ(tree::Snapshot(kUpd), left);
      });
    }
  }
}

// While the package holds "hda1.tgz", what an earlier run staged from it
// goes before the choice between unpacking and moving: it neither takes
// the room that the unpacking needs nor stays beside the staged archive.
TEST(StagingEarlier, ClearedBeforeTheChoice) {
  struct Case {
    const char *label;
    const char *leftover;  // on the volume, 3 MiB
    int64_t slackKiB;      // room beyond what the unpacking needs, without it
  } cases[] = {
      {"an unpacked archive, room just enough without it", "VarkUpgrade.tar", 64},
      {"a moved archive cut short, room just enough without it", "VarkUpgrade.tar.gz", 64},
      {"an unpacked archive, room to spare", "VarkUpgrade.tar", 8 << 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(Box(), [&c] {
      PatchVersion p = Enter(true);
      const int64_t freeKiB = sandbox::FreeBytes("/volume1") / 1024;
      p.packageExtractSize = freeKiB - 10240 - p.extractSize - c.slackKiB;
      ASSERT_GT(p.packageExtractSize, 0);
      ASSERT_EQ(system(("/bin/dd if=/dev/zero of=/volume1/" + std::string(c.leftover) +
                        " bs=1k count=3072 2>/dev/null")
                           .c_str()),
                0);
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTStageSystemArchive(&p, 0), 0);
      EXPECT_EQ(sandbox::ReadFile("/volume1/VarkUpgrade.tar"), sandbox::ReadFile("/run/sys.tar"))
          << logmatch::TextsSince(mark);
      EXPECT_FALSE(sandbox::Exists("/volume1/VarkUpgrade.tar.gz"));
      EXPECT_TRUE(sandbox::Exists(std::string(kUpd) + "/hda1.tgz"));
      EXPECT_EQ(logmatch::CountSince(mark, "updater.c:% /volume1/" + std::string(c.leftover) +
                                               " staged by an earlier run: removed"),
                1)
          << logmatch::TextsSince(mark);
      EXPECT_EQ(VARKChecksumVerifyDir("/volume1"), 0);
    });
  }
}

// A directory at "VarkUpgrade.tar" is no archive of a run's: it is not
// cleared before the choice and stays with all it holds. Its room is not
// counted as free (the archive is moved), and an unpacking into its name
// fails.
TEST(StagingEarlier, DirectoryAtTheUnpackedNameStays) {
  struct Case {
    const char *label;
    int alwaysUnpack;
    int result;
    // "unlink ... fail" lines: the clearing before the choice, and after a
    // failure the removal of the staged files.
    int unlinkFailures;
  } cases[] = {
      {"room just enough without it: moved", 0, 0, 1},
      {"unpacked: the staging fails", 1, -1, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(Box(), [&c] {
      PatchVersion p = Enter(true);
      const int64_t freeKiB = sandbox::FreeBytes("/volume1") / 1024;
      p.packageExtractSize = freeKiB - 10240 - p.extractSize - 64;
      ASSERT_GT(p.packageExtractSize, 0);
      ASSERT_EQ(system("mkdir /volume1/VarkUpgrade.tar && /bin/dd if=/dev/zero "
                       "of=/volume1/VarkUpgrade.tar/inside bs=1k count=3072 2>/dev/null"),
                0);
      const std::string archive = sandbox::ReadFile(std::string(kUpd) + "/hda1.tgz").value();
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTStageSystemArchive(&p, c.alwaysUnpack), c.result) << logmatch::TextsSince(mark);
      struct stat st;
      ASSERT_EQ(stat("/volume1/VarkUpgrade.tar/inside", &st), 0) << logmatch::TextsSince(mark);
      EXPECT_EQ(st.st_size, 3072 * 1024);
      EXPECT_EQ(logmatch::CountSince(
                    mark, "updater.c:% unlink /volume1/VarkUpgrade.tar fail [Is a directory]"),
                c.unlinkFailures)
          << logmatch::TextsSince(mark);
      EXPECT_EQ(logmatch::CountSince(mark, "*staged by an earlier run: removed"), 0)
          << logmatch::TextsSince(mark);
      if (c.result == 0) {
        EXPECT_EQ(sandbox::ReadFile("/volume1/VarkUpgrade.tar.gz"), archive);
        EXPECT_FALSE(sandbox::Exists(std::string(kUpd) + "/hda1.tgz"));
        EXPECT_EQ(VARKChecksumVerifyDir("/volume1"), 0);
      } else {
        EXPECT_EQ(sandbox::ReadFile(std::string(kUpd) + "/hda1.tgz"), archive);
        EXPECT_FALSE(sandbox::Exists("/volume1/VarkUpgrade.tar.gz"));
        EXPECT_FALSE(sandbox::Exists("/volume1/checksum.vark"));
      }
    });
  }
}

// The names of a snapshot, for a failure's message.
std::string Names(const Tree &t) {
  std::string names;
  for (const auto &kv : t) names += " " + kv.first;
  return names;
}

// A directory at "VarkUpgrade.tar.gz" takes the moved archive in, under its
// own name, and the staging fails: from root's own directory the package's
// archive (as its checksum file lists it) goes back into the package, and
// the directory keeps what it held. A run that did not end may have left the
// archive in there: the next staging takes it back first and ends as a
// staging of the archive in the package ends beside that directory; a copy
// of the package's archive that a take-back cut short left in there goes.
// From a directory of another account's, one that others may write to, or
// one reached through a link, nothing is taken or removed: without its
// archive the package is staged without one.
TEST(StagingEarlier, DirectoryAtTheMovedNameGivesTheArchiveBack) {
  static constexpr char kTakenBack[] =
      "updater.c:% /volume1/VarkUpgrade.tar.gz/hda1.tgz is this package's archive, moved there by "
      "a run that did not end: moved back to /volume1/upd@te/hda1.tgz";
  static constexpr char kMovedBack[] =
      "updater.c:% moved /volume1/VarkUpgrade.tar.gz/hda1.tgz back to /volume1/upd@te/hda1.tgz";
  static constexpr char kNotRoots[] =
      "updater.c:% /volume1/VarkUpgrade.tar.gz/hda1.tgz cannot go back to "
      "/volume1/upd@te/hda1.tgz: /volume1/VarkUpgrade.tar.gz is not a directory of root's that "
      "only root may write to";
  static constexpr char kCopyRemoved[] =
      "updater.c:% /volume1/VarkUpgrade.tar.gz/hda1.tgz staged by an earlier run: removed";
  enum Start {
    kInPackage,    // the archive in the package, the directory without it
    kMovedInside,  // the archive in the directory, the package without it
    kCopyInside,   // the archive in the package and a copy in the directory
  };
  struct Case {
    const char *label;
    Start start;
    bool link;  // the name is a link to the directory (/volume1/d)
    bool room;  // to unpack
    uid_t owner;
    mode_t mode;
    int result;
    bool back;  // the archive ends in the package
    bool kept;  // the directory keeps all it held, else only its own file
    std::vector<std::string> logs;
  } cases[] = {
      {"in the package, no room: moved in and taken back",
       kInPackage,
       false,
       false,
       0,
       0755,
       -1,
       true,
       false,
       {kMovedBack}},
      {"in the package, room: unpacked", kInPackage, false, true, 0, 0755, 0, true, false, {}},
      {"moved inside by a run that did not end, no room",
       kMovedInside,
       false,
       false,
       0,
       0755,
       -1,
       true,
       false,
       {kTakenBack, kMovedBack}},
      {"moved inside by a run that did not end, room",
       kMovedInside,
       false,
       true,
       0,
       0755,
       0,
       true,
       false,
       {kTakenBack}},
      {"a copy inside, room", kCopyInside, false, true, 0, 0755, 0, true, false, {kCopyRemoved}},
      {"moved inside another account's directory",
       kMovedInside,
       false,
       true,
       planted::kOther,
       0755,
       0,
       false,
       true,
       {kNotRoots}},
      {"moved inside root's directory that others may write to",
       kMovedInside,
       false,
       true,
       0,
       0775,
       0,
       false,
       true,
       {kNotRoots}},
      {"moved inside root's directory behind a link",
       kMovedInside,
       true,
       true,
       0,
       0755,
       0,
       false,
       true,
       {}},
      {"a copy inside another account's directory",
       kCopyInside,
       false,
       true,
       planted::kOther,
       0755,
       0,
       true,
       true,
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(Box(), [&c] {
      PatchVersion p = Enter(c.room);
      ASSERT_EQ(system("/usr/bin/cksum -o 3 hda1.tgz > checksum.vark"), 0);
      const std::string dir = c.link ? "/volume1/d" : "/volume1/VarkUpgrade.tar.gz";
      ASSERT_TRUE(sandbox::WriteFile(dir + "/x", "kept\n"));
      if (c.link) {
        ASSERT_EQ(symlink(dir.c_str(), "/volume1/VarkUpgrade.tar.gz"), 0);
      }
      const std::string archive = sandbox::ReadFile(std::string(kUpd) + "/hda1.tgz").value();
      if (c.start == kMovedInside) {
        ASSERT_EQ(system(("/bin/mv hda1.tgz " + dir + "/hda1.tgz").c_str()), 0);
      } else if (c.start == kCopyInside) {
        ASSERT_EQ(system(("/bin/cp -p hda1.tgz " + dir + "/hda1.tgz").c_str()), 0);
      }
      ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner == 0 ? 0 : planted::kOtherGid), 0);
      ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
      const Tree held = tree::Snapshot(dir);
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTStageSystemArchive(&p, 0), c.result) << logmatch::TextsSince(mark);
      const std::string package = std::string(kUpd) + "/hda1.tgz";
      struct stat st;
      if (c.back) {
        ASSERT_EQ(lstat(package.c_str(), &st), 0) << logmatch::TextsSince(mark);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(sandbox::ReadFile(package), archive);
      } else {
        EXPECT_FALSE(sandbox::Exists(package));
      }
      const Tree left = tree::Snapshot(dir);
      EXPECT_TRUE(left == (c.kept ? held : Tree{{"x", "kept\n"}})) << Names(left);
      ASSERT_EQ(lstat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.owner);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      if (c.result == 0 && c.back) {
        EXPECT_EQ(sandbox::ReadFile("/volume1/VarkUpgrade.tar"), sandbox::ReadFile("/run/sys.tar"));
        EXPECT_EQ(VARKChecksumVerifyDir("/volume1"), 0);
      } else {
        // Nothing staged: no archive, and no checksum file standing for one.
        EXPECT_FALSE(sandbox::Exists("/volume1/VarkUpgrade.tar"));
        EXPECT_FALSE(sandbox::Exists("/volume1/checksum.vark"));
      }
      EXPECT_EQ(gArchiveMoved, 0);
      int cannot = 0;
      for (const std::string &log : c.logs) {
        EXPECT_EQ(logmatch::CountSince(mark, log), 1) << log << "\n" << logmatch::TextsSince(mark);
        if (log.find("cannot go back") != std::string::npos) ++cannot;
      }
      EXPECT_EQ(logmatch::CountSince(mark, "*cannot go back*"), cannot)
          << logmatch::TextsSince(mark);
    });
  }
}

// A link in the package that leads nowhere is no archive: nothing is staged
// from it, and nothing that the archive's staging would replace is cleared
// for it. The volume's "VarkUpgrade.tar.gz" that a run which did not end
// moved out of the package is then the package's only copy: it goes back
// over the link and is staged as in any run.
TEST(StagingLinks, LinkThatLeadsNowhereIsNoArchive) {
  struct Case {
    const char *label;
    const char *link;  // in the package, to a name that does not exist
    std::function<void()> before;
    std::vector<std::string> volume;  // names on the volume afterwards, the package's aside
    const char *tar;                  // "VarkUpgrade.tar" afterwards; null: the archive unpacked
    bool linkStays;
    const char *log;  // a line logged once, or none
  } cases[] = {
      {"the index database",
       "indexdb.txz",
       [] {},
       {"VarkUpgrade.tar", "VarkUpgradePackages", "VarkUpgradePackages/A.spk", "checksum.vark"},
       nullptr,
       true,
       nullptr},
      {"the system archive, an earlier unpacked archive on the volume",
       "hda1.tgz",
       [] { ASSERT_TRUE(sandbox::WriteFile("/volume1/VarkUpgrade.tar", "earlier\n")); },
       {"VarkUpgrade.tar", "VarkUpgradePackages", "VarkUpgradePackages/A.spk"},
       "earlier\n",
       true,
       nullptr},
      {"the system archive, moved to the volume by a run that did not end",
       "hda1.tgz",
       [] {
         ASSERT_EQ(system("/usr/bin/cksum -o 3 hda1.tgz > checksum.vark && "
                          "mv hda1.tgz /volume1/VarkUpgrade.tar.gz"),
                   0);
       },
       {"VarkUpgrade.tar", "VarkUpgradePackages", "VarkUpgradePackages/A.spk", "checksum.vark"},
       nullptr,
       false,
       "updater.c:% /volume1/VarkUpgrade.tar.gz is this package's archive, moved there by a run "
       "that did not end: moved back to /volume1/upd@te/hda1.tgz"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(Box(), [&c] {
      PatchVersion p = Enter(true);
      c.before();
      const std::string link = std::string(kUpd) + "/" + c.link;
      ASSERT_TRUE(unlink(link.c_str()) == 0 || errno == ENOENT) << link;
      ASSERT_EQ(symlink("/run/nowhere", link.c_str()), 0);
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTStageSystemArchive(&p, 0), 0) << logmatch::TextsSince(mark);
      std::vector<std::string> names;
      for (const auto &kv : tree::Snapshot("/volume1"))
        if (kv.first.rfind("upd@te", 0) != 0) names.push_back(kv.first);
      EXPECT_EQ(names, c.volume) << logmatch::TextsSince(mark);
      EXPECT_EQ(sandbox::ReadFile("/volume1/VarkUpgrade.tar"),
                c.tar ? std::optional<std::string>(c.tar) : sandbox::ReadFile("/run/sys.tar"));
      struct stat st;
      EXPECT_EQ(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode), c.linkStays);
      if (c.log) {
        EXPECT_EQ(logmatch::CountSince(mark, c.log), 1) << logmatch::TextsSince(mark);
      }
    });
  }
}

// Without the work volume nothing can be moved there: each of the package's
// archives is tried all the same and its failure logged, and the staging of
// a package without a system archive ends well.
TEST(StagingPackages, WithoutTheWorkVolumeEachMoveIsTriedAndLogged) {
  sandbox::Run(Box(), [] {
    PatchVersion p = Enter(true);
    ASSERT_EQ(unlink("hda1.tgz"), 0);
    ASSERT_TRUE(sandbox::WriteFile("indexdb.txz", "index\n"));
    ASSERT_TRUE(sandbox::WriteFile("varkhdpack_img.txz", "hdpack\n"));
    const Tree package = tree::Snapshot(kUpd);
    snprintf(gWorkVolume, sizeof gWorkVolume, "%s", "/volume9");
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(UPDTStageSystemArchive(&p, 0), 0);
    for (const char *line : {"updater.c:% mv packages to /volume9/VarkUpgradePackages fail.",
                             "updater.c:% mv indexdb.txz to /volume9/VarkUpgradeIndexdb.txz fail.",
                             "updater.c:% mv varkhdpack_img.txz to "
                             "/volume9/VarkUpgradeVarkhdpackImg.txz fail."}) {
      EXPECT_EQ(logmatch::CountSince(mark, line), 1) << line << "\n" << logmatch::TextsSince(mark);
    }
    EXPECT_EQ(tree::Snapshot(kUpd), package);
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "C:70:      ");
  });
}

// An existing package directory from an earlier run is replaced, not given
// the new one as a subdirectory.
TEST(StagingPackages, EarlierPackagesAreReplaced) {
  sandbox::Run(Box(), [] {
    PatchVersion p = Enter(true);
    ASSERT_TRUE(sandbox::WriteFile("/volume1/VarkUpgradePackages/Old.spk", "old package\n"));
    EXPECT_EQ(UPDTStageSystemArchive(&p, 0), 0);
    EXPECT_EQ(tree::Snapshot("/volume1/VarkUpgradePackages"),
              (std::map<std::string, std::string>{{"A.spk", "new package\n"}}));
    EXPECT_FALSE(sandbox::Exists(std::string(kUpd) + "/packages"));
  });
}

}  // namespace
