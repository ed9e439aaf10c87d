// The removal of the staged files, called directly in the sandbox appliance
// (the rollback decision and the failure tail run in the update run's
// tests).
#include "updater/rollback.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/sandbox/pattern.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/tree.h"
#include "tests/support/log_match.h"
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

}  // namespace
