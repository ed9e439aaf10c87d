// The flash layouts (updater/flash_msys.h, updater/flash_plan.h): the MSys
// controller's layout reply and the RedBoot FIS directory, each planned
// against the update's rows and rebalanced.
//
// Input: the 64-byte layout reply of "/dev/mtd0"; 4 bytes of the erase size
// that the FIS directory's device reports (taken as a power of two from 4 KiB
// to 1 MiB: a device with erase blocks of a few bytes would have the
// rebalancing move billions of single blocks); eight 4-byte sizes of the
// package's images (the high bit set: no image); then up to 16 FIS directory
// records of 256 bytes. Missing bytes are zero.
//
// The device requests go to a handler that answers from the input (the
// seam the tests use); "/dev/mtd0" is a plain file of this process's own
// mount namespace (an overlay on /dev). Besides crashes, the target checks
// the rebalancing's promise: a refused plan leaves every field of every row
// as it was, and an accepted RedBoot plan keeps every changed partition
// inside the flash and apart from the others (an MSys controller places its
// partitions itself: there only the lengths count).
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "support/device_request.h"
#include "updater/flash_msys.h"
#include "updater/flash_plan.h"
#include "updater/settings.h"

namespace {

constexpr char kUpdateDir[] = "/tmp/upd";
constexpr int kRows = 8;
constexpr int kMaxRecords = 16;
constexpr size_t kRecordsAt = 64 + 4 + 4 * kRows;

const char *const kMSysNames[kRows] = {"uboot", "kernel", "ramdisk", "rootfs",
                                       "apps",  "conf",   "logs",    "spare"};
const char *const kRedBootNames[kRows] = {"RedBoot", "kernel", "ramdisk",        "rootfs",
                                          "vendor",  "user",   "RedBoot Config", "FIS Directory"};
const char *const kFiles[kRows] = {"p0.img", "zImage", "rd.gz",  "rootfs.img",
                                   "p4.img", "p5.img", "p6.img", "p7.img"};

MSysLayoutReply g_reply;
uint32_t g_erase;
// The update directory is the current directory while an input runs (the
// plans read the images there); libFuzzer's own paths are relative to home.
int g_home = -1;
int g_update = -1;

int Answer(int, unsigned long request, void *record, size_t size) {
  if (request == kMSysLayoutRequest && size == sizeof g_reply) {
    memcpy(record, &g_reply, sizeof g_reply);
    return 0;
  }
  if (request == MEMGETINFO && size == sizeof(mtd_info_user)) {
    mtd_info_user info = {};
    info.type = MTD_NORFLASH;
    info.erasesize = g_erase;
    info.size = g_erase * 1024;
    memcpy(record, &info, sizeof info);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

uint32_t Word(const std::vector<uint8_t> &in, size_t at) {
  uint32_t v;
  memcpy(&v, in.data() + at, sizeof v);
  return v;
}

void SetRows(const char *const (&names)[kRows]) {
  for (int i = 0; i < kRows; ++i)
    gPatchTable[i] = PatchInfo{names[i], kFiles[i], 0, 0, 0, 0, 0, 0, 0};
  gPatchTable[kRows] = PatchInfo{};
  gPatchCount = kRows;
}

// Rebalances the plan's rows and checks what ErrUPDTAdjustPartitionSize
// promises.
void Rebalance() {
  PatchInfo before[kRows];
  memcpy(before, gPatchTable, sizeof before);
  const int r = ErrUPDTAdjustPartitionSize(gPatchTable, gPatchCount);
  const uint64_t flashEnd = static_cast<uint64_t>(gFlashStart) + gFlashSize;
  for (int i = 0; i < kRows; ++i) {
    const PatchInfo &row = gPatchTable[i];
    const bool changed = row.start != before[i].start || row.size != before[i].size;
    if (r != 0) {
      // A refused plan changed a row.
      if (changed || row.datalen != before[i].datalen || row.balance != before[i].balance ||
          row.movedBlocks != before[i].movedBlocks || row.fneedupdate != before[i].fneedupdate)
        abort();
      continue;
    }
    if (!changed || gFlashPlacement == FlashPlacement::kByController) continue;
    const uint64_t end = static_cast<uint64_t>(row.start) + row.size;
    if (row.start < gFlashStart || end > flashEnd) abort();  // left the flash
    for (int j = 0; j < kRows; ++j) {
      const PatchInfo &other = gPatchTable[j];
      if (j == i || row.size == 0 || other.size == 0) continue;
      if (row.start < static_cast<uint64_t>(other.start) + other.size && other.start < end)
        abort();  // overlaps another partition
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::PrivateMounts();
  fuzz::WritableDir("/dev");
  fuzz::WriteFile("/dev/mtd0", "");
  fuzz::MkdirP(kUpdateDir);
  fuzz::WriteFile("/tmp/mtd7", "");
  g_home = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  g_update = open(kUpdateDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_home < 0 || g_update < 0) fuzz::Die("open the working directories");
  quelb::SetDeviceRequestHandler(Answer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (fchdir(g_update) != 0) fuzz::Die("chdir to the update directory");
  std::vector<uint8_t> in(data, data + size);
  if (in.size() < kRecordsAt) in.resize(kRecordsAt, 0);
  memcpy(&g_reply, in.data(), sizeof g_reply);
  g_erase = 4096u << (Word(in, 64) % 9);
  for (int i = 0; i < kRows; ++i) {
    const uint32_t bytes = Word(in, 68 + 4 * i);
    if (bytes & 0x80000000u) {
      unlink(kFiles[i]);
    } else {
      fuzz::WriteFile(kFiles[i], "");
      if (truncate(kFiles[i], bytes % (64u << 20)) != 0) fuzz::Die("truncate");
    }
  }

  // MSys: the controller's reply.
  SetRows(kMSysNames);
  gEraseBlockSize = 0;
  FlashPartInfo msys[kRows];
  memset(msys, 0, sizeof msys);
  if (UPDTMSysGetPartitionInfo(msys) == kRows && UPDTMSysInitPatchInfo(msys, kRows) == 0)
    Rebalance();

  // RedBoot: the FIS directory.
  const int count = static_cast<int>(
      std::min<size_t>(kMaxRecords, (in.size() - kRecordsAt) / sizeof(FlashPartInfo)));
  if (count > 0) {
    std::vector<FlashPartInfo> parts(static_cast<size_t>(count));
    memcpy(parts.data(), in.data() + kRecordsAt, parts.size() * sizeof(FlashPartInfo));
    SetRows(kRedBootNames);
    gFlashDeviceTable[0] = {"FIS Directory", "/tmp/mtd7"};
    gFlashDeviceTable[1] = {nullptr, nullptr};
    gEraseBlockSize = 0;
    if (UPDTInitPatchInfo(parts.data(), count) == 0) Rebalance();
    for (const FlashPartInfo &p : parts) {
      char name[sizeof p.name + 1] = {};
      memcpy(name, p.name, sizeof p.name);
      GetIdxByName(name, parts.data(), count);
      SzUPDTGetDeviceByName(name);
    }
  }
  if (fchdir(g_home) != 0) fuzz::Die("chdir back");
  return 0;
}
