// Capacity and identity checks: the partition-table reader, the system
// partition's size, CheckPackageSize, "/tmpRoot" and mode -d.
#include "updater/capacity.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/updater/without_proc.h"
#include "updater/settings.h"

namespace {

// Work directory given to CheckPackageSize through gUpdateDir; PackageAppliance creates it and,
// unless packageVersion is false, writes the package's VERSION into it.
constexpr const char kPackageDir[] = "/var/upd@te";
// File where the sandbox's sfdisk leaves its argument list; tests unlink it before each call, so
// its presence proves sfdisk ran for that call.
constexpr const char kSfdiskArgs[] = "/run/standin/sfdisk.args";
// Directory of sfdisk output, one file per disk and partition number such as "sda1"; a missing
// file makes sfdisk fail and print nothing.
constexpr const char kSfdiskFixtures[] = "/run/standin/sfdisk/";
constexpr int64_t kMiB = 1 << 20;

// A partition line as "sfdisk -l -uS" prints it.
std::string PartLine(const char *dev, uint64_t start, uint64_t sectors, const char *id = "fd") {
  // The end sector is start + sectors - 1, so PartLine("/dev/sda1", 2048, 530082) gives 2048,
  // 532129 and 530082, the same fields as the hand-written fixtures.
  return std::string(dev) + "   " + std::to_string(start) + "  " +
         std::to_string(start + sectors - 1) + "  " + std::to_string(sectors) + "  " + id +
         "  Linux raid autodetect\n";
}

using sandbox::MountCount;

// ---------------------------------------------------------------------------
// RCPartitionConfigs
// ---------------------------------------------------------------------------

struct PartCase {
  const char *label;
  int partNo;
  const char *disk;
  const char *fixture;  // nullptr: no fixture, sfdisk fails and prints nothing
  // Expected return of RCPartitionConfigs: the sector count, or -1 when the line or the call is
  // refused.
  int64_t size;
  uint64_t start;
  // Expected id, read as hexadecimal: "fd" gives 0xfd and "83" gives 0x83.
  uint64_t id;
  const char *args;  // the recorded sfdisk call, nullptr when none is expected
};

// Each case writes its own fixture for the asked partition and calls RCPartitionConfigs. It then
// checks the returned size, both outputs and the exact sfdisk argument line, all within one
// sandbox run.
TEST(PartitionConfigs, ReadsTheFirstLine) {
  // In "numbers stop at the first other character", "2048x" still yields 2048, "530082*" gives
  // 530082 and "fdz" gives 0xfd, while the end field "9" is never compared with the rest. The last
  // two cases must not reach sfdisk at all, which their null args field expresses.
  static const PartCase kCases[] = {
      {"plain line", 1, "/dev/sda", "/dev/sda1   2048  532129  530082  fd  Linux raid autodetect\n",
       530082, 2048, 0xfd, "-l -uS -N1 /dev/sda"},
      {"disk without /dev/", 1, "sda", "/dev/sda1 2048 532129 530082 fd Linux raid autodetect\n",
       530082, 2048, 0xfd, "-l -uS -N1 /dev/sda"},
      {"tabs and hex id", 3, "/dev/sda", "/dev/sda3\t1333332\t9999999\t8666668\t83\tLinux\n",
       8666668, 1333332, 0x83, "-l -uS -N3 /dev/sda"},
      {"leading blank: no device field", 2, "/dev/sda", "  4096 8191 4096 82 Linux swap\n", 4096,
       4096, 0x82, "-l -uS -N2 /dev/sda"},
      {"only the first line counts", 1, "/dev/sda",
       "/dev/sda1 10 19 10 fd x\n/dev/sda1 20 39 20 83 y\n", 10, 10, 0xfd, "-l -uS -N1 /dev/sda"},
      {"numbers stop at the first other character", 1, "/dev/sda",
       "/dev/sda1 2048x 9 530082* fdz Linux\n", 530082, 2048, 0xfd, "-l -uS -N1 /dev/sda"},
      {"line ends after the id", 1, "/dev/sda", "/dev/sda1 2048 532129 530082 fd\n", -1, 0, 0,
       "-l -uS -N1 /dev/sda"},
      {"line ends after the id without newline", 1, "/dev/sda", "/dev/sda1 2048 532129 530082 fd",
       -1, 0, 0, "-l -uS -N1 /dev/sda"},
      {"too few fields", 1, "/dev/sda", "/dev/sda1 2048 532129\n", -1, 0, 0, "-l -uS -N1 /dev/sda"},
      {"empty output", 1, "/dev/sda", "", -1, 0, 0, "-l -uS -N1 /dev/sda"},
      {"sfdisk fails", 4, "/dev/sda", nullptr, -1, 0, 0, "-l -uS -N4 /dev/sda"},
      {"partition 0", 0, "/dev/sda", "/dev/sda0 1 1 1 fd x\n", -1, 0, 0, nullptr},
      {"no disk", 1, nullptr, "/dev/sda1 1 1 1 fd x\n", -1, 0, 0, nullptr},
  };
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    for (const PartCase &c : kCases) {
      SCOPED_TRACE(c.label);
      unlink(kSfdiskArgs);
      // The fixture name uses "sda" even in the "no disk" case, so a readable file exists there
      // but must not be used.
      std::string fixture = std::string(kSfdiskFixtures) + "sda" + std::to_string(c.partNo);
      unlink(fixture.c_str());
      if (c.fixture) {
        ASSERT_TRUE(sandbox::WriteFile(fixture, c.fixture));
      }
      // 77 is a sentinel: failing cases must find it unchanged, showing that nothing is stored on
      // failure.
      uint64_t start = 77, id = 77;
      EXPECT_EQ(RCPartitionConfigs(c.partNo, c.disk, &start, &id), c.size);
      if (c.size >= 0) {
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(id, c.id);
      } else {
        EXPECT_EQ(start, 77u) << "stored on failure";
        EXPECT_EQ(id, 77u) << "stored on failure";
      }
      if (c.args) {
        EXPECT_EQ(sandbox::ReadFile(kSfdiskArgs).value_or("<none>"), std::string(c.args) + "\n");
      } else {
        EXPECT_FALSE(sandbox::Exists(kSfdiskArgs));
      }
    }
  });
}

// "/dev/<disk>" goes into a 64-byte buffer: a disk name that does not fit is
// refused before sfdisk runs, since the cut name would ask about another
// disk (here one that sfdisk knows).
TEST(PartitionConfigs, DiskNameThatDoesNotFitIsRefused) {
  const std::string fits(58, 'd');  // "/dev/" and 58 characters: 63, the most
  sandbox::Appliance a;
  // Only the 58-character name that fits has output for partition 1; the device field "/dev/x"
  // does not matter, as the expected start 2048 and id 0x83 show.
  a.AddFile(std::string(kSfdiskFixtures) + fits + "1", "/dev/x 2048 4095 2048 83 Linux\n");
  sandbox::Run(a, [&fits] {
    struct Case {
      const char *label;
      std::string disk;
      int64_t size;
    } cases[] = {
        {"fits", "/dev/" + fits, 2048},
        {"fits, without /dev/", fits, 2048},
        {"one character more", "/dev/" + fits + "d", -1},
        {"one character more, without /dev/", fits + "d", -1},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      unlink(kSfdiskArgs);
      uint64_t start = 77, id = 77;
      // The bare and "/dev/" forms must reach the same 63-character path, so the limit applies
      // after the prefix is added.
      EXPECT_EQ(RCPartitionConfigs(1, c.disk.c_str(), &start, &id), c.size);
      if (c.size >= 0) {
        EXPECT_EQ(start, 2048u);
        EXPECT_EQ(id, 0x83u);
        EXPECT_EQ(sandbox::ReadFile(kSfdiskArgs), "-l -uS -N1 /dev/" + fits + "\n");
      } else {
        EXPECT_EQ(start, 77u);
        EXPECT_EQ(id, 77u);
        EXPECT_FALSE(sandbox::Exists(kSfdiskArgs)) << "sfdisk ran";
      }
    }
  });
}

// ---------------------------------------------------------------------------
// The system partition's size
// ---------------------------------------------------------------------------

struct SizeCase {
  const char *label;
  const char *part1;  // fixture of partition 1 (nullptr: none)
  const char *part3;  // fixture of partition 3 (nullptr: none)
  // Extract size in KiB given to UPDTIsSysPartSufficient, which asks for this plus 10240 KiB;
  // 361431 - 10240 is thus the largest need the resizable layout meets.
  int64_t needKiB;
  int sufficient;
  int resizable;  // UPDTIsSysPartResizable of partition 1's sectors
  // Expected LOG_ERR text, empty when none is checked; a sufficient case must also not log the
  // not-sufficient message.
  const char *log;
};

// Without RAID the size comes from sfdisk's lines for partitions 1 and 3. Partition 1's sectors
// halved give its real KiB, and the layout check decides whether the larger resizable figure
// counts instead.
TEST(SysPartSize, WithoutRaid) {
  // 530082 sectors hold 265041 KiB; the resizable layout counts 361431 KiB.
  static const std::string kPart1 = PartLine("/dev/sda1", 2048, 530082);
  // Two sectors fewer than kPart1: 530080 / 2 = 265040 KiB, and UPDTIsSysPartResizable gives 0, so
  // the real size counts.
  static const std::string kPart1Other = PartLine("/dev/sda1", 2048, 530080);
  // A second partition-1 size that the layout check accepts, so 361431 KiB counts again rather
  // than 273042 / 2 = 136521.
  static const std::string kPart1Small = PartLine("/dev/sda1", 2048, 273042);
  // Partition 3 starting at 1333332 keeps the layout resizable; kPart3At, one sector earlier,
  // makes it fixed and logs that start.
  static const std::string kPart3Beyond = PartLine("/dev/sda3", 1333332, 100000);
  static const std::string kPart3At = PartLine("/dev/sda3", 1333331, 100000);
  // In "one KiB more", the need of 361431 - 10240 + 1 plus 10240 is 361432, one above the 361431
  // counted, hence the logged (361431 < 361432).
  const SizeCase kCases[] = {
      {"resizable layout counts 361431 KiB", kPart1.c_str(), kPart3Beyond.c_str(), 361431 - 10240,
       1, 1, ""},
      {"resizable layout, one KiB more", kPart1.c_str(), kPart3Beyond.c_str(), 361431 - 10240 + 1,
       0, 1, "System Partition is not sufficient. (361431 < 361432)"},
      {"resizable layout, 273042 sectors", kPart1Small.c_str(), kPart3Beyond.c_str(),
       361431 - 10240, 1, 1, ""},
      {"partition 3 at 1333331: real size 265041 KiB", kPart1.c_str(), kPart3At.c_str(),
       265041 - 10240, 1, 0, "System Partition is not resizeable. (1333331)"},
      {"partition 3 at 1333331: one KiB more", kPart1.c_str(), kPart3At.c_str(), 265041 - 10240 + 1,
       0, 0, "System Partition is not sufficient. (265041 < 265042)"},
      {"other partition 1 size: real size", kPart1Other.c_str(), kPart3Beyond.c_str(),
       265040 - 10240, 1, 0, ""},
      {"no partition 3: real size", kPart1.c_str(), nullptr, 265041 - 10240, 1, 0,
       "RCPartitionConfigs(/dev/sda3) failed"},
      {"no partition 1", nullptr, kPart3Beyond.c_str(), 0, 0, 0,
       "RCPartitionConfigs(/dev/sda1) failed"},
      // A negative need is no size: never sufficient (it wrapped to a pass
      // from -10240 to -1).
      {"need below -10240 is never sufficient", kPart1.c_str(), kPart3Beyond.c_str(), -10241, 0, 1,
       "System Partition is not sufficient. (extract size -10241 KiB is no size)"},
      {"need of exactly -10240", kPart1.c_str(), kPart3Beyond.c_str(), -10240, 0, 1,
       "System Partition is not sufficient. (extract size -10240 KiB is no size)"},
      {"need of -1", kPart1.c_str(), kPart3Beyond.c_str(), -1, 0, 1,
       "System Partition is not sufficient. (extract size -1 KiB is no size)"},
      // A negative sector count is no size at all, not a huge one.
      {"negative size", "/dev/sda1 2048 1 -4 fd Linux\n", kPart3Beyond.c_str(), 0, 0, 0,
       "RCPartitionConfigs(/dev/sda1) failed"},
  };
  sandbox::Appliance a;
  // With supportraid set to no, the size is read through sfdisk rather than from /dev/md0.
  a.SetVarkinfo("supportraid", "no");
  sandbox::Run(a, [&kCases] {
    for (const SizeCase &c : kCases) {
      SCOPED_TRACE(c.label);
      // Both fixtures are removed first, so a file from the previous case cannot answer for this
      // one.
      std::string f1 = std::string(kSfdiskFixtures) + "sda1";
      std::string f3 = std::string(kSfdiskFixtures) + "sda3";
      unlink(f1.c_str());
      unlink(f3.c_str());
      if (c.part1) {
        ASSERT_TRUE(sandbox::WriteFile(f1, c.part1));
      }
      if (c.part3) {
        ASSERT_TRUE(sandbox::WriteFile(f3, c.part3));
      }
      // The mark limits the log search to this case, since all cases share one sandbox and one
      // syslog.
      size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTIsSysPartSufficient(c.needKiB), c.sufficient);
      auto logs = sandbox::SyslogSince(mark);
      if (c.log[0] != '\0') {
        EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, c.log));
      }
      if (c.sufficient) {
        EXPECT_FALSE(sandbox::HasSyslog(logs, LOG_ERR, "System Partition is not sufficient"));
      }
      // The resizable result is checked on partition 1's count alone; in the -4 sector case
      // RCPartitionConfigs refuses the line, and that result must not count as resizable.
      if (c.part1) {
        uint64_t start, id;
        int64_t sectors = RCPartitionConfigs(1, "/dev/sda", &start, &id);
        EXPECT_EQ(UPDTIsSysPartResizable(sectors), c.resizable);
      }
    }
  });
}

struct RaidCase {
  const char *name;
  // Size in bytes of /dev/md0; 0 creates no device unless regularFile is set.
  uint64_t md0Bytes;
  int64_t needKiB;
  int sufficient;
  const char *log = nullptr;  // expected when not sufficient
  bool regularFile = false;   // "/dev/md0" is a plain file, not a block device
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const RaidCase &c, std::ostream *os) { *os << c.name; }

class SysPartRaid : public testing::TestWithParam<RaidCase> {};

// On a RAID model the size comes from /dev/md0 alone; the last check proves sfdisk never ran.
TEST_P(SysPartRaid, Md0Size) {
  const RaidCase &c = GetParam();
  sandbox::Appliance a;
  a.SetVarkinfo("supportraid", "yes");
  if (c.regularFile) {
    a.AddFile("/dev/md0", std::string(c.md0Bytes, '\0'));
  } else if (c.md0Bytes) {
    a.AddPartition({"/dev/md0", c.md0Bytes, {}});
  }
  sandbox::Run(a, [&c] {
    EXPECT_EQ(UPDTIsSysPartSufficient(c.needKiB), c.sufficient);
    auto logs = sandbox::Syslog();
    if (c.log) {
      EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, c.log));
    }
    if (c.sufficient) {
      EXPECT_FALSE(sandbox::HasSyslog(logs, LOG_ERR, "System Partition is not sufficient"));
    }
    EXPECT_FALSE(sandbox::Exists(kSfdiskArgs)) << "sfdisk asked on a RAID model";
  });
}

// Bytes divided by 1024 give KiB: (2048 + 10240) * 1024 bytes is 12288 KiB, exactly the need 2048
// plus 10240, so it passes; 1024 bytes less logs 12287 < 12288.
INSTANTIATE_TEST_SUITE_P(
    Cases, SysPartRaid,
    testing::Values(RaidCase{"ExactlyLargeEnough", (2048 + 10240) * 1024ull, 2048, 1},
                    RaidCase{"OneKiBShort", (2048 + 10240) * 1024ull - 1024, 2048, 0,
                             "System Partition is not sufficient. (12287 < 12288)"},
                    RaidCase{"NoDevice", 0, 0, 0, "Failed to open [/dev/md0]"},
                    // A size that cannot be asked is no size, however large
                    // the file.
                    RaidCase{"NotABlockDevice", 64 * 1024, 0, 0,
                             "Failed to ioctl get size [BLKGETSIZE64]", true}),
    [](const testing::TestParamInfo<RaidCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// CheckPackageSize
// ---------------------------------------------------------------------------

struct Versions {
  // Build number; a package whose build is not strictly above the system's gives 10, as
  // PackageNotNewer shows.
  int build;
  // Unique string from varkinfo; a different one gives 12, but one differing only in letter case
  // passes.
  const char *unique;
};

// The defaults describe a passing case: RAID model, 16 MiB md0, system 7400 and package 7500 with
// the same unique, 1024 KiB sizes, and no installer. Each case overrides only what it tests.
struct PackageCase {
  const char *name;
  bool installer = false;
  bool raid = true;
  uint64_t md0Bytes = 16 * kMiB;  // RAID system partition (ext2)
  bool diskFormatted = true;
  bool packageVersion = true;
  bool systemVersion = true;   // "/etc.defaults/VERSION" of the running system
  const char *sda1 = nullptr;  // sfdisk fixtures without RAID
  const char *sda3 = nullptr;
  bool sas = false;
  Versions system = {7400, "vark_x86_test"};
  Versions package = {7500, "vark_x86_test"};
  // Written as extractsize; the system partition check asks for it plus 10240 KiB.
  int64_t extractSize = 1024;
  // Written as packageextractsize; the installer's free-space step needs strictly more than twice
  // this.
  int64_t packageExtractSize = 1024;
  // The sizes' texts in "VERSION" when not their numbers.
  const char *extractText = nullptr;
  const char *packageText = nullptr;
  // Volumes mounted in the sandbox for the free-space step, each with an exact free size.
  std::vector<sandbox::Volume> volumes;
  int diskBuild = 0;  // build of the system on disk (0: none installed)
  bool fstabTmpRoot = false;
  int result = 0;
  const char *message = nullptr;  // expected "extramsg" value
  const char *log = nullptr;
  const char *log2 = nullptr;
};

// Builds a package VERSION from the build, the unique and the two size texts. The sizes are passed
// as text so a case can write a non-number such as "none".
std::string VersionFile(int build, const char *unique, const std::string &extract,
                        const std::string &packages) {
  return "unique=\"" + std::string(unique) +
         "\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
         "productversion=\"6.2\"\nbuildnumber=\"" +
         std::to_string(build) + "\"\nextractsize=\"" + extract + "\"\npackageextractsize=\"" +
         packages + "\"\nindexdbextractsize=\"100\"\nvarkhdpackimgextractsize=\"100\"\n";
}

// Builds the sandbox for one PackageCase: varkinfo keys, the running system's VERSION, the package
// directory, the system partition with its on-disk system, sfdisk fixtures and volumes.
sandbox::Appliance PackageAppliance(const PackageCase &c) {
  sandbox::Appliance a;
  a.Installer(c.installer);
  a.SetVarkinfo("unique", c.system.unique);
  a.SetVarkinfo("supportraid", c.raid ? "yes" : "no");
  a.SetVarkinfo("supportsas", c.sas ? "yes" : "no");
  if (c.systemVersion) {
    a.SetVersion("majorversion", "6");
    a.SetVersion("minorversion", "2");
    a.SetVersion("buildphase", "0");
    a.SetVersion("productversion", "6.2");
    a.SetVersion("buildnumber", std::to_string(c.system.build));
  }
  a.AddDir(kPackageDir);
  if (c.packageVersion)
    a.AddFile(std::string(kPackageDir) + "/VERSION",
              VersionFile(c.package.build, c.package.unique,
                          c.extractText ? c.extractText : std::to_string(c.extractSize),
                          c.packageText ? c.packageText : std::to_string(c.packageExtractSize)));
  std::vector<sandbox::File> disk;
  // An on-disk system is written only for a non-zero diskBuild, with the default system's unique.
  if (c.diskBuild) {
    disk.push_back({"etc.defaults/varkinfo.conf", "unique=\"vark_x86_test\"\n"});
    disk.push_back({"etc.defaults/VERSION",
                    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                    "buildnumber=\"" +
                        std::to_string(c.diskBuild) + "\"\n"});
  }
  // On RAID models the on-disk files go on /dev/md0, which can be left unformatted so that the
  // mount fails; md0Bytes of 0 creates no md0.
  if (c.raid && c.md0Bytes) a.AddPartition({"/dev/md0", c.md0Bytes, disk, c.diskFormatted});
  // Non-RAID, non-SAS models keep the on-disk files on /dev/sda1; a SAS model gets no system
  // partition device.
  if (!c.raid && !c.sas) a.AddPartition({"/dev/sda1", 16 * kMiB, disk});
  // The fixtures feed the non-RAID size check; without them sfdisk fails for that partition.
  if (c.sda1) a.AddFile(std::string(kSfdiskFixtures) + "sda1", c.sda1);
  if (c.sda3) a.AddFile(std::string(kSfdiskFixtures) + "sda3", c.sda3);
  for (const auto &v : c.volumes) a.AddVolume(v);
  // An fstab entry that a mount without a device would pick up.
  if (c.fstabTmpRoot) a.AddFile("/etc/fstab", "tmpfs /tmpRoot tmpfs defaults 0 0\n");
  return a;
}

void PrintTo(const PackageCase &c, std::ostream *os) { *os << c.name; }

class CheckPackage : public testing::TestWithParam<PackageCase> {};

// Runs CheckPackageSize for one case and checks the result, the parsed package fields, the message
// file, the logs and that /tmpRoot is not left mounted.
TEST_P(CheckPackage, Result) {
  const PackageCase &c = GetParam();
  sandbox::Run(PackageAppliance(c), [&c] {
    // CheckPackageSize reads the package from gUpdateDir, so it is set inside the sandbox before
    // the call; gInstaller is kept equal to the argument.
    snprintf(gUpdateDir, sizeof(gUpdateDir), "%s", kPackageDir);
    gInstaller = c.installer;
    PatchVersion patch;
    // Filling with 0x5A means a field CheckPackageSize leaves unwritten cannot match by chance, so
    // the checks below prove the fields were set.
    memset(&patch, 0x5A, sizeof(patch));
    EXPECT_EQ(CheckPackageSize(c.installer, &patch), c.result);
    auto logs = sandbox::Syslog();
    if (c.packageVersion) {
      EXPECT_EQ(patch.buildNumber, c.package.build);
      // A size text that is not a number is stored as -1.
      EXPECT_EQ(patch.packageExtractSize, c.packageText ? -1 : c.packageExtractSize);
    }
    auto message = sandbox::ReadFile("/tmp/update.message");
    if (c.message) {
      EXPECT_EQ(message.value_or("<none>"), "extramsg=\"" + std::string(c.message) + "\"\n");
    } else {
      // The streamed *message is evaluated only when the check fails, which is when the file
      // exists.
      EXPECT_FALSE(message.has_value()) << *message;
    }
    for (const char *log : {c.log, c.log2}) {
      if (log) {
        EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, log)) << log;
      }
    }
    // "/tmpRoot" is never left mounted.
    EXPECT_EQ(MountCount("/tmpRoot"), 0);
  });
}

constexpr const char kSysPartText[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and "
    "restore to factory default.";

// Partition lines shared by the cases: 530082 sectors from 2048, with partition 3 at 1333332, form
// the resizable layout; kFixed3 starts one sector earlier.
const std::string kResizable1 = PartLine("/dev/sda1", 2048, 530082);
const std::string kResizable3 = PartLine("/dev/sda3", 1333332, 100000);
const std::string kFixed3 = PartLine("/dev/sda3", 1333331, 100000);

// A tmpfs work volume with exactly `kib` KiB free.
sandbox::Volume VolumeWithFree(const char *mountPoint, uint64_t kib) {
  // Bytes are KiB times 1024, so VolumeWithFree("/volume1", 2048) has 2048 KiB free.
  return {mountPoint, kib * 1024};
}

// Each case starts with c = {}, so the PackageCase defaults apply and nothing carries over from
// the case before.
std::vector<PackageCase> PackageCases() {
  std::vector<PackageCase> v;
  PackageCase c;

  c = {};
  c.name = "Md0ExactlyLargeEnough";
  // (1024 + 10240) * 1024 bytes is 11264 KiB, exactly the 1024 extract size plus 10240; the next
  // case is one KiB smaller and logs 11263 < 11264.
  c.md0Bytes = (1024 + 10240) * 1024ull;
  v.push_back(c);

  c = {};
  c.name = "Md0OneKiBShort";
  c.md0Bytes = (1024 + 10240) * 1024ull - 1024;
  c.result = 16;
  c.message = kSysPartText;
  c.log = "System Partition is not sufficient. (11263 < 11264)";
  v.push_back(c);

  c = {};
  c.name = "ResizableLayoutFits";
  c.raid = false;
  c.sda1 = kResizable1.c_str();
  c.sda3 = kResizable3.c_str();
  c.extractSize = 361431 - 10240;
  v.push_back(c);

  c = {};
  c.name = "FixedLayoutTooSmall";
  c.raid = false;
  c.sda1 = kResizable1.c_str();
  c.sda3 = kFixed3.c_str();
  // The need matches the resizable case, but with partition 3 at 1333331 only the real 265041 KiB
  // counts, below 361431.
  c.extractSize = 361431 - 10240;
  c.result = 16;
  c.message = kSysPartText;
  c.log = "System Partition is not sufficient. (265041 < 361431)";
  v.push_back(c);

  // A negative size, or one that is no number, is no size: never room.
  const struct {
    const char *name;
    int64_t size;
    const char *text;
    const char *log;
  } noSizes[] = {
      {"ExtractSizeMinus1IsNoRoom", -1, nullptr,
       "System Partition is not sufficient. (extract size -1 KiB is no size)"},
      {"ExtractSizeMinus10240IsNoRoom", -10240, nullptr,
       "System Partition is not sufficient. (extract size -10240 KiB is no size)"},
      {"ExtractSizeNotANumberIsNoRoom", 0, "none",
       "System Partition is not sufficient. (extract size -1 KiB is no size)"},
  };
  // A 64 MiB md0 would fit any real need, so each 16 comes from the size being no size: -1,
  // -10240, and "none" read as -1.
  for (const auto &n : noSizes) {
    c = {};
    c.name = n.name;
    c.md0Bytes = 64 * kMiB;
    c.extractSize = n.size;
    c.extractText = n.text;
    c.result = 16;
    c.message = kSysPartText;
    c.log = n.log;
    v.push_back(c);
  }

  c = {};
  c.name = "UniqueMismatch";
  // Only the package's unique changes, so the identity check fails with 12 and logs both strings.
  c.package.unique = "vark_arm_test";
  c.result = 12;
  c.log = "Org Unique = [vark_x86_test], New Unique=[vark_arm_test]";
  v.push_back(c);

  c = {};
  c.name = "UniqueDiffersInCaseOnly";
  c.package.unique = "VARK_X86_Test";
  v.push_back(c);

  c = {};
  c.name = "PackageNotNewer";
  c.package.build = 7400;
  c.result = 10;
  v.push_back(c);

  c = {};
  c.name = "UpgradePathOutsideInstaller";
  // Outside the installer a 7277 system gets 20 and an upgrade-path message; in the installer the
  // same build passes this gate.
  c.system.build = 7277;
  c.result = 20;
  c.message = "Please upgrade to WYM 6.0-7321 first.";
  v.push_back(c);

  // Installer environment: the gate lets old builds through, so the free
  // space step runs for builds up to 7277. The work volume has exactly the
  // space asked for, which is not enough (strictly more is needed).
  c = {};
  // The need is twice the 1024 KiB package size, 2048 KiB, equal to the free space, so it fails;
  // the message shows 2048 + 1024 = 3072 KiB as 3.00 MB.
  c.name = "Build7277WorkVolumeExactlyAtNeed";
  c.installer = true;
  c.system.build = 7277;
  c.volumes = {VolumeWithFree("/volume1", 2048)};
  c.result = 16;
  c.message =
      "Insufficient capacity for update. Please make sure the volume has at least 3.00 MB "
      "available.";
  c.log = "[CheckPackageSize] Find [1] internal volume, external volume count= [0]";
  c.log2 = "CheckPackageSize, err=-1";
  v.push_back(c);

  c = {};
  // It has the same volume as the failing case, yet it passes, because at 7278 the free-space step
  // does not run.
  c.name = "Build7278SkipsTheFreeSpaceStep";
  c.installer = true;
  c.system.build = 7278;
  c.volumes = {VolumeWithFree("/volume1", 2048)};
  v.push_back(c);

  c = {};
  c.name = "Build7277WorkVolumeOnePageMore";
  c.installer = true;
  c.system.build = 7277;
  // 2052 KiB is 4 KiB above the 2048 KiB need, enough since the need must be strictly exceeded.
  c.volumes = {VolumeWithFree("/volume1", 2052)};
  c.log = "CheckPackageSize, err=0";
  v.push_back(c);

  // A size whose double wraps to 0, and a size that is no number, ask for
  // more room than any volume has.
  const struct {
    const char *name;
    int64_t size;
    const char *text;  // the size's text instead of size
  } kNoRoom[] = {
      {"Build7277CorruptPackageSizeFindsNoRoom", INT64_MIN, nullptr},
      {"Build7277PackageSizeNotANumberFindsNoRoom", 0, "none"},
  };
  for (const auto &n : kNoRoom) {
    c = {};
    c.name = n.name;
    c.installer = true;
    c.system.build = 7277;
    if (n.text) {
      c.packageText = n.text;
    } else {
      c.packageExtractSize = n.size;
    }
    // 64 MiB free is far above any need a real size gives here, so only the broken size explains
    // the refusal.
    c.volumes = {VolumeWithFree("/volume1", 64 * 1024)};
    c.result = 16;
    c.message =
        "Insufficient capacity for update. Please make sure the volume has at least 1.00 MB "
        "available.";
    c.log = "[CheckPackageSize] Find [1] internal volume, external volume count= [0]";
    c.log2 = "CheckPackageSize, err=-1";
    v.push_back(c);
  }

  c = {};
  c.name = "AnyInternalVolumeWithRoomPasses";
  c.installer = true;
  c.system.build = 7277;
  // /volume1 lacks room, but /volume2's 4096 KiB exceeds the 2048 KiB need, and one internal
  // volume with room is enough.
  c.volumes = {VolumeWithFree("/volumeUSB1", 8192), VolumeWithFree("/volume1", 1024),
               VolumeWithFree("/volume2", 4096)};
  c.log = "[CheckPackageSize] Find [3] internal volume, external volume count= [1]";
  v.push_back(c);

  c = {};
  c.name = "OnlyExternalVolumesPass";
  c.installer = true;
  c.system.build = 7277;
  // With /volumeUSB1 as the only volume, the step passes even though its 1024 KiB is below the
  // 2048 KiB need.
  c.volumes = {VolumeWithFree("/volumeUSB1", 1024)};
  c.log = "CheckPackageSize, err=0";
  v.push_back(c);

  c = {};
  c.name = "ReadOnlyInternalVolumeIsNotListed";
  c.installer = true;
  c.system.build = 7277;
  // The fields are mount point, bytes, filesystem type and a flag the case name gives as
  // read-only; such a volume is not listed, so the step passes.
  c.volumes = {{"/volume1", 1024 * 1024, sandbox::FsType::kTmpfs, true}};
  c.log = "CheckPackageSize, err=0";
  v.push_back(c);

  c = {};
  c.name = "SpaceTextForPackages51200";
  c.installer = true;
  c.system.build = 7000;
  // Need 2 × 51200 = 102400 KiB; the message adds 1024 to give 103424 KiB, shown as 101.00 MB.
  c.packageExtractSize = 51200;
  c.volumes = {VolumeWithFree("/volume1", 1024)};
  c.result = 16;
  c.message =
      "Insufficient capacity for update. Please make sure the volume has at least 101.00 MB "
      "available.";
  v.push_back(c);

  c = {};
  c.name = "InstallerDiskSystemNewer";
  c.installer = true;
  // In the installer the on-disk build is compared: 7600 is newer than the 7500 package and gives
  // 10, while an equal 7500 passes.
  c.diskBuild = 7600;
  c.result = 10;
  v.push_back(c);

  c = {};
  c.name = "InstallerDiskSystemEqual";
  c.installer = true;
  c.diskBuild = 7500;
  v.push_back(c);

  c = {};
  // A disk with no system on it passes the disk gate.
  c.name = "InstallerDiskWithoutSystem";
  c.installer = true;
  v.push_back(c);

  c = {};
  c.name = "InstallerDiskNotMountable";
  c.installer = true;
  // An unformatted md0 fails the /tmpRoot mount, and the check returns 5.
  c.diskFormatted = false;
  c.result = 5;
  c.log = "fail to mount root partition at /tmpRoot";
  v.push_back(c);

  // A SAS model has no system partition device: nothing may be mounted at
  // "/tmpRoot" (a mount without a device would take the fstab entry).
  c = {};
  c.name = "InstallerSasModel";
  c.installer = true;
  c.raid = false;
  c.sas = true;
  c.sda1 = kResizable1.c_str();
  c.sda3 = kResizable3.c_str();
  c.fstabTmpRoot = true;
  c.result = 5;
  c.log = "fail to mount root partition at /tmpRoot";
  v.push_back(c);

  // The order of the checks: each case fails two checks, and the earlier one
  // gives the result.
  c = {};
  c.name = "SystemVersionUnreadable";
  // A missing system VERSION alone gives 6.
  c.systemVersion = false;
  c.result = 6;
  v.push_back(c);

  c = {};
  c.name = "SizeBeforeSystemVersion";
  c.systemVersion = false;
  // md0 is one KiB short while the system VERSION is missing; 16 shows the size check runs first.
  c.md0Bytes = (1024 + 10240) * 1024ull - 1024;
  c.result = 16;
  c.message = kSysPartText;
  v.push_back(c);

  c = {};
  c.name = "GateBeforeIdentity";
  // The package is not newer and its unique differs; 10 shows the build gate runs first.
  c.package = {7400, "vark_arm_test"};
  c.result = 10;
  v.push_back(c);

  c = {};
  c.name = "IdentityBeforeFreeSpace";
  c.installer = true;
  c.system.build = 7277;
  c.package.unique = "vark_arm_test";
  // 1024 KiB free is short of the 2048 KiB need, yet the unique mismatch answers first with 12.
  c.volumes = {VolumeWithFree("/volume1", 1024)};
  c.result = 12;
  v.push_back(c);

  c = {};
  c.name = "FreeSpaceBeforeDiskGate";
  c.installer = true;
  c.system.build = 7277;
  c.volumes = {VolumeWithFree("/volume1", 1024)};
  // A newer system on disk would give 10, but the free-space failure comes first with 16.
  c.diskBuild = 7600;
  c.result = 16;
  c.message =
      "Insufficient capacity for update. Please make sure the volume has at least 3.00 MB "
      "available.";
  v.push_back(c);

  // The package's VERSION is read before any size is looked at.
  c = {};
  c.name = "PackageWithoutVersion";
  c.packageVersion = false;
  // A 1 MiB md0 is too small for the default need, yet the missing VERSION answers first with 7.
  c.md0Bytes = 1 * kMiB;
  c.result = 7;
  v.push_back(c);

  c = {};
  c.name = "PackageWithoutVersionInInstaller";
  c.installer = true;
  c.packageVersion = false;
  c.result = 7;
  v.push_back(c);

  return v;
}

// Each case is named by its name field, so names must be valid, distinct gtest names.
INSTANTIATE_TEST_SUITE_P(Cases, CheckPackage, testing::ValuesIn(PackageCases()),
                         [](const testing::TestParamInfo<PackageCase> &info) {
                           return std::string(info.param.name);
                         });

// The mount points cannot be listed (no /proc/mounts): the free-space step
// refuses with 16 and writes no space text.
TEST(CheckPackageFreeSpace, ListingFails) {
  // An installer at 7277 with 64 MiB free would pass the step if the mount points could be listed.
  PackageCase c;
  c.installer = true;
  c.system.build = 7277;
  c.volumes = {VolumeWithFree("/volume1", 64 * 1024)};
  sandbox::Run(PackageAppliance(c), [] {
    // The call runs through without_proc::Run, and its status is expected to equal
    // CheckPackageSize's 16.
    int status = without_proc::Run([] {
      snprintf(gUpdateDir, sizeof(gUpdateDir), "%s", kPackageDir);
      gInstaller = 1;
      PatchVersion patch;
      return CheckPackageSize(1, &patch);
    });
    EXPECT_EQ(status, 16);
    auto logs = sandbox::Syslog();
    EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, "Failed to enumerate file system path, errno="));
    EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, "CheckPackageSize, err=-1"));
    // The volume count log is absent: the step stops before counting.
    EXPECT_FALSE(sandbox::HasSyslog(logs, LOG_ERR, "internal volume, external volume count"));
    EXPECT_FALSE(sandbox::Exists("/tmp/update.message"));
  });
}

// ---------------------------------------------------------------------------
// "/tmpRoot"
// ---------------------------------------------------------------------------

TEST(MountRoot, MountsOnceAndOverAnotherDevice) {
  // Both partitions are formatted, so both mounts succeed and can stack on /tmpRoot.
  sandbox::Appliance a;
  a.AddPartition({"/dev/md0", 8 * kMiB, {}});
  a.AddPartition({"/dev/sda1", 8 * kMiB, {}});
  sandbox::Run(a, [] {
    EXPECT_EQ(UPDTMountRoot("/dev/md0"), 0);
    EXPECT_EQ(MountCount("/tmpRoot"), 1);
    // The same device again: nothing more is mounted.
    EXPECT_EQ(UPDTMountRoot("/dev/md0"), 0);
    EXPECT_EQ(MountCount("/tmpRoot"), 1);
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::Syslog(), LOG_ERR,
                                   "already mounted. dev=/dev/md0, path=/tmpRoot"));
    // Another device is mounted over it.
    EXPECT_EQ(UPDTMountRoot("/dev/sda1"), 0);
    EXPECT_EQ(MountCount("/tmpRoot"), 2);
    // Two unmounts are needed because the second device sits over the first.
    umount2("/tmpRoot", 0);
    umount2("/tmpRoot", 0);
    EXPECT_EQ(MountCount("/tmpRoot"), 0);
  });
}

// A failed command gives its exit status exactly; a command killed by a
// signal, or a shell killed by one, gives 128 + the signal as the shell
// reports a killed command, never 0.
TEST(MountRoot, FailedMountGivesTheCommandStatus) {
  struct Case {
    const char *label;
    const char *program;  // replaced by a script ending as `ending`; "" none
    const char *ending;
    int status;
    const char *log;
  } cases[] = {
      // mount(8) reports a failed mount with 32.
      {"partition not formatted", "", "", 32,
       "mount root partition failed. devPath=/dev/md0, path=/tmpRoot"},
      {"mount exits 5", "/bin/mount", "exit 5", 5,
       "mount root partition failed. devPath=/dev/md0, path=/tmpRoot"},
      {"mount killed", "/bin/mount", "kill -9 $$", 128 + SIGKILL,
       "mount root partition failed. devPath=/dev/md0, path=/tmpRoot"},
      {"mount's shell killed", "/bin/mount", "kill -9 $PPID", 128 + SIGKILL,
       "mount root partition failed. devPath=/dev/md0, path=/tmpRoot"},
      {"mkdir's shell killed", "/bin/mkdir", "kill -9 $PPID", 128 + SIGKILL,
       "fail to make directory :/tmpRoot"},
  };
  // Each case builds a fresh appliance, so a script that replaces mount or mkdir does not carry
  // into the next case.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Appliance a;
    // md0 stays unformatted so that the real mount in the first case fails.
    a.AddPartition({"/dev/md0", 8 * kMiB, {}, false});  // not formatted
    // The program becomes a shell script that runs the ending: "kill -9 $$" kills the script
    // itself, "kill -9 $PPID" kills the shell that started it.
    if (*c.program) a.AddScript(c.program, std::string("#!/bin/sh\n") + c.ending + "\n");
    sandbox::Run(a, [&c] {
      // Each killed case expects 128 + SIGKILL, that is 128 + 9 = 137.
      EXPECT_EQ(UPDTMountRoot("/dev/md0"), c.status);
      EXPECT_TRUE(sandbox::HasSyslog(sandbox::Syslog(), LOG_ERR, c.log));
      EXPECT_EQ(MountCount("/tmpRoot"), 0);
    });
  }
}

// "/tmpRoot" cannot be made a directory: the command's status, no mount.
TEST(MountRoot, DirectoryNotMade) {
  sandbox::Appliance a;
  a.AddPartition({"/dev/md0", 8 * kMiB, {}});
  a.AddFile("/tmpRoot", "not a directory");
  sandbox::Run(a, [] {
    // A plain file at /tmpRoot makes the directory step fail, and its status 1 is returned.
    EXPECT_EQ(UPDTMountRoot("/dev/md0"), 1);
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::Syslog(), LOG_ERR, "fail to make directory :/tmpRoot"));
    EXPECT_EQ(MountCount("/tmpRoot"), 0);
  });
}

// Without a device nothing is run: "/bin/mount  /tmpRoot" would mount
// whatever /etc/fstab names for "/tmpRoot".
TEST(MountRoot, EmptyDeviceMountsNothing) {
  sandbox::Appliance a;
  a.AddFile("/etc/fstab", "tmpfs /tmpRoot tmpfs defaults 0 0\n");
  a.AddDir("/tmpRoot");
  sandbox::Run(a, [] {
    // An empty string and null both give non-zero; with the fstab entry and the existing
    // directory, any mount would show in the count.
    EXPECT_NE(UPDTMountRoot(""), 0);
    EXPECT_NE(UPDTMountRoot(nullptr), 0);
    EXPECT_EQ(MountCount("/tmpRoot"), 0);
  });
}

// ---------------------------------------------------------------------------
// Mode -d end to end
// ---------------------------------------------------------------------------

struct DiskCase {
  const char *name;
  bool installer = true;
  int diskBuild = 7400;  // 0: no system on the disk
  bool formatted = true;
  bool sas = false;
  bool packageVersion = true;
  int packageBuild = 7500;
  // Expected exit status of the updater run.
  int exitStatus = 0;
  const char *log = nullptr;
};

constexpr const char kDiskPackageDir[] = "/volume1/upd@te";

void PrintTo(const DiskCase &c, std::ostream *os) { *os << c.name; }

class ModeDisk : public testing::TestWithParam<DiskCase> {};

// Runs the updater with -d and the package directory. It checks the exit status, a log text, that
// /tmpRoot is unmounted and, on success with a system on disk, the upgrade line.
TEST_P(ModeDisk, Run) {
  const DiskCase &c = GetParam();
  sandbox::Appliance a;
  a.Installer(c.installer);
  a.SetVarkinfo("unique", "vark_x86_test");
  // A SAS model gets supportraid no and no md0, so the root mount has no device.
  a.SetVarkinfo("supportraid", c.sas ? "no" : "yes");
  a.SetVarkinfo("supportsas", c.sas ? "yes" : "no");
  a.AddDir(kDiskPackageDir);
  if (c.packageVersion)
    a.AddFile(std::string(kDiskPackageDir) + "/VERSION",
              VersionFile(c.packageBuild, "vark_x86_test", "1024", "1024"));
  std::vector<sandbox::File> disk;
  if (c.diskBuild) {
    disk.push_back({"etc.defaults/varkinfo.conf", "unique=\"vark_x86_test\"\n"});
    disk.push_back({"etc.defaults/VERSION",
                    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                    "productversion=\"6.2\"\nbuildnumber=\"" +
                        std::to_string(c.diskBuild) + "\"\n"});
  }
  if (!c.sas) a.AddPartition({"/dev/md0", 16 * kMiB, disk, c.formatted});
  // Every case has a /tmpRoot fstab entry, so a mount made without a device would leave a mount
  // that the final count catches.
  a.AddFile("/etc/fstab", "tmpfs /tmpRoot tmpfs defaults 0 0\n");
  sandbox::Run(a, [&c] {
    sandbox::RunResult r = sandbox::RunUpdater({"-d", kDiskPackageDir});
    EXPECT_EQ(r.exit_status, c.exitStatus) << r;
    if (c.log) {
      EXPECT_TRUE(sandbox::HasSyslog(r.syslog, LOG_ERR, c.log)) << r;
    }
    EXPECT_EQ(MountCount("/tmpRoot"), 0);
    if (c.exitStatus == 0 && c.diskBuild) {
      auto log = r.LogTexts();
      EXPECT_NE(std::find(log.begin(), log.end(),
                          "Upgrade from version 6.2." + std::to_string(c.diskBuild) +
                              " to version 6.2." + std::to_string(c.packageBuild)),
                log.end())
          << r;
    }
  });
}

// DiskCase fields are positional: name, installer, diskBuild, formatted, sas, packageVersion,
// packageBuild, exitStatus, log. NewerSystemOnDisk therefore puts a 7600 system against a 7500
// package and expects 10, and OutsideInstaller turns installer mode off and expects 255.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeDisk,
    testing::Values(DiskCase{"OlderSystemOnDisk"}, DiskCase{"EqualBuild", true, 7500},
                    DiskCase{"NewerSystemOnDisk", true, 7600, true, false, true, 7500, 10,
                             "orgBuildNumber = 7600, newBuildNumber=7500"},
                    // The upgrade path is not enforced on disk.
                    DiskCase{"VeryOldSystemOnDisk", true, 5000},
                    DiskCase{"NoSystemOnDisk", true, 0},
                    DiskCase{"DiskNotMountable", true, 7400, false, false, true, 7500, 5,
                             "fail to mount root partition at /tmpRoot"},
                    DiskCase{"SasModel", true, 7400, true, true, true, 7500, 5,
                             "fail to mount root partition at /tmpRoot"},
                    DiskCase{"PackageWithoutVersion", true, 7400, true, false, false, 7500, 7},
                    DiskCase{"OutsideInstaller", false, 7400, true, false, true, 7500, 255,
                             "Bad parameters: is network install: 0"}),
    [](const testing::TestParamInfo<DiskCase> &info) { return std::string(info.param.name); });

// -d sets the work volume; a -v after it replaces it, and the check then
// reads the package there.
sandbox::Appliance DiskOrderAppliance() {
  // Only /volume1/upd@te holds a VERSION, while /volume2 exists but is empty, so the result shows
  // which directory was read.
  sandbox::Appliance a;
  a.Installer();
  a.SetVarkinfo("supportraid", "yes");
  a.AddFile(std::string(kDiskPackageDir) + "/VERSION",
            VersionFile(7500, "vark_x86_test", "1024", "1024"));
  a.AddDir("/volume2");
  a.AddPartition({"/dev/md0",
                  16 * kMiB,
                  {{"etc.defaults/varkinfo.conf", "unique=\"vark_x86_test\"\n"},
                   {"etc.defaults/VERSION",
                    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                    "productversion=\"6.2\"\nbuildnumber=\"7400\"\n"}}});
  return a;
}

// With -v first and -d last, the -d directory's package is read, and the upgrade from 7400 to 7500
// succeeds.
TEST(ModeDiskOptions, DAfterVReadsTheDDirectory) {
  sandbox::Run(DiskOrderAppliance(), [] {
    sandbox::RunResult r = sandbox::RunUpdater({"-v", "/volume2", "-d", kDiskPackageDir});
    EXPECT_EQ(r.exit_status, 0) << r;
    auto log = r.LogTexts();
    EXPECT_NE(
        std::find(log.begin(), log.end(), "Upgrade from version 6.2.7400 to version 6.2.7500"),
        log.end())
        << r;
  });
}

TEST(ModeDiskOptions, VAfterDReplacesTheDirectory) {
  sandbox::Run(DiskOrderAppliance(), [] {
    // "/volume2" holds no package: its VERSION is missing.
    sandbox::RunResult r = sandbox::RunUpdater({"-d", kDiskPackageDir, "-v", "/volume2"});
    // 7 is the result for a missing package VERSION, as in the PackageWithoutVersion cases.
    EXPECT_EQ(r.exit_status, 7) << r;
    EXPECT_TRUE(sandbox::HasSyslog(r.syslog, LOG_ERR, "the file [/volume2/VERSION]")) << r;
  });
}

}  // namespace
