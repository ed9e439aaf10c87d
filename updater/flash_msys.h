// The flash update of models whose system lives on an MSys flash device:
// eight partitions "/dev/mtd0".."/dev/mtd7" whose layout the device's
// controller keeps. Read the layout, plan, write (re-partitioning when an
// image does not fit), format, and roll back from the backup folder.
// No mode runs these; a flash-update driver does, in this order: plan rows in
// place (gPatchTable, eight of them), UPDTMSysGetPartitionInfo,
// UPDTMSysInitPatchInfo, UPDTBackupOldPartition, UPDTMSysDoPatch, and after a
// failure UPDTMSysRollBack with the table read at the start.
#pragma once

#include <stdint.h>

#include "updater/flash_plan.h"

// The device's geometry: 967 erase blocks of 16384 bytes, eight partitions.
constexpr uint32_t kMSysEraseBlock = 16384;
constexpr uint32_t kMSysBlocks = 967;
constexpr int kMSysPartitions = 8;

// The controller's requests on "/dev/mtd0". Format takes the number of
// erase blocks itself as its argument; partition takes the eight lengths in
// erase blocks (MSysLayout); the layout request fills an MSysLayoutReply.
constexpr unsigned long kMSysFormatRequest = 0x40044D18;
constexpr unsigned long kMSysPartitionRequest = 0x40084D19;
constexpr unsigned long kMSysLayoutRequest = 0x80084D1A;

struct MSysLayout {
  uint32_t blocks[kMSysPartitions];
};
static_assert(sizeof(MSysLayout) == 32, "the partition layout is 32 bytes");

struct MSysLayoutReply {
  struct {
    int32_t length;       // bytes
    uint32_t dataLength;  // bytes that hold data
  } part[kMSysPartitions];
};
static_assert(sizeof(MSysLayoutReply) == 64, "the layout reply is 64 bytes");

// Reads the current layout into records 0 to 7 (names from the plan's rows,
// addresses one after the other). 8, or -1.
int UPDTMSysGetPartitionInfo(FlashPartInfo *parts) noexcept;

// Fills the plan's eight rows from records 0 to 7; sets gEraseBlockSize to
// 16384 and the flash's extent to the whole device. 0 / -1.
int UPDTMSysInitPatchInfo(const FlashPartInfo *parts, int count) noexcept;

// Writes the partitions. When an image does not fit, the plan is rebalanced
// and the device formatted and partitioned anew first (only when every row
// has an image or a backup copy), *repartitioned is set to 1, and every
// partition is written: from its image, or from its backup copy cut to the
// new size. 0 / -1.
int UPDTMSysDoPatch(const FlashPartInfo *parts, int count, int *repartitioned) noexcept;

// Formats the device and partitions it with the eight lengths in erase
// blocks (count must be 8, the lengths at most 967 blocks together). 0 / -1.
int UPDTMSysFormat(const unsigned int *blocks, int count) noexcept;

// Writes every partition back from the backup folder, after formatting the
// device to the old layout when repartitioned is 1. A partition that cannot
// be restored does not stop the others. 0 / -1.
int UPDTMSysRollBack(const FlashPartInfo *oldParts, int count, int repartitioned) noexcept;
