// The flash patch plan of a RedBoot flash on a simulated flash chip in the
// sandbox: plans that fit, that need blocks from one or several partitions,
// that run into a fixed partition or find no room (also after an MSys plan in
// the same process), the boot loader's image check; and the backup, copy,
// verification, checksum, lookup and version helpers.
#include "updater/flash_plan.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/mtd.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/log_match.h"
#include "tests/support/rename_hook.h"
#include "tests/updater/flash_sim.h"
#include "updater/flash_msys.h"
#include "updater/settings.h"

namespace {

using flash_sim::Bytes;
using flash_sim::kBlock;
using flash_sim::kParts;
using flash_sim::SameBytes;
using logmatch::CountLogs;

constexpr char kUpd[] = "/volume1/upd@te";
constexpr uint32_t E = kBlock;

// The flash: partition i is "/dev/mtd<i>" and record i of the table.
const char *const kNames[kParts] = {"RedBoot", "kernel", "ramdisk",        "rootfs",
                                    "vendor",  "user",   "RedBoot Config", "FIS Directory"};
const std::vector<uint32_t> kBlocks = {4, 100, 200, 400, 8, 240, 7, 8};
// Blocks of data the FIS directory records for each partition.
const std::vector<uint32_t> kDataBlocks = {3, 90, 150, 300, 2, 100, 1, 1};

std::string DeviceOf(int part) { return "/dev/mtd" + std::to_string(part); }

uint32_t StartOf(int part) {
  uint32_t blocks = 0;
  for (int i = 0; i < part; ++i) blocks += kBlocks[i];
  return blocks * E;
}

int PartNamed(const std::string &name) {
  for (int i = 0; i < kParts; ++i) {
    if (name == kNames[i]) return i;
  }
  return -1;
}

// The partition table as the FIS directory gives it.
void Table(FlashPartInfo (&parts)[kParts]) {
  memset(parts, 0, sizeof parts);
  for (int i = 0; i < kParts; ++i) {
    snprintf(parts[i].name, sizeof parts[i].name, "%s", kNames[i]);
    parts[i].address = StartOf(i);
    parts[i].size = kBlocks[i] * E;
    parts[i].dataLength = kDataBlocks[i] * E;
  }
}

struct Image {
  std::string file;
  size_t bytes;
};

std::string ImageBytes(const std::string &file, size_t bytes) {
  return Bytes(static_cast<uint32_t>(std::hash<std::string>()(file)), bytes);
}

sandbox::Appliance Box(const std::vector<Image> &images = {}) {
  sandbox::Appliance a;
  a.AddFlash(flash_sim::Chip(kBlocks)).AddDir(kUpd);
  for (const Image &img : images) {
    a.AddFile(std::string(kUpd) + "/" + img.file, ImageBytes(img.file, img.bytes));
  }
  return a;
}

struct Row {
  const char *part;
  const char *file;
};

// The run's settings, the device table and the plan's rows; the update
// directory is the current directory. Every partition holds bytes of its own
// before the update.
void Prepare(flash_sim::Simulator &sim, const std::vector<Row> &rows) {
  ASSERT_TRUE(sim.ok()) << sim.error();
  for (int i = 0; i < kParts; ++i) {
    ASSERT_TRUE(sim.WritePartition(i, Bytes(300 + i, kBlocks[i] * E)));
  }
  snprintf(gUpdateDir, sizeof gUpdateDir, "%s", kUpd);
  ASSERT_EQ(chdir(kUpd), 0);
  static std::string devices[kParts];
  for (int i = 0; i < kParts; ++i) {
    devices[i] = DeviceOf(i);
    gFlashDeviceTable[i] = {kNames[i], devices[i].c_str()};
  }
  ASSERT_LE(rows.size(), static_cast<size_t>(kPatchTableRows));
  for (size_t i = 0; i < rows.size(); ++i) {
    gPatchTable[i] = PatchInfo{rows[i].part, rows[i].file, 0, 0, 0, 0, 0, 0, 0};
  }
  gPatchTable[rows.size()] = PatchInfo{};
  gPatchCount = static_cast<int>(rows.size());
}

// A row's fields as blocks where they are whole blocks.
struct Want {
  uint32_t start;  // in blocks
  uint32_t size;   // in blocks
  uint64_t datalen;
  int32_t balance;
  int32_t moved;
  int32_t fneedupdate;
  uint32_t sizeBeyond = 0;  // bytes of size beyond its whole blocks
};

void ExpectRows(const std::vector<Want> &want) {
  ASSERT_EQ(static_cast<size_t>(gPatchCount), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const PatchInfo &row = gPatchTable[i];
    SCOPED_TRACE(row.part);
    EXPECT_EQ(row.start, want[i].start * E);
    EXPECT_EQ(row.size, want[i].size * E + want[i].sizeBeyond);
    EXPECT_EQ(row.datalen, want[i].datalen);
    EXPECT_EQ(row.balance, want[i].balance);
    EXPECT_EQ(row.movedBlocks, want[i].moved);
    EXPECT_EQ(row.fneedupdate, want[i].fneedupdate);
  }
}

// The writes of a driver: the partitions of the plan go where the plan puts
// them, each image is copied onto its partition and verified there; then the
// flash holds each image at its partition's new start and is unchanged
// everywhere else.
void WriteAndCheck(flash_sim::Simulator &sim) {
  std::vector<flash_sim::Window> windows = sim.Windows();
  for (int i = 0; i < gPatchCount; ++i) {
    const PatchInfo &row = gPatchTable[i];
    windows[PartNamed(row.part)] = {row.start, row.size};
  }
  ASSERT_TRUE(sim.SetWindows(windows)) << sim.error();
  std::string want = sim.ReadFlash();
  gFlashBytesTotal = 0;
  gFlashBytesDone = 0;
  for (int i = 0; i < gPatchCount; ++i) {
    const PatchInfo &row = gPatchTable[i];
    if (row.fneedupdate && access(row.file, F_OK) == 0) gFlashBytesTotal += 2 * row.datalen;
  }
  for (int i = 0; i < gPatchCount; ++i) {
    const PatchInfo &row = gPatchTable[i];
    // A partition that only moves keeps its bytes where they were: writing
    // it anew needs its old content, which this plan's driver does not have.
    if (!row.fneedupdate || access(row.file, F_OK) != 0) continue;
    SCOPED_TRACE(row.file);
    std::string device = DeviceOf(PartNamed(row.part));
    const int64_t length = static_cast<int64_t>(row.datalen);
    ASSERT_EQ(UPDTCopyFile(row.file, device.c_str(), length, 4096), 0) << logmatch::AllLogs();
    ASSERT_EQ(UPDTVerifyFile(row.file, device.c_str(), length, 4096), 0) << logmatch::AllLogs();
    want.replace(row.start, row.datalen, ImageBytes(row.file, row.datalen));
  }
  EXPECT_TRUE(SameBytes(sim.ReadFlash(), want));
  if (gFlashBytesTotal) {
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:100:      ");
  }
}

// A record as the FIS directory gives it, other than Table() makes it.
struct RecordChange {
  const char *part;
  uint32_t size;        // bytes
  uint32_t dataLength;  // bytes
};

struct PlanCase {
  const char *label;
  std::vector<Image> images;
  std::vector<Row> rows;
  int planned;  // result of planning
  std::vector<Want> plan;
  int adjusted;  // result of the rebalancing
  std::vector<Want> after;
  const char *log;                 // a line the case logs
  bool alsoAfterMSysPlan = false;  // made again after a plan for an MSys device
  // Records of the FIS directory that differ from the flash's layout.
  std::vector<RecordChange> records = {};
};

// A plan of the MSys flash update over the same eight partitions, made
// before the RedBoot plan in the same process: its device lays the
// partitions out itself, this flash does not.
void PlanForMSys() {
  for (int i = 0; i < kParts; ++i) {
    gPatchTable[i] = PatchInfo{kNames[i], kNames[i], 0, 0, 0, 0, 0, 0, 0};
  }
  gPatchTable[kParts] = PatchInfo{};
  gPatchCount = kParts;
  FlashPartInfo parts[kParts];
  Table(parts);
  ASSERT_EQ(UPDTMSysInitPatchInfo(parts, kParts), 0) << logmatch::AllLogs();
}

TEST(FlashPlan, Plans) {
  const PlanCase cases[] = {
      {"images that fit",
       {{"zImage", 50 * E + 10}, {"rootfs.img", 300 * E}},
       {{"kernel", "zImage"}, {"rootfs", "rootfs.img"}, {"user", "user.img"}},
       0,
       {{4, 100, 50 * E + 10, 49, 0, 1},
        {304, 400, 300 * E, 100, 0, 1},
        {712, 240, 100 * E, 140, 0, 0}},
       0,
       {{4, 100, 50 * E + 10, 49, 0, 1},
        {304, 400, 300 * E, 100, 0, 1},
        {712, 240, 100 * E, 140, 0, 0}},
       "PATCHINFO: part[user] file[user.img] start = [0x00B20000] size[0x3932160] "
       "datalen=[0x00190000] nblock[0] balance[140] fneedupdate[0]"},
      {"blocks from the partition with the most room",
       {{"zImage", 102 * E}, {"rd.gz", 150 * E}, {"rootfs.img", 300 * E}},
       {{"kernel", "zImage"}, {"ramdisk", "rd.gz"}, {"rootfs", "rootfs.img"}},
       0,
       {{4, 100, 102 * E, -2, 0, 1}, {104, 200, 150 * E, 50, 0, 1}, {304, 400, 300 * E, 100, 0, 1}},
       0,
       {{4, 102, 102 * E, 0, 2, 1}, {106, 200, 150 * E, 50, 0, 1}, {306, 398, 300 * E, 98, -2, 1}},
       "PATCHINFO: part[kernel] file[zImage] start = [0x00010000] size[0x1638400] "
       "datalen=[0x00198000] nblock[102] balance[-2] fneedupdate[1]"},
      {"blocks from several partitions, the earlier of two alike first",
       {{"zImage", 103 * E}, {"rd.gz", 199 * E}, {"rootfs.img", 398 * E}},
       {{"kernel", "zImage"}, {"ramdisk", "rd.gz"}, {"rootfs", "rootfs.img"}},
       0,
       {{4, 100, 103 * E, -3, 0, 1}, {104, 200, 199 * E, 1, 0, 1}, {304, 400, 398 * E, 2, 0, 1}},
       0,
       {{4, 103, 103 * E, 0, 3, 1}, {107, 199, 199 * E, 0, -1, 1}, {306, 398, 398 * E, 0, -2, 1}},
       nullptr},
      // ramdisk and rootfs have the same room: ramdisk, the earlier, gives
      // the block, and rootfs stays where it is.
      {"two donors alike, the earlier gives",
       {{"zImage", 101 * E}, {"rd.gz", 150 * E}, {"rootfs.img", 350 * E}},
       {{"kernel", "zImage"}, {"ramdisk", "rd.gz"}, {"rootfs", "rootfs.img"}},
       0,
       {{4, 100, 101 * E, -1, 0, 1}, {104, 200, 150 * E, 50, 0, 1}, {304, 400, 350 * E, 50, 0, 1}},
       0,
       {{4, 101, 101 * E, 0, 1, 1}, {105, 199, 150 * E, 49, -1, 1}, {304, 400, 350 * E, 50, 0, 1}},
       nullptr},
      // Blocks move before the second row is short of one: the refused plan
      // leaves those moves undone too.
      {"no room for the second needy row",
       {{"zImage", 101 * E}, {"rd.gz", 200 * E}, {"rootfs.img", 401 * E}, {"user.img", 239 * E}},
       {{"kernel", "zImage"}, {"ramdisk", "rd.gz"}, {"rootfs", "rootfs.img"}, {"user", "user.img"}},
       0,
       {{4, 100, 101 * E, -1, 0, 1},
        {104, 200, 200 * E, 0, 0, 1},
        {304, 400, 401 * E, -1, 0, 1},
        {712, 240, 239 * E, 1, 0, 1}},
       -1,
       {{4, 100, 101 * E, -1, 0, 1},
        {104, 200, 200 * E, 0, 0, 1},
        {304, 400, 401 * E, -1, 0, 1},
        {712, 240, 239 * E, 1, 0, 1}},
       "ErrUPDTAdjustPartitionSize(#): negative balance"},
      {"the boot loader's partition never gives blocks",
       {{"zImage", 101 * E}, {"rd.gz", 199 * E}},
       {{"RedBoot", "RedBoot.msys"}, {"kernel", "zImage"}, {"ramdisk", "rd.gz"}},
       0,
       {{0, 4, 3 * E, 1, 0, 0}, {4, 100, 101 * E, -1, 0, 1}, {104, 200, 199 * E, 1, 0, 1}},
       0,
       {{0, 4, 3 * E, 1, 0, 0}, {4, 101, 101 * E, 0, 1, 1}, {105, 199, 199 * E, 0, -1, 1}},
       nullptr},
      {"a fixed partition in the way",
       {{"rootfs.img", 402 * E}, {"user.img", 100 * E}},
       {{"rootfs", "rootfs.img"}, {"vendor", "vender"}, {"user", "user.img"}},
       0,
       {{304, 400, 402 * E, -2, 0, 1}, {704, 8, 2 * E, 6, 0, 0}, {712, 240, 100 * E, 140, 0, 1}},
       -1,
       {{304, 400, 402 * E, -2, 0, 1}, {704, 8, 2 * E, 6, 0, 0}, {712, 240, 100 * E, 140, 0, 1}},
       "ErrUPDTAdjustPartitionSize(#): partition [rootfs] at 0x004C0000 size 0x00648000 "
       "overlaps [vendor] at 0x00B00000 size 0x00020000",
       true},
      // The plan holds no row of ramdisk, which lies between the two.
      {"a partition outside the plan in the way",
       {{"zImage", 102 * E}, {"rootfs.img", 300 * E}},
       {{"kernel", "zImage"}, {"rootfs", "rootfs.img"}},
       0,
       {{4, 100, 102 * E, -2, 0, 1}, {304, 400, 300 * E, 100, 0, 1}},
       -1,
       {{4, 100, 102 * E, -2, 0, 1}, {304, 400, 300 * E, 100, 0, 1}},
       "ErrUPDTAdjustPartitionSize(#): partition [kernel] at 0x00010000 size 0x00198000 reaches "
       "beyond the partitions of the plan"},
      {"a fixed partition outside the plan in the way",
       {{"rootfs.img", 402 * E}, {"user.img", 100 * E}},
       {{"rootfs", "rootfs.img"}, {"user", "user.img"}},
       0,
       {{304, 400, 402 * E, -2, 0, 1}, {712, 240, 100 * E, 140, 0, 1}},
       -1,
       {{304, 400, 402 * E, -2, 0, 1}, {712, 240, 100 * E, 140, 0, 1}},
       "ErrUPDTAdjustPartitionSize(#): partition [rootfs] at 0x004C0000 size 0x00648000 reaches "
       "beyond the partitions of the plan"},
      {"a fixed partition that needs blocks",
       {{"vender", 10 * E}, {"user.img", 100 * E}},
       {{"vendor", "vender"}, {"user", "user.img"}},
       0,
       {{704, 8, 10 * E, -2, 0, 1}, {712, 240, 100 * E, 140, 0, 1}},
       -1,
       {{704, 8, 10 * E, -2, 0, 1}, {712, 240, 100 * E, 140, 0, 1}},
       "ErrUPDTAdjustPartitionSize(#): partition [vendor] is fixed and cannot take 2 blocks"},
      {"no partition with room to give",
       {{"zImage", 101 * E}, {"rd.gz", 200 * E}, {"rootfs.img", 400 * E}},
       {{"kernel", "zImage"}, {"ramdisk", "rd.gz"}, {"rootfs", "rootfs.img"}},
       0,
       {{4, 100, 101 * E, -1, 0, 1}, {104, 200, 200 * E, 0, 0, 1}, {304, 400, 400 * E, 0, 0, 1}},
       -1,
       {{4, 100, 101 * E, -1, 0, 1}, {104, 200, 200 * E, 0, 0, 1}, {304, 400, 400 * E, 0, 0, 1}},
       "ErrUPDTAdjustPartitionSize(#): negative balance"},
      {"images larger than the flash",
       {{"zImage", 500 * E}, {"rootfs.img", 467 * E + 1}},
       {{"kernel", "zImage"}, {"rootfs", "rootfs.img"}},
       -1,
       {},
       0,
       {},
       "UPDTInitPatchInfo(#): the binary size exceeds flash size limit(total = 968)"},
      // Each partition lies at its start offset: a fixed one keeps its size
      // and place whatever it holds, so any block it needs is refused, even
      // where its content would fit the whole erase blocks that a
      // controller's layout would give it.
      {"a fixed partition without an image, holding more than its size",
       {{"user.img", 100 * E}},
       {{"vendor", "vender"}, {"user", "user.img"}},
       0,
       {{704, 8, 10 * E, -2, 0, 0}, {712, 240, 100 * E, 140, 0, 1}},
       -1,
       {{704, 8, 10 * E, -2, 0, 0}, {712, 240, 100 * E, 140, 0, 1}},
       "ErrUPDTAdjustPartitionSize(#): partition [vendor] is fixed and cannot take 2 blocks",
       true,
       {{"vendor", 8 * E, 10 * E}}},
      {"a fixed partition of no whole number of blocks, its image longer",
       {{"vender", 7 * E + 3 * E / 4}, {"user.img", 100 * E}},
       {{"vendor", "vender"}, {"user", "user.img"}},
       0,
       {{704, 7, 7 * E + 3 * E / 4, -1, 0, 1, E / 2}, {712, 240, 100 * E, 140, 0, 1}},
       -1,
       {{704, 7, 7 * E + 3 * E / 4, -1, 0, 1, E / 2}, {712, 240, 100 * E, 140, 0, 1}},
       "ErrUPDTAdjustPartitionSize(#): partition [vendor] is fixed and cannot take 1 blocks",
       true,
       {{"vendor", 7 * E + E / 2, 2 * E}}},
  };
  for (const PlanCase &c : cases) {
    for (int msysFirst = 0; msysFirst <= (c.alsoAfterMSysPlan ? 1 : 0); ++msysFirst) {
      SCOPED_TRACE(std::string(c.label) + (msysFirst ? ", after an MSys plan in the process" : ""));
      sandbox::Run(Box(c.images), [&c, msysFirst] {
        flash_sim::Simulator sim;
        if (msysFirst) {
          PlanForMSys();
          if (testing::Test::HasFatalFailure()) return;
        }
        Prepare(sim, c.rows);
        FlashPartInfo parts[kParts];
        Table(parts);
        for (const RecordChange &r : c.records) {
          parts[PartNamed(r.part)].size = r.size;
          parts[PartNamed(r.part)].dataLength = r.dataLength;
        }
        ASSERT_EQ(UPDTInitPatchInfo(parts, kParts), c.planned) << logmatch::AllLogs();
        if (c.planned == 0) {
          EXPECT_EQ(gEraseBlockSize, E);
          EXPECT_EQ(CountLogs(LOG_ERR, "flashsize = 0x00F1C000, eraseblock = 0x00004000"), 1);
          ExpectRows(c.plan);
          EXPECT_EQ(ErrUPDTAdjustPartitionSize(gPatchTable, gPatchCount), c.adjusted)
              << logmatch::AllLogs();
          ExpectRows(c.after);
          if (c.adjusted == 0) WriteAndCheck(sim);
        }
        if (c.log) {
          EXPECT_EQ(CountLogs(LOG_ERR, c.log), 1) << logmatch::AllLogs();
        }
      });
    }
  }
}

// The boot loader's image is written only when, padded with erased bytes to
// its partition's size, it differs from what the partition holds.
TEST(FlashPlan, BootLoaderImage) {
  const size_t kImage = 3 * E + 5;
  // Shell lines run by a checksum tool that wraps the stand-in, before it.
  constexpr char kFailOnDevice[] = "[ \"$1\" = /dev/mtd0 ] && exit 1";
  constexpr char kFailOnImage[] = "[ \"$1\" = /tmp/imgbuff.tmp ] && exit 1";
  constexpr char kSizeNoNumber[] = "[ \"$1\" = /dev/mtd0 ] && echo \"1 65536x $1\" && exit 0";
  constexpr char kSizeTooLarge[] = "[ \"$1\" = /dev/mtd0 ] && echo \"1 99999999999 $1\" && exit 0";
  // A link to "/run/victim" at the temporary file's name: none, there
  // before the check, or planted after the check made its new file beside
  // the name, right before it puts the file there (as another process
  // racing it would).
  enum Link { kNoLink, kBefore, kBetween };
  struct Case {
    const char *label;
    bool same;         // the partition holds the image
    const char *wrap;  // the checksum tool's own lines, or none
    Link planted;
    bool copyFails;  // "/bin/cp" fails
    int fneedupdate;
    const char *log;  // a line the case logs
  } cases[] = {
      {"identical", true, nullptr, kNoLink, false, 0, nullptr},
      {"different", false, nullptr, kNoLink, false, 1, nullptr},
      {"identical, a link planted at the temporary name", true, nullptr, kBefore, false, 0,
       nullptr},
      {"different, a link planted at the temporary name", false, nullptr, kBefore, false, 1,
       nullptr},
      // The link gives way to the new file as well.
      {"identical, a link planted before the file is put in place", true, nullptr, kBetween, false,
       0, nullptr},
      {"different, a link planted before the file is put in place", false, nullptr, kBetween, false,
       1, nullptr},
      {"no checksum of the partition", false, kFailOnDevice, kNoLink, false, 0, nullptr},
      {"no checksum of the padded image", false, kFailOnImage, kNoLink, false, 0, nullptr},
      {"a size of the partition that is no number", false, kSizeNoNumber, kNoLink, false, 0,
       "updater.c:# bad size [65536x] of /dev/mtd0"},
      {"a size of the partition out of range", false, kSizeTooLarge, kNoLink, false, 0,
       "updater.c:# bad size [99999999999] of /dev/mtd0"},
      // Without the copy nothing is compared: the image is written.
      {"identical, the image cannot be copied", true, nullptr, kNoLink, true, 1,
       "updater.c:# fail to copy Image (RedBoot.msys) to a temp file. WEXITSTATUS()=1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Appliance a = Box({{"RedBoot.msys", kImage}});
    a.AddFile("/run/victim", "victim");
    if (c.planted == kBefore) a.AddSymlink("/tmp/imgbuff.tmp", "/run/victim");
    if (c.copyFails) a.AddScript("/bin/cp", "#!/bin/sh\nexit 1\n");
    if (c.wrap) {
      a.AddStandin("/run/cksum", "cksum")
          .AddScript("/usr/bin/cksum",
                     std::string("#!/bin/sh\n") + c.wrap + "\nexec /run/cksum \"$@\"\n");
    }
    sandbox::Run(a, [&c, kImage] {
      flash_sim::Simulator sim;
      Prepare(sim, {{"RedBoot", "RedBoot.msys"}});
      std::string held = ImageBytes("RedBoot.msys", kImage) + std::string(4 * E - kImage, '\xFF');
      if (!c.same) held[kImage - 1] ^= 1;
      ASSERT_TRUE(sim.WritePartition(0, held));
      FlashPartInfo parts[kParts];
      Table(parts);
      std::optional<rename_hook::BeforeRename> race;
      if (c.planted == kBetween) {
        race.emplace("/tmp/imgbuff.tmp", RENAME_NOREPLACE, [] {
          EXPECT_EQ(symlink("/run/victim", "/tmp/imgbuff.tmp"), 0) << strerror(errno);
        });
      }
      ASSERT_EQ(UPDTInitPatchInfo(parts, kParts), 0) << logmatch::AllLogs();
      EXPECT_EQ(race && race->ran(), c.planted == kBetween);
      ExpectRows({{0, 4, c.fneedupdate ? kImage : 3 * E, c.fneedupdate ? 0 : 1, 0, c.fneedupdate}});
      EXPECT_EQ(CountLogs(LOG_ERR,
                          "updater.c:# Skipping RedBoot.msys due to the checksum matches "
                          "the given MTD or one of white list checksums"),
                c.fneedupdate ? 0 : 1)
          << logmatch::AllLogs();
      EXPECT_FALSE(sandbox::Exists("/tmp/imgbuff.tmp"));
      EXPECT_EQ(sandbox::ReadFile("/run/victim"), "victim");
      if (c.log) {
        EXPECT_EQ(CountLogs(LOG_ERR, c.log), 1) << logmatch::AllLogs();
      }
      if (c.fneedupdate) WriteAndCheck(sim);
    });
  }
}

// Rebalancing rows on their own: donors by balance, the second pass, and
// layouts that are refused.
TEST(FlashPlan, RebalancingRows) {
  sandbox::Run(Box(), [] {
    gEraseBlockSize = E;
    gFlashStart = 0;
    gFlashSize = 64 * E;
    PatchInfo rows[5] = {
        {"R1", "r1", 0, 0, 4 * E, -2, 0, 0, 0},
        {"R2", "r2", 4 * E, 0, 4 * E, 1, 0, 0, 0},
        {"R3", "r3", 8 * E, 0, 8 * E, 3, 0, 0, 0},
        {"FIS Directory", "fis", 16 * E, 0, 8 * E, 5, 0, 0, 0},
        {},
    };
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(rows, 4), 0) << logmatch::AllLogs();
    struct {
      uint32_t start, size;
      int32_t balance, moved, fneedupdate;
    } want[4] = {{0, 6 * E, 0, 2, 1},
                 {6 * E, 4 * E, 1, 0, 1},
                 {10 * E, 6 * E, 1, -2, 1},
                 {16 * E, 8 * E, 5, 0, 0}};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(rows[i].part);
      EXPECT_EQ(rows[i].start, want[i].start);
      EXPECT_EQ(rows[i].size, want[i].size);
      EXPECT_EQ(rows[i].balance, want[i].balance);
      EXPECT_EQ(rows[i].movedBlocks, want[i].moved);
      EXPECT_EQ(rows[i].fneedupdate, want[i].fneedupdate);
    }

    // A plan where nothing moves is left as it is.
    PatchInfo still[3] = {
        {"a", "a", 0, 0, 4 * E, 0, 0, 0, 0}, {"b", "b", 4 * E, 0, 4 * E, 2, 0, 1, 0}, {}};
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(still, 2), 0);
    EXPECT_EQ(still[0].fneedupdate, 0);
    EXPECT_EQ(still[1].fneedupdate, 1);

    // The donor comes first in the table but lies behind the needy row: the
    // needy row would begin a block before the flash.
    PatchInfo reversed[3] = {
        {"b", "b", 4 * E, 0, 4 * E, 2, 0, 0, 0}, {"a", "a", 0, 0, 4 * E, -1, 0, 0, 0}, {}};
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(reversed, 2), -1);
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "ErrUPDTAdjustPartitionSize(#): partition [a] would lie outside "
                        "the flash"),
              1)
        << logmatch::AllLogs();
    EXPECT_EQ(reversed[1].start, 0u);
    EXPECT_EQ(reversed[0].size, 4 * E);

    // A partition that would grow past the flash's end.
    PatchInfo last[3] = {
        {"b", "b", 60 * E, 0, 4 * E, -1, 0, 0, 0}, {"a", "a", 0, 0, 32 * E, 2, 0, 0, 0}, {}};
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(last, 2), -1);
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "ErrUPDTAdjustPartitionSize(#): partition [b] at 0x000F0000 size "
                        "0x00014000 lies outside the flash (0x00000000 size 0x00100000)"),
              1)
        << logmatch::AllLogs();

    // A row before the boot loader's in the table gains a block: the boot
    // loader would move, though nothing of the plan lies in its way.
    PatchInfo boot[4] = {{"a", "a", 8 * E, 0, 4 * E, -1, 0, 0, 0},
                         {"RedBoot", "RedBoot.msys", 0, 0, 4 * E, 0, 0, 0, 0},
                         {"b", "b", 12 * E, 0, 8 * E, 3, 0, 0, 0},
                         {}};
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(boot, 3), -1);
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "ErrUPDTAdjustPartitionSize(#): partition [RedBoot] of the boot loader "
                        "cannot move"),
              1)
        << logmatch::AllLogs();
    EXPECT_EQ(boot[1].start, 0u);
    EXPECT_EQ(boot[0].size, 4 * E);

    // The second pass ends at the row count even without a row of no name:
    // a third row that is no part of the plan (with moves left from another
    // plan) stays as it is.
    PatchInfo counted[3] = {{"a", "a", 0, 0, 4 * E, -1, 0, 0, 0},
                            {"b", "b", 4 * E, 0, 4 * E, 2, 0, 0, 0},
                            {"c", "c", 8 * E, 0, 4 * E, 0, 3, 0, 0}};
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(counted, 2), 0);
    EXPECT_EQ(counted[1].start, 5 * E);
    EXPECT_EQ(counted[2].start, 8 * E);
    EXPECT_EQ(counted[2].size, 4 * E);
    EXPECT_EQ(counted[2].fneedupdate, 0);

    // A row without a name ends both passes, within the count too.
    PatchInfo unnamed[4] = {{"a", "a", 0, 0, 4 * E, -1, 0, 0, 0},
                            {nullptr, nullptr, 4 * E, 0, 4 * E, 0, 0, 0, 0},
                            {"b", "b", 8 * E, 0, 4 * E, 2, 0, 0, 0},
                            {}};
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(unnamed, 3), -1);
    EXPECT_EQ(unnamed[2].balance, 2);

    // Without the erase-block size nothing is worked out.
    gEraseBlockSize = 0;
    PatchInfo any[2] = {{"a", "a", 0, 0, 4 * E, -1, 0, 0, 0}, {}};
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(any, 1), -1);
    EXPECT_EQ(any[0].balance, -1);
  });
}

TEST(FlashPlan, PlanningFailures) {
  struct Case {
    const char *label;
    void (*setup)(flash_sim::Simulator &sim, FlashPartInfo (&parts)[kParts]);
    const char *log;
  } cases[] = {
      {"no device for the FIS directory",
       [](flash_sim::Simulator &, FlashPartInfo(&)[kParts]) {
         gFlashDeviceTable[7] = {"FIS Directory", "/dev/missing"};
       },
       "UPDTInitPatchInfo(#): fail to get device info"},
      {"the device does not answer MEMGETINFO",
       [](flash_sim::Simulator &sim, FlashPartInfo(&)[kParts]) { sim.FailNext(MEMGETINFO, EIO); },
       "UPDTInitPatchInfo(#): fail to get device info"},
      {"an erase size of 0",
       [](flash_sim::Simulator &sim, FlashPartInfo(&)[kParts]) { sim.SetEraseSize(0); },
       "UPDTInitPatchInfo(#): gEraseBlockSize == 0"},
      {"a FIS directory of no size",
       [](flash_sim::Simulator &, FlashPartInfo(&parts)[kParts]) { parts[7].size = 0; },
       "UPDTInitPatchInfo(#): ulAddrMtd7 = efc000, ulAddrMtd0 = 0, ulSizeMtd7 = 0"},
      {"a FIS directory before the boot loader",
       [](flash_sim::Simulator &, FlashPartInfo(&parts)[kParts]) { parts[0].address = 0xF00000; },
       "UPDTInitPatchInfo(#): flashsize == 0"},
      {"a FIS directory that ends beyond 32-bit addresses",
       [](flash_sim::Simulator &, FlashPartInfo(&parts)[kParts]) { parts[7].address = 0xFFFFC000; },
       "UPDTInitPatchInfo(#): FIS Directory ends beyond the address space (0x10001c000)"},
      {"a row without a file name",
       [](flash_sim::Simulator &, FlashPartInfo(&)[kParts]) { gPatchTable[1].file = nullptr; },
       "UPDTInitPatchInfo(#): parameter error "},
      {"a row whose partition is not in the table",
       [](flash_sim::Simulator &, FlashPartInfo(&)[kParts]) { gPatchTable[1].part = "swap"; },
       "UPDTInitPatchInfo(#): get idx of partition 1 [swap] fail"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(Box({{"zImage", E}}), [&c] {
      flash_sim::Simulator sim;
      Prepare(sim, {{"kernel", "zImage"}, {"rootfs", "rootfs.img"}});
      FlashPartInfo parts[kParts];
      Table(parts);
      c.setup(sim, parts);
      EXPECT_EQ(UPDTInitPatchInfo(parts, kParts), -1);
      EXPECT_EQ(CountLogs(LOG_ERR, c.log), 1) << logmatch::AllLogs();
    });
  }
  sandbox::Run(Box(), [] {
    flash_sim::Simulator sim;
    Prepare(sim, {});
    FlashPartInfo parts[kParts];
    Table(parts);
    EXPECT_EQ(UPDTInitPatchInfo(nullptr, kParts), -1);
    EXPECT_EQ(UPDTInitPatchInfo(parts, 0), -1);
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTInitPatchInfo(#): parameter error "), 2);
  });
}

// Copy and verification onto a partition's device, with progress P:60..100.
TEST(FlashCopy, CopyAndVerify) {
  const size_t kImage = 3 * 4096 + 100;
  sandbox::Run(Box({{"zImage", kImage}, {"big.img", 100 * E + 1}}), [kImage] {
    flash_sim::Simulator sim;
    Prepare(sim, {});
    const std::string before = sim.ReadPartition(1);
    const std::string image = ImageBytes("zImage", kImage);

    gFlashBytesTotal = 2 * kImage;
    ASSERT_EQ(UPDTCopyFile("zImage", "/dev/mtd1", kImage, 4096), 0) << logmatch::AllLogs();
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:80:      ");
    ASSERT_EQ(UPDTVerifyFile("zImage", "/dev/mtd1", kImage, 4096), 0) << logmatch::AllLogs();
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:100:      ");
    EXPECT_EQ(gFlashBytesDone, 2 * kImage);
    std::string want = before;
    want.replace(0, kImage, image);
    EXPECT_TRUE(SameBytes(sim.ReadPartition(1), want));

    // A difference in the second block of 4096 bytes.
    std::string changed = want;
    changed[4096 + 7] ^= 1;
    ASSERT_TRUE(sim.WritePartition(1, changed));
    EXPECT_EQ(UPDTVerifyFile("zImage", "/dev/mtd1", kImage, 4096), -1);
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "updater.c:#(UPDTVerifyFile) compare file [zImage] vs "
                        "[/dev/mtd1] error at offset 0x4096"),
              1)
        << logmatch::AllLogs();

    // An image larger than its partition: the write past the end fails.
    EXPECT_EQ(UPDTCopyFile("big.img", "/dev/mtd1", 100 * E + 1, 4096), -1);
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "updater.c:#(UPDTCopyFile) write file [/dev/mtd1] error: (28) "
                        "No space left on device."),
              1)
        << logmatch::AllLogs();
    // A device shorter than the file.
    EXPECT_EQ(UPDTVerifyFile("big.img", "/dev/mtd1", 100 * E + 1, 4096), -1);
    EXPECT_EQ(CountLogs(LOG_ERR, "updater.c:#(UPDTVerifyFile) read file [/dev/mtd1] error: (*"), 1);

    EXPECT_EQ(UPDTCopyFile("missing", "/dev/mtd1", 1, 4096), -1);
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "updater.c:#(UPDTCopyFile) open [missing] error: (2) No such "
                        "file or directory."),
              1);
    // The destination must exist: nothing is created.
    EXPECT_EQ(UPDTCopyFile("zImage", "/run/new", kImage, 4096), -1);
    EXPECT_FALSE(sandbox::Exists("/run/new"));
    EXPECT_EQ(UPDTCopyFile("zImage", "/dev/mtd1", 0, 4096), -1);
    EXPECT_EQ(UPDTCopyFile("zImage", "/dev/mtd1", kImage, 0), -1);
    EXPECT_EQ(UPDTCopyFile(nullptr, "/dev/mtd1", kImage, 4096), -1);
  });
}

// A source shorter than the length asked for is a failure, and nothing is
// written; a longer one is copied and compared to its end. Both are logged.
// With no total of bytes set, copying writes no progress and divides by
// nothing.
TEST(FlashCopy, SourceLengthsAndNoTotal) {
  const size_t kImage = 2 * E;
  sandbox::Run(Box({{"zImage", kImage}, {"big.img", 100 * E + 1}}), [kImage] {
    flash_sim::Simulator sim;
    Prepare(sim, {});
    const std::string before = sim.ReadPartition(1);
    std::string copied = before;
    copied.replace(0, kImage, ImageBytes("zImage", kImage));
    gFlashBytesTotal = 0;
    struct Case {
      const char *label;
      int64_t length;
      int result;
    } cases[] = {
        {"short", kImage + 1, -1},
        {"long", kImage - 1, 0},
        {"a single byte asked for", 1, 0},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      ASSERT_TRUE(sim.WritePartition(1, before));
      // The error logged with the length is the reads' own, never one the
      // caller's errno held.
      errno = EIO;
      EXPECT_EQ(UPDTCopyFile("zImage", "/dev/mtd1", c.length, 4096), c.result)
          << logmatch::AllLogs();
      EXPECT_TRUE(SameBytes(sim.ReadPartition(1), c.result == 0 ? copied : before));
      errno = EIO;
      EXPECT_EQ(UPDTVerifyFile("zImage", "/dev/mtd1", c.length, 4096), c.result)
          << logmatch::AllLogs();
      for (const char *fn : {"UPDTCopyFile", "UPDTVerifyFile"}) {
        EXPECT_EQ(CountLogs(LOG_ERR, std::string("updater.c:#(") + fn +
                                         ") read file [zImage] only 32768 bytes, " +
                                         std::to_string(c.length) + " bytes needed: (0) Success."),
                  1)
            << fn << "\n"
            << logmatch::AllLogs();
      }
    }
    // A longer source still fails where the partition ends.
    ASSERT_TRUE(sim.WritePartition(1, before));
    EXPECT_EQ(UPDTCopyFile("big.img", "/dev/mtd1", 10, 4096), -1);
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "updater.c:#(UPDTCopyFile) write file [/dev/mtd1] error: (28) "
                        "No space left on device."),
              1)
        << logmatch::AllLogs();
    // A difference beyond the length asked for fails the comparison.
    std::string changed = copied;
    changed[kImage - 1] ^= 1;
    ASSERT_TRUE(sim.WritePartition(1, changed));
    EXPECT_EQ(UPDTVerifyFile("zImage", "/dev/mtd1", 1, 4096), -1);
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "updater.c:#(UPDTVerifyFile) compare file [zImage] vs [/dev/mtd1] error "
                        "at offset 0x28672"),
              1)
        << logmatch::AllLogs();

    // A source that is no regular file is measured by what it gives.
    ASSERT_TRUE(sim.WritePartition(2, std::string(10, 'd')));
    const std::string ramdisk = sim.ReadPartition(2);
    EXPECT_EQ(UPDTCopyFile("/dev/mtd2", "/dev/mtd3", 200 * E + 1, 4096), -1);
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "updater.c:#(UPDTCopyFile) read file [/dev/mtd2] only 3276800 "
                        "bytes, 3276801 bytes needed: (*"),
              1)
        << logmatch::AllLogs();
    EXPECT_EQ(UPDTCopyFile("/dev/mtd2", "/dev/mtd3", 10, 4096), 0);
    EXPECT_TRUE(SameBytes(sim.ReadPartition(3).substr(0, ramdisk.size()), ramdisk));

    ASSERT_EQ(UPDTCopyFile("zImage", "/dev/mtd1", kImage, 4096), 0);
    ASSERT_EQ(UPDTVerifyFile("zImage", "/dev/mtd1", kImage, 4096), 0);
    EXPECT_EQ(CountLogs(LOG_ERR, "updater.c:#(*) read file [zImage] only 32768 bytes, 32768 *"), 0);
    EXPECT_FALSE(sandbox::Exists("/tmp/update.progress"));
  });
}

// The backup folder: made afresh, one dd copy of every partition, progress
// P:30 + 5 x i; every name is one argument of the programs, whatever it
// holds.
TEST(FlashBackup, EveryPartitionCopied) {
  struct Case {
    const char *label;
    const char *dir;
  } cases[] = {
      {"plain update directory", "/volume1/upd@te"},
      {"a blank and a semicolon in the update directory", "/volume1/my upd@te;x"},
      // Quoting would not keep these from a shell.
      {"a quote and a command substitution in the update directory", "/volume1/u\"p$(touch pwned)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Appliance a = Box();
    a.AddFile(std::string(c.dir) + "/b@ckup/stale", "old").AddFile("/volume1/my/keep", "keep");
    sandbox::Run(a, [&c] {
      flash_sim::Simulator sim;
      Prepare(sim, {});
      snprintf(gUpdateDir, sizeof gUpdateDir, "%s", c.dir);
      FlashPartInfo parts[kParts];
      Table(parts);
      ASSERT_EQ(UPDTBackupOldPartition(parts, kParts), 0) << logmatch::AllLogs();
      const std::string folder = std::string(c.dir) + "/b@ckup";
      for (int i = 0; i < kParts; ++i) {
        SCOPED_TRACE(kNames[i]);
        EXPECT_TRUE(SameBytes(sandbox::ReadFile(folder + "/mtd_" + kNames[i]).value_or(""),
                              sim.ReadPartition(i)));
      }
      EXPECT_FALSE(sandbox::Exists(folder + "/stale"));
      EXPECT_EQ(sandbox::ReadFile("/volume1/my/keep"), "keep");
      EXPECT_FALSE(sandbox::Exists(std::string(kUpd) + "/pwned"));
      EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:65:      ");
      EXPECT_EQ(CountLogs(LOG_ERR,
                          "UPDTBackupOldPartition(#): command=[/bin/dd "
                          "if=\"/dev/mtd7\" of=\"" +
                              folder + "/mtd_FIS Directory\" bs=16384]"),
                1)
          << logmatch::AllLogs();
      // One line for the folder's renewal, as the shell command it stands for.
      EXPECT_EQ(CountLogs(LOG_ERR, "szCmd=[*"), 1);
      EXPECT_EQ(
          CountLogs(LOG_ERR, "szCmd=[/bin/rm -rf " + folder + "; /bin/mkdir -p " + folder + "]"), 1)
          << logmatch::AllLogs();
    });
  }
}

TEST(FlashBackup, Failures) {
  sandbox::Run(Box(), [] {
    flash_sim::Simulator sim;
    Prepare(sim, {});
    FlashPartInfo parts[kParts];
    Table(parts);
    // A partition without a device: the copies before it stay.
    gFlashDeviceTable[5] = {"swap", "/dev/mtd5"};
    EXPECT_EQ(UPDTBackupOldPartition(parts, kParts), -1);
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTBackupOldPartition(#): fail to get device path"), 1);
    EXPECT_TRUE(sandbox::Exists(std::string(kUpd) + "/b@ckup/mtd_vendor"));
    EXPECT_FALSE(sandbox::Exists(std::string(kUpd) + "/b@ckup/mtd_user"));
    // A name that would put the copy outside the folder.
    snprintf(parts[1].name, sizeof parts[1].name, "%s", "../../etc");
    gFlashDeviceTable[1] = {"../../etc", "/dev/mtd1"};
    EXPECT_EQ(UPDTBackupOldPartition(parts, kParts), -1);
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTBackupOldPartition(#): unusable partition name [../../etc]"),
              1);
    // A failing copy.
    Table(parts);
    gFlashDeviceTable[1] = {"kernel", "/dev/missing"};
    EXPECT_EQ(UPDTBackupOldPartition(parts, kParts), -1);
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "updater_util.c:# UPDTExecute(#): failed to execute "
                        "cmd=[/bin/dd if=\"/dev/missing\" "
                        "of=\"/volume1/upd@te/b@ckup/mtd_kernel\" bs=16384], ret = 1"),
              1)
        << logmatch::AllLogs();
    EXPECT_EQ(UPDTBackupOldPartition(nullptr, kParts), -1);
    EXPECT_EQ(UPDTBackupOldPartition(parts, 0), -1);
    gUpdateDir[0] = '\0';
    EXPECT_EQ(UPDTBackupOldPartition(parts, kParts), -1);
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTBackupOldPartition(#): parameter error "), 3);
  });
}

// The checksum tool's two words, taken only when it exits with 0 and prints
// both; the path reaches it as one argument.
TEST(FlashChecksum, Words) {
  sandbox::Appliance a = Box();
  a.AddFile("/run/digits", "123456789").AddFile("/run/a b;touch /run/pwned", "123456789");
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      const char *control;
      const char *path;
      int result;
      const char *crc;
      const char *size;
      const char *log;
    } cases[] = {
        {"a file", "", "/run/digits", 0, "930766865", "9", nullptr},
        {"a name with shell characters", "", "/run/a b;touch /run/pwned", 0, "930766865", "9",
         nullptr},
        {"the tool fails", "fail 1\n", "/run/digits", -1, "crc", "size",
         "updater.c:# Fail to get checksum, err=*"},
        {"the tool prints nothing", "silent 1\n", "/run/digits", -1, "crc", "size",
         "updater.c:# Fail to get checksum, err=*"},
        {"a missing file", "", "/run/missing", -1, "crc", "size",
         "updater.c:# /usr/bin/cksum /run/missing failed, status 256"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      ASSERT_TRUE(sandbox::WriteFile("/tmp/.cksum-standin", c.control));
      size_t mark = sandbox::SyslogMark();
      char crc[kChecksumTextSize] = "crc";
      char size[kChecksumTextSize] = "size";
      EXPECT_EQ(UPDTGetChecksum(c.path, crc, size), c.result);
      EXPECT_STREQ(crc, c.crc);
      EXPECT_STREQ(size, c.size);
      if (c.log) {
        bool found = false;
        for (const auto &r : sandbox::SyslogSince(mark)) found |= logmatch::Matches(r.text, c.log);
        EXPECT_TRUE(found) << logmatch::AllLogs();
      }
    }
    EXPECT_FALSE(sandbox::Exists("/run/pwned"));
  });
  // A word longer than its 15 characters is refused, not cut.
  sandbox::Appliance b = Box();
  b.AddScript("/usr/bin/cksum", "#!/bin/sh\necho \"1234567890123456 9 $1\"\n");
  sandbox::Run(b, [] {
    char crc[kChecksumTextSize] = "crc";
    char size[kChecksumTextSize] = "size";
    EXPECT_EQ(UPDTGetChecksum("/run/x", crc, size), -1);
    EXPECT_STREQ(crc, "crc");
  });
}

TEST(FlashLookup, NamesAndFixedPartitions) {
  sandbox::Run(Box(), [] {
    static FlashDevice table[] = {
        {"RedBoot", "/dev/mtd0"}, {"FIS directory", "/dev/mtd7"}, {"redboot", "/dev/other"}};
    for (int i = 0; i < 3; ++i) gFlashDeviceTable[i] = table[i];
    EXPECT_STREQ(SzUPDTGetDeviceByName("REDBOOT"), "/dev/mtd0");
    EXPECT_STREQ(SzUPDTGetDeviceByName("FIS Directory"), "/dev/mtd7");
    EXPECT_EQ(SzUPDTGetDeviceByName("user"), nullptr);
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    EXPECT_EQ(CountLogs(LOG_ERR, "SzUPDTGetDeviceByName(#): unknown partition name [user]"), 1);
    EXPECT_EQ(CountLogs(LOG_ERR, "SzUPDTGetDeviceByName(#): parameter error"), 1);

    FlashPartInfo parts[kParts];
    Table(parts);
    EXPECT_EQ(GetIdxByName("fis DIRECTORY", parts, kParts), 7);
    EXPECT_EQ(GetIdxByName("user", parts, kParts), 5);
    EXPECT_EQ(GetIdxByName("user", parts, 5), -1);
    EXPECT_EQ(GetIdxByName("kernel", parts, 0), -1);
    EXPECT_EQ(GetIdxByName(nullptr, parts, kParts), -1);
    EXPECT_EQ(GetIdxByName("kernel", nullptr, kParts), -1);
    // A name that fills its 16 bytes has no NUL: it is read as 16 bytes.
    memcpy(parts[2].name, "0123456789abcdef", 16);
    EXPECT_EQ(GetIdxByName("0123456789ABCDEF", parts, kParts), 2);
    EXPECT_EQ(GetIdxByName("0123456789abcde", parts, kParts), -1);

    EXPECT_EQ(UPDTIsFixedPartition("VENDOR"), 1);
    EXPECT_EQ(UPDTIsFixedPartition("RedBoot config"), 1);
    EXPECT_EQ(UPDTIsFixedPartition("FIS Directory"), 1);
    EXPECT_EQ(UPDTIsFixedPartition("RedBoot"), 0);
    EXPECT_EQ(UPDTIsFixedPartition("vender"), 0);
    EXPECT_EQ(UPDTIsFixedPartition(nullptr), 0);
  });
}

TEST(FlashVersion, Comparison) {
  struct Case {
    const char *a;
    const char *b;
    int result;
  } cases[] = {
      {"1.2.3", "1.2.10", -1},
      {"1.0", "1", 1},
      {"1", "1.", 0},
      {"1.", "1.5", -1},
      {"1.2", "1.2.0", -1},
      {"2.0.beta", "2.0.rc", -1},
      {"2.0.rc", "2.0.0", -1},
      {"2.0.alpha", "2.0.beta", -1},
      {"", "1", -1},
      {"1", "", 1},
      {"", "", 0},
      {nullptr, "1", 0},
      {"1", nullptr, 0},
      {"2.0.RC", "2.0.rc", 0},
      {"1.10", "1.9", 1},
      {" 2.-1", "2.0", -1},
      {"99999999999.1", "2147483647.1", 0},
      {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16", "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.17", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
    EXPECT_EQ(UPDTCompareVersionString(c.a, c.b), c.result);
  }
}

}  // namespace
