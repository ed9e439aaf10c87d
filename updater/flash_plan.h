// The flash patch plan of models whose system lives in the partitions of a
// RedBoot-managed flash chip: planning the rows of the working table against
// the partition table, moving erase blocks between partitions, backing the
// partitions up into "b@ckup", copying images onto partitions and comparing
// them, and small helpers (checksums, name lookups, version strings).
// No mode runs these; a flash-update driver does.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "updater/boot_files.h"

// One flash partition, laid out as an entry of the RedBoot FIS directory.
// Only name, address, size and dataLength are read or written; the other
// bytes are kept as they are.
struct FlashPartInfo {
  char name[16];  // NUL-terminated within the 16 bytes (compared ignoring case)
  uint32_t address;
  unsigned char other20[4];
  uint32_t size;
  unsigned char other28[4];
  uint32_t dataLength;
  unsigned char other36[220];
};
static_assert(sizeof(FlashPartInfo) == 256, "a FIS directory entry is 256 bytes");
static_assert(offsetof(FlashPartInfo, address) == 16, "address at 16");
static_assert(offsetof(FlashPartInfo, size) == 24, "size at 24");
static_assert(offsetof(FlashPartInfo, dataLength) == 32, "data length at 32");

// A flash partition's name and its device ("/dev/mtd3").
struct FlashDevice {
  const char *name;
  const char *device;
};

// The device table: pairs in use, ended by a pair whose name is null. Empty
// at start; the driver of a flash update fills it.
constexpr int kFlashDeviceRows = 32;
extern FlashDevice gFlashDeviceTable[kFlashDeviceRows + 1];

// Erase-block size of the flash in bytes: set by planning (the device's erase
// size) or by the MSys plan (16384); 0 until then.
extern uint32_t gEraseBlockSize;
// Extent of the flash that planning found, [gFlashStart, gFlashStart +
// gFlashSize): no rebalanced partition of a RedBoot plan may leave it. 0 and
// 0 until planning.
extern uint32_t gFlashStart;
extern uint32_t gFlashSize;

// How the planned flash places its partitions. A RedBoot flash puts each one
// at its start offset, so the rebalancing checks the places it makes; an MSys
// device's controller lays its partitions out itself from their lengths in
// erase blocks, so there the start offsets place nothing. Set by the plan
// that filled the rows (by offset until then).
enum class FlashPlacement { kByOffset, kByController };
extern FlashPlacement gFlashPlacement;

// Progress of copying and verifying: bytes handled and bytes to handle in
// all. The driver sets the total; without one no progress is written.
extern uint64_t gFlashBytesDone;
extern uint64_t gFlashBytesTotal;

// The backup folder in the update directory, and its files "mtd_<name>".
constexpr char kFlashBackupDir[] = "b@ckup";

// Fills the plan (gPatchTable, gPatchCount) from the partition table and sets
// gEraseBlockSize and the flash's extent. "FIS Directory" must have a device
// in the device table. 0 / -1.
int UPDTInitPatchInfo(const FlashPartInfo *parts, int count) noexcept;

// Moves whole erase blocks to the rows whose images do not fit, from the rows
// with the most room (the earlier of two alike; never from a fixed partition
// or the boot loader's), and shifts the partitions behind them. The plan is
// worked out on a copy, which the rows take only when it is accepted: a
// refused plan (-1) leaves every field of every row as it was. Refused are a
// plan without the blocks a row needs, one in which a fixed partition (which
// keeps its size) needs blocks for what is written to it, one that would
// give a partition a place or size outside 32 bits, and, where partitions lie
// at their start offsets (gFlashPlacement), one whose partitions would
// overlap, leave the flash, reach beyond the flash the rows held before (into
// a partition the plan does not hold) or move the boot loader. Where the
// controller lays the partitions out, a fixed partition needs blocks only for
// an image of its own longer than its length in whole erase blocks: without
// one it is written back from its backup copy. 0 / -1.
int ErrUPDTAdjustPartitionSize(PatchInfo *rows, int count) noexcept;

// 1 for "vendor", "RedBoot Config" and "FIS Directory" (any case), else 0.
int UPDTIsFixedPartition(const char *name) noexcept;

// Makes "b@ckup" in the update directory afresh and copies every partition of
// the table into it with /bin/dd. Progress P:30 + 5 x i. 0 / -1.
int UPDTBackupOldPartition(const FlashPartInfo *parts, int count) noexcept;

// Copies src onto dst (which must exist: a device or a file), all of src to
// its end. length is what src must hold at least: a shorter source is a
// failure (a regular file is refused before anything is written); a source
// of another length is logged ("read file [...] only ... bytes, ... bytes
// needed"). Progress P:60..100 by gFlashBytesDone / gFlashBytesTotal. 0 when
// every write succeeded, else -1.
int UPDTCopyFile(const char *src, const char *dst, int64_t length, size_t bufferSize) noexcept;

// Compares all of file (which must hold at least length bytes; another
// length is logged as by UPDTCopyFile) with the beginning of device. 0 when
// every comparison succeeded, else -1.
int UPDTVerifyFile(const char *file, const char *device, int64_t length,
                   size_t bufferSize) noexcept;

// Length of the checksum texts' buffers (at most 15 characters each).
constexpr size_t kChecksumTextSize = 16;

// The CRC and the size that "/usr/bin/cksum" prints for path, as text, into
// buffers of kChecksumTextSize bytes. Both are written only on success: the
// program exited with 0 and printed both words. 0 / -1.
int UPDTGetChecksum(const char *path, char *crc, char *size) noexcept;

// Device of the first device-table pair named name (any case), or null.
const char *SzUPDTGetDeviceByName(const char *name) noexcept;

// Index of the first record named name (any case), or -1.
int GetIdxByName(const char *name, const FlashPartInfo *parts, int count) noexcept;

// 1 when dotted version a is newer than b, -1 when b is, 0 when equal or
// either is null.
int UPDTCompareVersionString(const char *a, const char *b) noexcept;
