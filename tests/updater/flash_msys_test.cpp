// The MSys flash update end to end on a simulated flash chip in the sandbox:
// the layout read from the controller, the plan, the backup, the writes (with
// and without re-partitioning), the format, and the rollback after a failure,
// each checked on the bytes of every partition afterwards and on every
// progress record it wrote (pwrite is replaced for this program to keep them).
#include "updater/flash_msys.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/device_request.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/log_match.h"
#include "tests/updater/flash_sim.h"
#include "tests/updater/progress_records.h"
#include "updater/flash_plan.h"
#include "updater/settings.h"

namespace {

using flash_sim::Bytes;
using flash_sim::kBlock;
using flash_sim::kParts;
using flash_sim::SameBytes;
using logmatch::CountLogs;
using Strings = std::vector<std::string>;

constexpr char kUpd[] = "/volume1/upd@te";
constexpr char kBackup[] = "/volume1/upd@te/b@ckup";

const char *const kNames[kParts] = {"uboot", "kernel", "ramdisk", "rootfs",
                                    "apps",  "conf",   "logs",    "spare"};
const char *const kFiles[kParts] = {"uboot.bin", "zImage",   "rd.gz",    "rootfs.img",
                                    "apps.img",  "conf.img", "logs.img", "spare.img"};
// The layout before the update, in erase blocks (967 in all).
const std::vector<uint32_t> kOldBlocks = {16, 64, 128, 400, 200, 64, 64, 31};
// Blocks of data in each partition before the update.
const std::vector<uint32_t> kOldData = {10, 60, 100, 350, 20, 40, 30, 5};

// A device's partitions before the update: the plan's partition and image
// names, and the partitions' lengths and data in erase blocks.
struct Layout {
  const char *const *names;
  const char *const *files;
  std::vector<uint32_t> blocks;
  std::vector<uint32_t> data;
};
const Layout kLayout = {kNames, kFiles, kOldBlocks, kOldData};

// The plan as the update run's working table of boot files gives it: its
// third row, "vendor" ("vender" in the update directory), is a fixed
// partition.
const char *const kBootParts[kParts] = {"zImage",   "rd.gz",   "vendor",  "grub_cksum.vark",
                                        "hda1.tgz", "updater", "VERSION", "checksum.vark"};
const char *const kBootFiles[kParts] = {"zImage",   "rd.gz",   "vender",  "grub_cksum.vark",
                                        "hda1.tgz", "updater", "VERSION", "checksum.vark"};
const Layout kBootLayout = {
    kBootParts, kBootFiles, {200, 200, 16, 4, 400, 100, 16, 31}, {150, 180, 2, 1, 100, 50, 1, 1}};

std::string OldContent(int part, const Layout &layout = kLayout) {
  return Bytes(100 + part, layout.blocks[part] * kBlock);
}
std::string Image(int part, size_t bytes) { return Bytes(200 + part, bytes); }

// What partition part must hold after being written from image, in a
// partition of `blocks` blocks over old bytes `under`.
std::string Over(const std::string &image, const std::string &under, uint32_t blocks) {
  std::string out = under;
  out.resize(blocks * kBlock, '\xFF');
  out.replace(0, image.size(), image);
  return out;
}

// The appliance: the flash in its old layout, the update directory with the
// given images.
sandbox::Appliance Box(const std::vector<std::pair<int, size_t>> &images,
                       const std::string &dir = kUpd, const Layout &layout = kLayout) {
  sandbox::Appliance a;
  a.AddFlash(flash_sim::Chip(layout.blocks)).AddDir(dir);
  for (const auto &img : images) {
    a.AddFile(dir + "/" + layout.files[img.first], Image(img.first, img.second));
  }
  return a;
}

// The flash before the update (old content, data lengths), the run's
// settings, the plan's eight rows and the device table; the update directory
// is the current directory.
void Prepare(flash_sim::Simulator &sim, const std::string &dir = kUpd,
             const Layout &layout = kLayout) {
  ASSERT_TRUE(sim.ok()) << sim.error();
  for (int i = 0; i < kParts; ++i) {
    ASSERT_TRUE(sim.WritePartition(i, OldContent(i, layout)));
    sim.SetDataLength(i, layout.data[i] * kBlock);
  }
  snprintf(gUpdateDir, sizeof gUpdateDir, "%s", dir.c_str());
  ASSERT_EQ(chdir(dir.c_str()), 0);
  static std::string devices[kParts];
  for (int i = 0; i < kParts; ++i) {
    gPatchTable[i] = PatchInfo{layout.names[i], layout.files[i], 0, 0, 0, 0, 0, 0, 0};
    devices[i] = "/dev/mtd" + std::to_string(i);
    gFlashDeviceTable[i] = {layout.names[i], devices[i].c_str()};
  }
  gPatchTable[kParts] = PatchInfo{};
  gPatchCount = kParts;
}

// Layout, plan and backup, as a driver runs them before writing.
void PlanAndBackUp(FlashPartInfo (&parts)[kParts]) {
  ASSERT_EQ(UPDTMSysGetPartitionInfo(parts), kParts) << logmatch::AllLogs();
  ASSERT_EQ(UPDTMSysInitPatchInfo(parts, kParts), 0) << logmatch::AllLogs();
  ASSERT_EQ(UPDTBackupOldPartition(parts, kParts), 0) << logmatch::AllLogs();
}

std::vector<uint32_t> BlocksOf(const std::vector<flash_sim::Window> &windows) {
  std::vector<uint32_t> out;
  for (const auto &w : windows) out.push_back(static_cast<uint32_t>(w.size / kBlock));
  return out;
}

// The records of the partitions written, or written back, in this order:
// P:65 + 5 x i for partition i.
Strings Written(const std::vector<int> &parts) {
  Strings out;
  for (int i : parts) out.push_back("P:" + std::to_string(65 + 5 * i));
  return out;
}
const Strings kEveryPartition = Written({0, 1, 2, 3, 4, 5, 6, 7});

// A write that partitions the device anew into `blocks` and writes every
// partition, each with its record, in order.
void ExpectRepartitionedWrite(const flash_sim::Simulator &sim, const FlashPartInfo *parts,
                              const std::vector<uint32_t> &blocks) {
  int repartitioned = 0;
  progress_records::Recorder progress;
  ASSERT_EQ(UPDTMSysDoPatch(parts, kParts, &repartitioned), 0) << logmatch::AllLogs();
  EXPECT_EQ(progress.Short(), kEveryPartition);
  EXPECT_EQ(repartitioned, 1);
  std::string layout = "partition ";
  for (size_t i = 0; i < blocks.size(); ++i) layout += (i ? "," : "") + std::to_string(blocks[i]);
  EXPECT_EQ(sim.requests(), (flash_sim::Requests{"layout", "format 967", layout}));
}

void UnlinkBackup(const char *name) {
  ASSERT_EQ(unlink((std::string(kBackup) + "/mtd_" + name).c_str()), 0);
}

// Every partition holds exactly its old content, in the old layout.
void ExpectOldFlash(const flash_sim::Simulator &sim, const Layout &layout = kLayout) {
  EXPECT_EQ(BlocksOf(sim.Windows()), layout.blocks);
  for (int i = 0; i < kParts; ++i) {
    SCOPED_TRACE(layout.names[i]);
    EXPECT_TRUE(SameBytes(sim.ReadPartition(i), OldContent(i, layout)));
  }
}

TEST(MSysLayout, ReadIntoTheTableWithTheirNames) {
  sandbox::Run(Box({}), [] {
    flash_sim::Simulator sim;
    Prepare(sim);
    FlashPartInfo parts[kParts];
    memset(parts, 0xA5, sizeof parts);
    ASSERT_EQ(UPDTMSysGetPartitionInfo(parts), kParts);
    uint32_t address = 0;
    for (int i = 0; i < kParts; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(std::string(parts[i].name), kNames[i]);
      EXPECT_EQ(parts[i].address, address);
      EXPECT_EQ(parts[i].size, kOldBlocks[i] * kBlock);
      EXPECT_EQ(parts[i].dataLength, kOldData[i] * kBlock);
      // The record's other bytes stay as they were.
      EXPECT_EQ(parts[i].other20[0], 0xA5);
      EXPECT_EQ(parts[i].other36[219], 0xA5);
      address += parts[i].size;
    }
    EXPECT_EQ(sim.requests(), flash_sim::Requests{"layout"});
  });
}

TEST(MSysLayout, Failures) {
  sandbox::Run(Box({}), [] {
    flash_sim::Simulator sim;
    Prepare(sim);
    FlashPartInfo parts[kParts] = {};
    sim.FailNext(kMSysLayoutRequest, EIO);
    EXPECT_EQ(UPDTMSysGetPartitionInfo(parts), -1);
    EXPECT_EQ(
        CountLogs(LOG_ERR,
                  "UPDTMSysGetPartitionInfo(#): fail to get partition information, errno = 5"),
        1)
        << logmatch::AllLogs();
    EXPECT_EQ(parts[0].size, 0u);

    // A plan of seven rows has no name for the eighth partition.
    gPatchCount = 7;
    EXPECT_EQ(UPDTMSysGetPartitionInfo(parts), -1);
    gPatchCount = kParts;
    // A name that does not fit the record's 16 bytes is not cut.
    gPatchTable[3].part = "a-name-of-16-chr";
    EXPECT_EQ(UPDTMSysGetPartitionInfo(parts), -1);
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "UPDTMSysGetPartitionInfo(#): partition name [a-name-of-16-chr] "
                        "does not fit a record"),
              1);
    EXPECT_EQ(UPDTMSysGetPartitionInfo(nullptr), -1);
  });
}

// A layout that runs past the device is not taken into the table.
TEST(MSysLayout, ReplyBeyondTheDeviceRefused) {
  sandbox::Appliance a = Box({});
  sandbox::Run(a, [] {
    flash_sim::Simulator sim;
    Prepare(sim);
    FlashPartInfo parts[kParts] = {};
    // Only the controller's answer is wrong here: a reply whose partitions
    // add up to more than the device.
    quelb::DeviceRequestHandler inner = quelb::SetDeviceRequestHandler(
        [](int fd, unsigned long request, void *record, size_t size) {
          if (request != kMSysLayoutRequest) return -1;
          (void)fd;
          memset(record, 0, size);
          auto *reply = static_cast<MSysLayoutReply *>(record);
          for (auto &p : reply->part) p.length = 200 * 16384;
          return 0;
        });
    EXPECT_EQ(UPDTMSysGetPartitionInfo(parts), -1);
    EXPECT_EQ(parts[0].size, 0u);
    quelb::SetDeviceRequestHandler(inner);
  });
}

TEST(MSysPlan, Rows) {
  // zImage fits; rd.gz is a whole number of blocks; rootfs.img is one byte
  // over its blocks.
  sandbox::Run(Box({{1, 50 * kBlock + 100}, {2, 128 * kBlock}, {3, 300 * kBlock + 1}}), [] {
    flash_sim::Simulator sim;
    Prepare(sim);
    FlashPartInfo parts[kParts];
    ASSERT_EQ(UPDTMSysGetPartitionInfo(parts), kParts);
    ASSERT_EQ(UPDTMSysInitPatchInfo(parts, kParts), 0);
    EXPECT_EQ(gEraseBlockSize, kBlock);
    EXPECT_EQ(CountLogs(LOG_ERR, "Available flash units = 967 blocks, eraseblock = 16384 bytes"),
              1);
    struct Want {
      uint64_t datalen;
      int32_t balance;
      int32_t fneedupdate;
    } want[kParts] = {
        {10 * kBlock, 6, 0},       {50 * kBlock + 100, 13, 1}, {128 * kBlock, 0, 1},
        {300 * kBlock + 1, 99, 1}, {20 * kBlock, 180, 0},      {40 * kBlock, 24, 0},
        {30 * kBlock, 34, 0},      {5 * kBlock, 26, 0},
    };
    for (int i = 0; i < kParts; ++i) {
      SCOPED_TRACE(kNames[i]);
      const PatchInfo &row = gPatchTable[i];
      EXPECT_EQ(row.start, parts[i].address);
      EXPECT_EQ(row.size, parts[i].size);
      EXPECT_EQ(row.datalen, want[i].datalen);
      EXPECT_EQ(row.balance, want[i].balance);
      EXPECT_EQ(row.movedBlocks, 0);
      EXPECT_EQ(row.fneedupdate, want[i].fneedupdate);
    }
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "UPDTMSysInitPatchInfo(#): file [uboot.bin] not included in the "
                        "patch package "),
              1);
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "PATCHINFO: partition[rootfs] file[rootfs.img] start = [0x00340000] "
                        "size[0x6553600] datalen=[0x004B0001] nblock[301] balance[99] "
                        "fneedupdate[1]"),
              1)
        << logmatch::AllLogs();
    // A missing image keeps the partition's data, whose blocks count.
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "PATCHINFO: partition[uboot] file[uboot.bin] start = [0x00000000] "
                        "size[0x262144] datalen=[0x00028000] nblock[10] balance[6] "
                        "fneedupdate[0]"),
              1);
  });
}

TEST(MSysPlan, LimitOf967Blocks) {
  struct Case {
    const char *label;
    uint64_t rootfsBytes;  // the image of rootfs; the others keep their data
    int result;
    int32_t balance;  // rootfs's
    const char *log;
  } cases[] = {
      // The other partitions hold 265 blocks of data.
      {"967 blocks pass", 702 * kBlock, 0, 400 - 702, nullptr},
      {"968 blocks are refused", 703 * kBlock, -1, 400 - 703,
       "UPDTMSysInitPatchInfo(#): the binary size exceeds flash size limit(total = 968 blocks)"},
      // Counted in 32 bits, its blocks would be 1.
      {"an image of 2^32 + 1 blocks is refused", ((1ull << 32) + 1) * kBlock, -1, INT32_MIN,
       "UPDTMSysInitPatchInfo(#): the binary size exceeds flash size limit(total = 2147483647 "
       "blocks)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(Box({{3, 0}}), [&c] {
      flash_sim::Simulator sim;
      Prepare(sim);
      // Sparse: only the size counts.
      ASSERT_EQ(truncate(kFiles[3], static_cast<off_t>(c.rootfsBytes)), 0) << strerror(errno);
      FlashPartInfo parts[kParts];
      ASSERT_EQ(UPDTMSysGetPartitionInfo(parts), kParts);
      EXPECT_EQ(UPDTMSysInitPatchInfo(parts, kParts), c.result);
      EXPECT_EQ(gPatchTable[3].datalen, c.rootfsBytes);
      EXPECT_EQ(gPatchTable[3].balance, c.balance);
      EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysInitPatchInfo(#): the binary size exceeds *"),
                c.log ? 1 : 0);
      if (c.log) {
        EXPECT_EQ(CountLogs(LOG_ERR, c.log), 1) << logmatch::AllLogs();
      }
    });
  }
}

// Every image fits: only the partitions with an image are written, each from
// its start; the rest of the flash stays as it was.
TEST(MSysWrite, PlainWrite) {
  const size_t kernel = 50 * kBlock + 100;
  const size_t rootfs = 300 * kBlock;
  sandbox::Run(Box({{1, kernel}, {3, rootfs}}), [&] {
    flash_sim::Simulator sim;
    Prepare(sim);
    FlashPartInfo parts[kParts];
    PlanAndBackUp(parts);
    for (int i = 0; i < kParts; ++i) {
      SCOPED_TRACE(kNames[i]);
      EXPECT_EQ(sandbox::ReadFile(std::string(kBackup) + "/mtd_" + kNames[i]), OldContent(i));
    }
    int repartitioned = 0;
    progress_records::Recorder progress;
    ASSERT_EQ(UPDTMSysDoPatch(parts, kParts, &repartitioned), 0) << logmatch::AllLogs();
    EXPECT_EQ(progress.Short(), Written({1, 3}));
    EXPECT_EQ(repartitioned, 0);
    EXPECT_EQ(sim.requests(), flash_sim::Requests{"layout"});
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysDoPatch(#): NEED RE-PARTITION!!"), 0);
    for (int i = 0; i < kParts; ++i) {
      SCOPED_TRACE(kNames[i]);
      std::string want = OldContent(i);
      if (i == 1) want = Over(Image(1, kernel), want, kOldBlocks[1]);
      if (i == 3) want = Over(Image(3, rootfs), want, kOldBlocks[3]);
      EXPECT_TRUE(SameBytes(sim.ReadPartition(i), want));
      const bool written = i == 1 || i == 3;
      EXPECT_EQ(
          CountLogs(LOG_ERR, std::string("UPDTMSysDoPatch: Finish updating [") + kNames[i] + "]"),
          written ? 1 : 0);
      EXPECT_EQ(
          CountLogs(LOG_ERR, std::string("UPDTMSysDoPatch: skip updating [") + kNames[i] + "]"),
          written ? 0 : 1);
    }
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "szCmd=[/bin/dd if=\"/volume1/upd@te/zImage\" "
                        "of=\"/dev/mtd1\" bs=16384]"),
              1)
        << logmatch::AllLogs();
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:80:      ");
    EXPECT_EQ(BlocksOf(sim.Windows()), kOldBlocks);
  });
}

// rd.gz is one block larger than its partition: one block comes from the
// partition with the most room (apps), the device is formatted and
// partitioned anew, and every partition is written: from its image, or from
// its backup copy as far as the partition now reaches.
TEST(MSysWrite, RepartitionWritesEveryPartition) {
  const size_t ramdisk = 129 * kBlock;
  sandbox::Run(Box({{2, ramdisk}}), [&] {
    flash_sim::Simulator sim;
    Prepare(sim);
    FlashPartInfo parts[kParts];
    PlanAndBackUp(parts);
    const std::vector<uint32_t> blocks = {16, 64, 129, 400, 199, 64, 64, 31};
    ExpectRepartitionedWrite(sim, parts, blocks);
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(BlocksOf(sim.Windows()), blocks);
    EXPECT_EQ(gPatchTable[2].movedBlocks, 1);
    EXPECT_EQ(gPatchTable[4].movedBlocks, -1);
    EXPECT_EQ(gPatchTable[3].start, 209 * kBlock);
    for (int i = 0; i < kParts; ++i) {
      SCOPED_TRACE(kNames[i]);
      std::string want = i == 2 ? Over(Image(2, ramdisk), "", blocks[2])
                                : Over(OldContent(i).substr(0, blocks[i] * kBlock), "", blocks[i]);
      EXPECT_TRUE(SameBytes(sim.ReadPartition(i), want));
      EXPECT_EQ(
          CountLogs(LOG_ERR, std::string("UPDTMSysDoPatch: Finish updating [") + kNames[i] + "]"),
          1);
    }
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysDoPatch(#): NEED RE-PARTITION!!"), 1);
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "szCmd=[/bin/dd if=\"/volume1/upd@te/b@ckup/mtd_apps\" "
                        "of=\"/dev/mtd4\" bs=16384 count=199]"),
              1)
        << logmatch::AllLogs();
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:100:      ");
  });
}

// The boot-file plan after a write in which hda1.tgz, the partition with the
// most room, gave a block and the device was partitioned anew into `blocks`:
// every partition written, beginning with `starts` where given (an image, or
// bytes of its own) and else with its backup copy as far as it now reaches,
// erased behind that. The rows but the fixed "vendor", which keeps its size,
// have their sizes of the new layout.
void ExpectBootFilesWritten(const flash_sim::Simulator &sim, const std::vector<uint32_t> &blocks,
                            const std::map<int, std::string> &starts) {
  EXPECT_EQ(BlocksOf(sim.Windows()), blocks);
  for (int i = 0; i < kParts; ++i) {
    SCOPED_TRACE(kBootParts[i]);
    const auto start = starts.find(i);
    const std::string from = start != starts.end()
                                 ? start->second
                                 : OldContent(i, kBootLayout).substr(0, blocks[i] * kBlock);
    EXPECT_TRUE(SameBytes(sim.ReadPartition(i), Over(from, "", blocks[i])));
    EXPECT_EQ(
        CountLogs(LOG_ERR, std::string("UPDTMSysDoPatch: Finish updating [") + kBootParts[i] + "]"),
        1);
    if (i != 2) {
      EXPECT_EQ(gPatchTable[i].size, blocks[i] * kBlock);
    }
  }
  EXPECT_EQ(gPatchTable[4].movedBlocks, -1);
  EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:100:      ");
}

// The plan with the boot-file table's names, whose third row is the fixed
// "vendor": the controller lays the new lengths out one after the other, so
// the partitions behind zImage, "vendor" among them, are in nobody's way.
TEST(MSysWrite, BootFileNamesRepartitionAndWrite) {
  const size_t kernel = 201 * kBlock;
  const size_t vendor = 2 * kBlock - 7;
  sandbox::Run(Box({{0, kernel}, {2, vendor}}, kUpd, kBootLayout), [&] {
    flash_sim::Simulator sim;
    Prepare(sim, kUpd, kBootLayout);
    FlashPartInfo parts[kParts];
    PlanAndBackUp(parts);
    EXPECT_EQ(gPatchTable[0].balance, -1);
    const std::vector<uint32_t> blocks = {201, 200, 16, 4, 399, 100, 16, 31};
    ExpectRepartitionedWrite(sim, parts, blocks);
    if (testing::Test::HasFatalFailure()) return;
    ExpectBootFilesWritten(sim, blocks, {{0, Image(0, kernel)}, {2, Image(2, vendor)}});
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "szCmd=[/bin/dd if=\"/volume1/upd@te/vender\" "
                        "of=\"/dev/mtd2\" bs=16384]"),
              1)
        << logmatch::AllLogs();
    EXPECT_EQ(CountLogs(LOG_ERR, "ErrUPDTAdjustPartitionSize(#): *"), 0) << logmatch::AllLogs();
  });
}

// A format request that fails leaves the rows as they were planned: the
// write that follows (the flag still set) re-partitions again and goes
// through, instead of writing zImage into a partition that never grew.
TEST(MSysWrite, FailedFormatThenWriteAgain) {
  const size_t kernel = 201 * kBlock;
  sandbox::Run(Box({{0, kernel}}, kUpd, kBootLayout), [&] {
    flash_sim::Simulator sim;
    Prepare(sim, kUpd, kBootLayout);
    FlashPartInfo parts[kParts];
    PlanAndBackUp(parts);
    sim.FailNext(kMSysFormatRequest, EIO);
    int repartitioned = 0;
    progress_records::Recorder progress;
    EXPECT_EQ(UPDTMSysDoPatch(parts, kParts, &repartitioned), -1);
    EXPECT_EQ(progress.Short(), Strings{});
    EXPECT_EQ(repartitioned, 1);
    EXPECT_EQ(gPatchTable[0].balance, -1);
    EXPECT_EQ(gPatchTable[0].size, 200 * kBlock);
    ExpectOldFlash(sim, kBootLayout);

    ASSERT_EQ(UPDTMSysDoPatch(parts, kParts, &repartitioned), 0) << logmatch::AllLogs();
    EXPECT_EQ(progress.Short(), kEveryPartition);
    EXPECT_EQ(sim.requests(),
              (flash_sim::Requests{"layout", "refused " + std::to_string(kMSysFormatRequest),
                                   "format 967", "partition 201,200,16,4,399,100,16,31"}));
    ExpectBootFilesWritten(sim, {201, 200, 16, 4, 399, 100, 16, 31}, {{0, Image(0, kernel)}});
  });
}

// A plan the rebalancing refuses (vender, the image of the fixed "vendor", is
// a block larger than its partition) changes nothing, not even the rows: a
// second write finds the plan as unbalanced as the first did and is refused
// the same way. The device keeps its layout and every byte.
TEST(MSysWrite, RefusedPlanThenWriteAgain) {
  sandbox::Run(Box({{0, 150 * kBlock}, {2, 17 * kBlock}}, kUpd, kBootLayout), [] {
    flash_sim::Simulator sim;
    Prepare(sim, kUpd, kBootLayout);
    FlashPartInfo parts[kParts];
    PlanAndBackUp(parts);
    PatchInfo planned[kParts];
    memcpy(planned, gPatchTable, sizeof planned);
    progress_records::Recorder progress;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE("write " + std::to_string(attempt));
      int repartitioned = 0;
      EXPECT_EQ(UPDTMSysDoPatch(parts, kParts, &repartitioned), -1);
      EXPECT_EQ(repartitioned, 0);
      for (int i = 0; i < kParts; ++i) {
        SCOPED_TRACE(kBootParts[i]);
        const PatchInfo &row = gPatchTable[i];
        EXPECT_EQ(row.start, planned[i].start);
        EXPECT_EQ(row.size, planned[i].size);
        EXPECT_EQ(row.datalen, planned[i].datalen);
        EXPECT_EQ(row.balance, planned[i].balance);
        EXPECT_EQ(row.movedBlocks, planned[i].movedBlocks);
        EXPECT_EQ(row.fneedupdate, planned[i].fneedupdate);
      }
      EXPECT_EQ(CountLogs(LOG_ERR,
                          "ErrUPDTAdjustPartitionSize(#): partition [vendor] is fixed and "
                          "cannot take 1 blocks"),
                attempt)
          << logmatch::AllLogs();
      EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysDoPatch(#): fail to resize"), attempt);
    }
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysDoPatch: Finish updating [*]"), 0);
    EXPECT_EQ(progress.Short(), Strings{});
    EXPECT_EQ(sim.requests(), flash_sim::Requests{"layout"});
    ExpectOldFlash(sim, kBootLayout);
  });
}

// The fixed "vendor" is short of a block by what the device reports, and the
// package brings no image for it: its data length is above its length, or
// its length is no whole number of blocks. It keeps its length, as a fixed
// partition does, while hda1.tgz, the partition with the most room, gives
// the block all the same; the device is partitioned anew and every partition
// written, "vendor" back from its backup copy, which fits. So is an image of
// its own that is longer than its length but fits the whole blocks the
// device gives it.
TEST(MSysWrite, FixedPartitionShortByTheDevicesReplyIsWrittenBack) {
  const size_t kernel = 150 * kBlock;
  const size_t system = 100 * kBlock;
  struct Case {
    const char *label;
    uint64_t length;      // of "vendor", in bytes
    uint32_t dataLength;  // of "vendor", in bytes
    size_t image;         // of "vendor" ("vender"), 0 for none
  } cases[] = {
      {"data length above the length", 16 * kBlock, 17 * kBlock, 0},
      {"length no whole number of blocks", 16 * kBlock - kBlock / 2, 16 * kBlock - kBlock / 2, 0},
      {"length no whole number of blocks, an image of its own that fills them",
       16 * kBlock - kBlock / 2, 2 * kBlock, 16 * kBlock},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::pair<int, size_t>> images = {{0, kernel}, {4, system}};
    if (c.image != 0) images.push_back({2, c.image});
    sandbox::Run(Box(images, kUpd, kBootLayout), [&c, kernel, system] {
      flash_sim::Simulator sim;
      Prepare(sim, kUpd, kBootLayout);
      std::vector<flash_sim::Window> windows = sim.Windows();
      windows[2].size = c.length;
      ASSERT_TRUE(sim.SetWindows(windows)) << sim.error();
      sim.SetDataLength(2, c.dataLength);
      const std::string vendor = sim.ReadPartition(2);
      ASSERT_EQ(vendor.size(), c.length);
      FlashPartInfo parts[kParts];
      PlanAndBackUp(parts);
      EXPECT_EQ(gPatchTable[2].balance, -1);
      EXPECT_EQ(gPatchTable[2].fneedupdate, c.image != 0 ? 1 : 0);
      const std::vector<uint32_t> blocks = {200, 200, 16, 4, 399, 100, 16, 31};
      ExpectRepartitionedWrite(sim, parts, blocks);
      if (testing::Test::HasFatalFailure()) return;
      ExpectBootFilesWritten(sim, blocks,
                             {{0, Image(0, kernel)},
                              {2, c.image != 0 ? Image(2, c.image) : vendor},
                              {4, Image(4, system)}});
      EXPECT_EQ(CountLogs(LOG_ERR, c.image != 0
                                       ? "szCmd=[/bin/dd if=\"/volume1/upd@te/vender\" "
                                         "of=\"/dev/mtd2\" bs=16384]"
                                       : "szCmd=[/bin/dd if=\"/volume1/upd@te/b@ckup/mtd_vendor\" "
                                         "of=\"/dev/mtd2\" bs=16384 count=16]"),
                1)
          << logmatch::AllLogs();
      EXPECT_EQ(CountLogs(LOG_ERR, "ErrUPDTAdjustPartitionSize(#): *"), 0) << logmatch::AllLogs();
    });
  }
}

// A re-partitioned flag that comes in set writes every partition, without a
// new format.
TEST(MSysWrite, FlagSetWritesEveryRow) {
  sandbox::Run(Box({{1, 10 * kBlock}}), [] {
    flash_sim::Simulator sim;
    Prepare(sim);
    FlashPartInfo parts[kParts];
    PlanAndBackUp(parts);
    ASSERT_TRUE(sim.WritePartition(5, std::string(kBlock, 'x')));
    int repartitioned = 1;
    progress_records::Recorder progress;
    ASSERT_EQ(UPDTMSysDoPatch(parts, kParts, &repartitioned), 0) << logmatch::AllLogs();
    EXPECT_EQ(progress.Short(), kEveryPartition);
    EXPECT_EQ(sim.requests(), flash_sim::Requests{"layout"});
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysDoPatch: Finish updating [*]"), kParts);
    EXPECT_TRUE(SameBytes(sim.ReadPartition(5), OldContent(5)));
    EXPECT_TRUE(SameBytes(sim.ReadPartition(1), Over(Image(1, 10 * kBlock), OldContent(1), 64)));
  });
}

// Every path reaches dd as one argument: an update directory that quoting
// would not keep from a shell is written from and rolled back from as it
// stands.
TEST(MSysWrite, UpdateDirectoryReachesDdAsItStands) {
  const std::string dir = "/volume1/u\"p$(touch pwned)";
  sandbox::Run(Box({{2, 129 * kBlock}}, dir), [&dir] {
    flash_sim::Simulator sim;
    Prepare(sim, dir);
    FlashPartInfo parts[kParts];
    PlanAndBackUp(parts);
    int repartitioned = 0;
    progress_records::Recorder progress;
    ASSERT_EQ(UPDTMSysDoPatch(parts, kParts, &repartitioned), 0) << logmatch::AllLogs();
    EXPECT_TRUE(SameBytes(sim.ReadPartition(2), Over(Image(2, 129 * kBlock), "", 129)));
    EXPECT_TRUE(
        SameBytes(sim.ReadPartition(4), Over(OldContent(4).substr(0, 199 * kBlock), "", 199)));
    ASSERT_EQ(UPDTMSysRollBack(parts, kParts, repartitioned), 0) << logmatch::AllLogs();
    EXPECT_EQ(progress.Short(), Written({0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7}));
    ExpectOldFlash(sim);
    EXPECT_FALSE(sandbox::Exists(dir + "/pwned"));
  });
}

// A write that fails in the middle of a re-partitioned update, then the
// rollback: the old layout and every partition byte for byte as before.
TEST(MSysRollBack, AfterFailedRepartitionedWrite) {
  sandbox::Run(Box({{2, 129 * kBlock}, {6, 10 * kBlock}}), [] {
    flash_sim::Simulator sim;
    Prepare(sim);
    FlashPartInfo parts[kParts];
    PlanAndBackUp(parts);
    ASSERT_TRUE(sim.SetWriteFault(5, true)) << sim.error();
    int repartitioned = 0;
    progress_records::Recorder progress;
    EXPECT_EQ(UPDTMSysDoPatch(parts, kParts, &repartitioned), -1);
    EXPECT_EQ(progress.Short(), Written({0, 1, 2, 3, 4}));
    EXPECT_EQ(repartitioned, 1);
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysDoPatch: Finish updating [*]"), 5);
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "updater_util.c:# UPDTExecute(#): failed to execute "
                        "cmd=[/bin/dd if=\"/volume1/upd@te/b@ckup/mtd_conf\" "
                        "of=\"/dev/mtd5\" bs=16384 count=64], ret = 1"),
              1)
        << logmatch::AllLogs();
    // Partitions after the failing one are not written.
    EXPECT_TRUE(SameBytes(sim.ReadPartition(6), std::string(64 * kBlock, '\xFF')));

    ASSERT_TRUE(sim.SetWriteFault(5, false)) << sim.error();
    ASSERT_EQ(UPDTMSysRollBack(parts, kParts, repartitioned), 0) << logmatch::AllLogs();
    EXPECT_EQ(progress.Short(), Written({0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 5, 6, 7}));
    ExpectOldFlash(sim);
    EXPECT_EQ(sim.requests(),
              (flash_sim::Requests{"layout", "format 967", "partition 16,64,129,400,199,64,64,31",
                                   "format 967", "partition 16,64,128,400,200,64,64,31"}));
    FlashPartInfo after[kParts];
    ASSERT_EQ(UPDTMSysGetPartitionInfo(after), kParts);
    for (int i = 0; i < kParts; ++i) {
      EXPECT_EQ(after[i].address, parts[i].address);
      EXPECT_EQ(after[i].size, parts[i].size);
    }
    EXPECT_EQ(CountLogs(LOG_ERR,
                        "UPDTMSysRollBack(#): command=[/bin/dd "
                        "if=\"/volume1/upd@te/b@ckup/mtd_spare\" of=\"/dev/mtd7\" "
                        "bs=16384]"),
              1);
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysRollBack: Finish updating [*]"), kParts);
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:100:      ");
  });
}

// A partition request that fails after the format leaves the device erased
// in a layout nobody knows: the flag is set, and the rollback puts the old
// layout back before it writes every partition.
TEST(MSysRollBack, AfterFailedPartitionRequest) {
  sandbox::Run(Box({{2, 129 * kBlock}}), [] {
    flash_sim::Simulator sim;
    Prepare(sim);
    FlashPartInfo parts[kParts];
    PlanAndBackUp(parts);
    sim.FailNext(kMSysPartitionRequest, EIO);
    int repartitioned = 0;
    progress_records::Recorder progress;
    EXPECT_EQ(UPDTMSysDoPatch(parts, kParts, &repartitioned), -1);
    EXPECT_EQ(repartitioned, 1);
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysFormat(#): failed to partition, errno = 5"), 1);
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysDoPatch(#): fail to resize"), 1) << logmatch::AllLogs();
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysDoPatch: Finish updating [*]"), 0);

    ASSERT_EQ(UPDTMSysRollBack(parts, kParts, repartitioned), 0) << logmatch::AllLogs();
    EXPECT_EQ(progress.Short(), kEveryPartition);
    EXPECT_EQ(sim.requests(),
              (flash_sim::Requests{"layout", "format 967",
                                   "refused " + std::to_string(kMSysPartitionRequest), "format 967",
                                   "partition 16,64,128,400,200,64,64,31"}));
    ExpectOldFlash(sim);
  });
}

// Without re-partitioning the rollback writes every partition back, the
// untouched ones included, without formatting.
TEST(MSysRollBack, AfterFailedPlainWrite) {
  sandbox::Run(Box({{1, 20 * kBlock}, {3, 100 * kBlock}}), [] {
    flash_sim::Simulator sim;
    Prepare(sim);
    FlashPartInfo parts[kParts];
    PlanAndBackUp(parts);
    ASSERT_TRUE(sim.SetWriteFault(3, true)) << sim.error();
    int repartitioned = 0;
    progress_records::Recorder progress;
    EXPECT_EQ(UPDTMSysDoPatch(parts, kParts, &repartitioned), -1);
    EXPECT_EQ(progress.Short(), Written({1}));
    EXPECT_EQ(repartitioned, 0);
    ASSERT_TRUE(sim.SetWriteFault(3, false)) << sim.error();
    // Something else scribbled over an untouched partition meanwhile.
    ASSERT_TRUE(sim.WritePartition(7, "scribble"));
    ASSERT_EQ(UPDTMSysRollBack(parts, kParts, repartitioned), 0) << logmatch::AllLogs();
    EXPECT_EQ(progress.Short(), Written({1, 0, 1, 2, 3, 4, 5, 6, 7}));
    ExpectOldFlash(sim);
    EXPECT_EQ(sim.requests(), flash_sim::Requests{"layout"});
  });
}

// A partition that cannot be written back does not keep the later ones from
// their old content; the rollback still reports the failure.
TEST(MSysRollBack, GoesOnPastAFailedPartition) {
  sandbox::Run(Box({{2, 129 * kBlock}}), [] {
    flash_sim::Simulator sim;
    Prepare(sim);
    FlashPartInfo parts[kParts];
    PlanAndBackUp(parts);
    int repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(parts, kParts, &repartitioned), 0);
    ASSERT_TRUE(sim.SetWriteFault(2, true)) << sim.error();
    progress_records::Recorder progress;
    EXPECT_EQ(UPDTMSysRollBack(parts, kParts, repartitioned), -1);
    EXPECT_EQ(progress.Short(), Written({0, 1, 3, 4, 5, 6, 7}));
    ASSERT_TRUE(sim.SetWriteFault(2, false)) << sim.error();
    EXPECT_EQ(BlocksOf(sim.Windows()), kOldBlocks);
    for (int i = 0; i < kParts; ++i) {
      SCOPED_TRACE(kNames[i]);
      if (i == 2) continue;
      EXPECT_TRUE(SameBytes(sim.ReadPartition(i), OldContent(i)));
    }
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysRollBack: Finish updating [*]"), kParts - 1);
  });
}

// Writes and rollbacks that cannot be carried through are refused before the
// device changes: the layout and every partition stay as they were.
TEST(MSysRefusals, DeviceUntouched) {
  using Parts = FlashPartInfo[kParts];
  auto doPatch = [](Parts &parts) {
    int repartitioned = 0;
    int rc = UPDTMSysDoPatch(parts, kParts, &repartitioned);
    EXPECT_EQ(repartitioned, 0);
    return rc;
  };
  auto rollBack = [](Parts &parts) { return UPDTMSysRollBack(parts, kParts, 0); };
  auto rollBackFormatting = [](Parts &parts) { return UPDTMSysRollBack(parts, kParts, 1); };

  struct Case {
    const char *label;
    void (*setup)();
    int (*operation)(Parts &parts);
    const char *log;
  } cases[] = {
      // Formatting erases every partition: each needs an image or a copy.
      {"re-partitioning, a partition with neither image nor backup copy",
       [] { UnlinkBackup("logs"); }, doPatch,
       "UPDTMSysDoPatch(#): failed to update. neither [/volume1/upd@te/logs.img] nor "
       "[/volume1/upd@te/b@ckup/mtd_logs] exists"},
      {"re-partitioning in a group update without every image", [] { gGroupUpdate = 1; }, doPatch,
       "UPDTMSysDoPatch(#): failed to update. [uboot.bin] does not exist"},
      {"rollback without every backup copy", [] { UnlinkBackup("spare"); }, rollBack,
       "UPDTMSysRollBack(#): backup [/volume1/upd@te/b@ckup/mtd_spare] of partition 7 does "
       "not exist"},
      {"rollback to the old layout without every backup copy", [] { UnlinkBackup("spare"); },
       rollBackFormatting,
       "UPDTMSysRollBack(#): backup [/volume1/upd@te/b@ckup/mtd_spare] of partition 7 does "
       "not exist"},
      // Lengths in erase blocks need the device's own erase-block size.
      {"re-partitioning without the MSys plan's erase-block size", [] { gEraseBlockSize = 0; },
       doPatch, "UPDTMSysDoPatch(#): gEraseBlockSize == 0, not 16384"},
      {"rollback without the MSys plan's erase-block size", [] { gEraseBlockSize = 0; },
       rollBackFormatting, "UPDTMSysRollBack(#): gEraseBlockSize == 0, not 16384"},
      {"re-partitioning with another flash's erase-block size", [] { gEraseBlockSize = 4096; },
       doPatch, "UPDTMSysDoPatch(#): gEraseBlockSize == 4096, not 16384"},
      // Eight rows of the plan and eight records of the table.
      {"a plan of seven rows", [] { gPatchCount = 7; }, doPatch,
       "UPDTMSysDoPatch(#): the plan must have 8 rows with names (it has 7)"},
      {"rollback with a plan of seven rows", [] { gPatchCount = 7; }, rollBackFormatting,
       "UPDTMSysRollBack(#): the plan must have 8 rows with names (it has 7)"},
      {"planning with a plan of seven rows", [] { gPatchCount = 7; },
       [](Parts &parts) { return UPDTMSysInitPatchInfo(parts, kParts); },
       "UPDTMSysInitPatchInfo(#): the plan must have 8 rows with names (it has 7)"},
      {"a table of seven records", [] {},
       [](Parts &parts) {
         int repartitioned = 0;
         return UPDTMSysDoPatch(parts, 7, &repartitioned);
       },
       "UPDTMSysDoPatch(#): parameter error "},
      {"rollback with a table of one record", [] {},
       [](Parts &parts) { return UPDTMSysRollBack(parts, 1, 1); },
       "UPDTMSysRollBack(#): parameter error "},
      {"no re-partitioned flag", [] {},
       [](Parts &parts) { return UPDTMSysDoPatch(parts, kParts, nullptr); },
       "UPDTMSysDoPatch(#): parameter error "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // rd.gz does not fit: a write re-partitions.
    sandbox::Run(Box({{2, 129 * kBlock}}), [&c] {
      flash_sim::Simulator sim;
      Prepare(sim);
      FlashPartInfo parts[kParts];
      PlanAndBackUp(parts);
      c.setup();
      progress_records::Recorder progress;
      EXPECT_EQ(c.operation(parts), -1);
      EXPECT_EQ(progress.Short(), Strings{});
      EXPECT_EQ(CountLogs(LOG_ERR, c.log), 1) << logmatch::AllLogs();
      EXPECT_EQ(sim.requests(), flash_sim::Requests{"layout"});
      ExpectOldFlash(sim);
    });
  }
}

TEST(MSysFormat, RequestsAndRefusals) {
  sandbox::Run(Box({}), [] {
    flash_sim::Simulator sim;
    Prepare(sim);
    const unsigned int good[kParts] = {100, 100, 100, 100, 100, 100, 100, 267};
    const unsigned int tooMany[kParts] = {100, 100, 100, 100, 100, 100, 100, 268};
    EXPECT_EQ(UPDTMSysFormat(good, 7), -1);
    EXPECT_EQ(UPDTMSysFormat(good, 9), -1);
    EXPECT_EQ(UPDTMSysFormat(nullptr, kParts), -1);
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysFormat(#): parameter error"), 3);
    // A layout the device cannot hold would leave it formatted without
    // partitions.
    EXPECT_EQ(UPDTMSysFormat(tooMany, kParts), -1);
    EXPECT_TRUE(sim.requests().empty());
    ExpectOldFlash(sim);

    sim.FailNext(kMSysFormatRequest, EIO);
    EXPECT_EQ(UPDTMSysFormat(good, kParts), -1);
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysFormat(#): failed to format, errno = 5"), 1);
    sim.FailNext(kMSysPartitionRequest, EINVAL);
    EXPECT_EQ(UPDTMSysFormat(good, kParts), -1);
    EXPECT_EQ(CountLogs(LOG_ERR, "UPDTMSysFormat(#): failed to partition, errno = 22"), 1);

    EXPECT_EQ(UPDTMSysFormat(good, kParts), 0);
    EXPECT_EQ(BlocksOf(sim.Windows()),
              (std::vector<uint32_t>{100, 100, 100, 100, 100, 100, 100, 267}));
    EXPECT_TRUE(SameBytes(sim.ReadFlash(), std::string(flash_sim::kBlocks * kBlock, '\xFF')));
  });
}

}  // namespace
