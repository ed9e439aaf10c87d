// The MSys flash update: layout, plan, write, format and rollback of the
// eight partitions of an MSys flash device.
#include "updater/flash_msys.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support/device_request.h"
#include "support/internal/unique.h"
#include "updater/flash_internal.h"
#include "updater/settings.h"
#include "updater/status.h"

namespace {

using flash_internal::kPathBuffer;
using flash_internal::RecordName;

constexpr char kControlDevice[] = "/dev/mtd0";

// The MSys operations walk eight plan rows, each with a partition and a
// file name.
bool EightRows(const char *fn) {
  bool ok = gPatchCount == kMSysPartitions;
  for (int i = 0; ok && i < kMSysPartitions; ++i) {
    ok = gPatchTable[i].part != nullptr && gPatchTable[i].file != nullptr;
  }
  if (!ok) {
    syslog(LOG_ERR, "%s(%d): the plan must have %d rows with names (it has %d)", fn, __LINE__,
           kMSysPartitions, gPatchCount);
  }
  return ok;
}

// Lengths in erase blocks are only right in the device's own unit, which
// the MSys plan sets.
bool DeviceBlockSize(const char *fn) {
  if (gEraseBlockSize == kMSysEraseBlock) return true;
  syslog(LOG_ERR, "%s(%d): gEraseBlockSize == %u, not %u", fn, __LINE__, gEraseBlockSize,
         kMSysEraseBlock);
  return false;
}

uint64_t BlocksOf(uint64_t bytes) { return flash_internal::BlocksOf(bytes, kMSysEraseBlock); }

// The backup copy of record i into buf; false (logged) for a name that
// cannot name a file.
bool BackupOf(const char *fn, const FlashPartInfo &record, char *buf, size_t size) {
  RecordName name(record);
  return flash_internal::UsableName(fn, name.text) &&
         flash_internal::BackupPath(buf, size, name.text);
}

bool IsRegularFile(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Copies source onto "/dev/mtd<i>" with /bin/dd in blocks of 16384, at most
// `limit` of them when limit is not negative, and flushes the partition. cmd
// is the command's text for the messages.
bool CopyToPartition(const char *fn, const char *cmd, const char *source, int i, int64_t limit) {
  char device[32];
  char input[kPathBuffer];
  char output[64];
  char count[32];
  snprintf(device, sizeof device, "/dev/mtd%d", i);
  snprintf(output, sizeof output, "of=%s", device);
  snprintf(count, sizeof count, "count=%lld", static_cast<long long>(limit));
  if (!UPDTFormatText(input, sizeof input, "if=%s", source)) return false;
  return UPDTExecuteProgram(cmd, "/bin/dd", input, output, "bs=16384",
                            limit >= 0 ? count : nullptr) == 0 &&
         flash_internal::SyncPath(fn, device);
}

}  // namespace

int UPDTMSysGetPartitionInfo(FlashPartInfo *parts) noexcept {
  if (parts == nullptr) {
    FLASH_LOG("parameter error ");
    return -1;
  }
  if (!EightRows(__func__)) return -1;
  for (int i = 0; i < kMSysPartitions; ++i) {
    if (strlen(gPatchTable[i].part) >= sizeof parts[i].name) {
      FLASH_LOG("partition name [%s] does not fit a record", gPatchTable[i].part);
      return -1;
    }
  }
  MSysLayoutReply reply;
  memset(&reply, 0, sizeof reply);
  quelb::UniqueFd fd(open(kControlDevice, O_RDWR | O_CLOEXEC));
  if (!fd) {
    FLASH_LOG("fail to open /dev/mtd0, errno = %d", errno);
    return -1;
  }
  if (quelb::DeviceRequest(fd.get(), kMSysLayoutRequest, &reply, sizeof reply) < 0) {
    FLASH_LOG("fail to get partition information, errno = %d", errno);
    return -1;
  }
  // A layout that does not fit the device would plan writes outside it.
  uint64_t address = 0;
  for (int i = 0; i < kMSysPartitions; ++i) {
    const int32_t length = reply.part[i].length;
    if (length >= 0) address += static_cast<uint32_t>(length);
    if (length < 0 || address > static_cast<uint64_t>(kMSysBlocks) * kMSysEraseBlock) {
      FLASH_LOG("fail to get partition information: partition %d of %d bytes", i, length);
      return -1;
    }
  }
  address = 0;
  for (int i = 0; i < kMSysPartitions; ++i) {
    FlashPartInfo &record = parts[i];
    memset(record.name, 0, sizeof record.name);
    memcpy(record.name, gPatchTable[i].part, strlen(gPatchTable[i].part));
    record.address = static_cast<uint32_t>(address);
    record.size = static_cast<uint32_t>(reply.part[i].length);
    record.dataLength = reply.part[i].dataLength;
    address += record.size;
  }
  return kMSysPartitions;
}

int UPDTMSysInitPatchInfo(const FlashPartInfo *parts, int count) noexcept {
  if (parts == nullptr || count < kMSysPartitions) {
    FLASH_LOG("parameter error ");
    return -1;
  }
  if (!EightRows(__func__)) return -1;
  gEraseBlockSize = kMSysEraseBlock;
  gFlashStart = 0;
  gFlashSize = kMSysBlocks * kMSysEraseBlock;
  gFlashPlacement = FlashPlacement::kByController;
  syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes",
         static_cast<int>(kMSysBlocks), static_cast<int>(kMSysEraseBlock));
  uint64_t total = 0;
  for (int i = 0; i < kMSysPartitions; ++i) {
    PatchInfo &row = gPatchTable[i];
    const FlashPartInfo &record = parts[i];
    struct stat st;
    if (stat(row.file, &st) == 0) {
      row.datalen = static_cast<uint64_t>(st.st_size);
      row.fneedupdate = 1;
    } else {
      FLASH_LOG("file [%s] not included in the patch package ", row.file);
      row.datalen = record.dataLength;
      row.fneedupdate = 0;
    }
    const uint64_t blocks = BlocksOf(row.datalen);
    row.start = record.address;
    row.size = record.size;
    row.balance = flash_internal::Balance(record.size, kMSysEraseBlock, blocks);
    row.movedBlocks = 0;
    total += blocks;
    flash_internal::LogPlanRow("partition", row, blocks);
  }
  if (total > kMSysBlocks) {
    FLASH_LOG("the binary size exceeds flash size limit(total = %d blocks)",
              static_cast<int>(total > INT_MAX ? INT_MAX : total));
    return -1;
  }
  return 0;
}

int UPDTMSysDoPatch(const FlashPartInfo *parts, int count, int *repartitioned) noexcept {
  if (parts == nullptr || count < kMSysPartitions || repartitioned == nullptr) {
    FLASH_LOG("parameter error ");
    return -1;
  }
  if (!EightRows(__func__)) return -1;

  bool resize = false;
  for (int i = 0; i < kMSysPartitions; ++i) resize |= gPatchTable[i].balance < 0;
  if (resize) {
    FLASH_LOG("NEED RE-PARTITION!!");
    if (!DeviceBlockSize(__func__)) return -1;
    struct stat st;
    for (int i = 0; gGroupUpdate && i < kMSysPartitions; ++i) {
      if (stat(gPatchTable[i].file, &st) != 0) {
        FLASH_LOG("failed to update. [%s] does not exist", gPatchTable[i].file);
        return -1;
      }
    }
    // Formatting erases every partition: each must have something to be
    // written back from, the package's image or the backup copy.
    for (int i = 0; i < kMSysPartitions; ++i) {
      char image[kPathBuffer];
      char backup[kPathBuffer];
      if (!UPDTFormatText(image, sizeof image, "%s/%s", gUpdateDir, gPatchTable[i].file)) return -1;
      if (access(image, F_OK) == 0) continue;
      if (!BackupOf(__func__, parts[i], backup, sizeof backup)) return -1;
      if (!IsRegularFile(backup)) {
        FLASH_LOG("failed to update. neither [%s] nor [%s] exists", image, backup);
        return -1;
      }
    }
    // The rows take the rebalanced plan only once the device is partitioned
    // with it: after a refusal or a failed request they are as they were, so
    // a later write re-partitions again instead of writing images into
    // partitions that never grew.
    PatchInfo plan[kPatchTableRows + 1];
    memcpy(plan, gPatchTable, sizeof plan);
    if (ErrUPDTAdjustPartitionSize(plan, gPatchCount) != 0) {
      FLASH_LOG("fail to resize");
      return -1;
    }
    unsigned int blocks[kMSysPartitions];
    for (int i = 0; i < kMSysPartitions; ++i) {
      blocks[i] = static_cast<unsigned>(BlocksOf(plan[i].size));
    }
    // From the format request on, the device's old layout is gone even when
    // a request fails: a rollback must put it back.
    *repartitioned = 1;
    if (UPDTMSysFormat(blocks, kMSysPartitions) != 0) {
      FLASH_LOG("fail to resize");
      return -1;
    }
    memcpy(gPatchTable, plan, sizeof plan);
  }

  for (int i = 0; i < kMSysPartitions; ++i) {
    const PatchInfo &row = gPatchTable[i];
    if (*repartitioned == 0 && row.fneedupdate == 0) {
      syslog(LOG_ERR, "%s: skip updating [%s]", __func__, row.part);
      continue;
    }
    char source[kPathBuffer];
    char cmd[kPathBuffer];
    if (!UPDTFormatText(source, sizeof source, "%s/%s", gUpdateDir, row.file)) return -1;
    // A partition without an image gets its old content back, as much of it
    // as the partition now holds.
    int64_t limit = -1;
    if (access(source, F_OK) != 0) {
      if (!BackupOf(__func__, parts[i], source, sizeof source)) return -1;
      limit = static_cast<int64_t>(BlocksOf(row.size));
      if (!UPDTFormatText(cmd, sizeof cmd,
                          "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384 count=%lld", source, i,
                          static_cast<long long>(limit)))
        return -1;
    } else if (!UPDTFormatText(cmd, sizeof cmd, "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384",
                               source, i)) {
      return -1;
    }
    syslog(LOG_ERR, "szCmd=[%s]", cmd);
    if (!CopyToPartition(__func__, cmd, source, i, limit)) return -1;
    UPDTSetProgress('P', 65 + 5 * i);
    syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, row.part);
  }
  return 0;
}

int UPDTMSysFormat(const unsigned int *blocks, int count) noexcept {
  if (blocks == nullptr || count != kMSysPartitions) {
    FLASH_LOG("parameter error");
    return -1;
  }
  // A layout the device cannot hold would leave it formatted and without
  // partitions.
  MSysLayout layout;
  uint64_t sum = 0;
  for (int i = 0; i < kMSysPartitions; ++i) {
    layout.blocks[i] = blocks[i];
    sum += blocks[i];
  }
  if (sum > kMSysBlocks) {
    FLASH_LOG("parameter error: %llu blocks, the device has %u",
              static_cast<unsigned long long>(sum), kMSysBlocks);
    return -1;
  }
  quelb::UniqueFd fd(open(kControlDevice, O_RDWR | O_CLOEXEC));
  if (!fd) {
    FLASH_LOG("failed to open /dev/mtd0, errno = %d", errno);
    return -1;
  }
  // The format request takes the number of blocks itself, not its address.
  void *units = reinterpret_cast<void *>(static_cast<uintptr_t>(kMSysBlocks));
  if (quelb::DeviceRequest(fd.get(), kMSysFormatRequest, units, sizeof(uint32_t)) < 0) {
    FLASH_LOG("failed to format, errno = %d", errno);
    return -1;
  }
  if (quelb::DeviceRequest(fd.get(), kMSysPartitionRequest, &layout, sizeof layout) < 0) {
    FLASH_LOG("failed to partition, errno = %d", errno);
    return -1;
  }
  return 0;
}

int UPDTMSysRollBack(const FlashPartInfo *oldParts, int count, int repartitioned) noexcept {
  if (oldParts == nullptr || count < kMSysPartitions) {
    FLASH_LOG("parameter error ");
    return -1;
  }
  if (!EightRows(__func__)) return -1;
  // Every partition is written back from its copy; without all of them the
  // device is left as it is.
  char backup[kMSysPartitions][kPathBuffer];
  for (int i = 0; i < kMSysPartitions; ++i) {
    if (!BackupOf(__func__, oldParts[i], backup[i], sizeof backup[i])) return -1;
    if (!IsRegularFile(backup[i])) {
      FLASH_LOG("backup [%s] of partition %d does not exist", backup[i], i);
      return -1;
    }
  }
  if (repartitioned != 0) {
    if (!DeviceBlockSize(__func__)) return -1;
    unsigned int blocks[kMSysPartitions];
    for (int i = 0; i < kMSysPartitions; ++i) {
      blocks[i] = static_cast<unsigned>(BlocksOf(oldParts[i].size));
    }
    if (UPDTMSysFormat(blocks, kMSysPartitions) != 0) {
      FLASH_LOG("fail to resize");
      return -1;
    }
  }
  // A partition that cannot be written back does not keep the others from
  // their old content.
  int result = 0;
  for (int i = 0; i < kMSysPartitions; ++i) {
    char cmd[kPathBuffer];
    if (!UPDTFormatText(cmd, sizeof cmd, "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384", backup[i],
                        i)) {
      result = -1;
      continue;
    }
    FLASH_LOG("command=[%s]", cmd);
    if (!CopyToPartition(__func__, cmd, backup[i], i, -1)) {
      result = -1;
      continue;
    }
    UPDTSetProgress('P', 65 + 5 * i);
    syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, gPatchTable[i].part);
  }
  return result;
}
