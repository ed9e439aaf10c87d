// Pieces that the flash patch plan and the MSys flash update share. Not for
// other callers.
#pragma once

#include <stddef.h>
#include <syslog.h>

#include "updater/flash_plan.h"

// "%s(%d): " messages of the flash functions: the function's own name and the
// line. Used in the exported functions themselves, whose __func__ is the name.
#define FLASH_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace flash_internal {

// Paths and commands are formed in buffers of this size.
constexpr size_t kPathBuffer = 4096;
// Block size of every dd copy between a partition and the backup folder.
constexpr unsigned kDdBlock = 16384;

// A record's name as a C string: the bytes of the 16-byte field up to the
// first NUL, all 16 when it has none.
struct RecordName {
  char text[sizeof(FlashPartInfo::name) + 1];
  explicit RecordName(const FlashPartInfo &record) noexcept;
};

// A name that can stand in "mtd_<name>": not empty, no '/'. A refusal is
// logged with fn's name.
bool UsableName(const char *fn, const char *name) noexcept;

// "<update directory>/b@ckup/mtd_<name>" into buf.
bool BackupPath(char *buf, size_t size, const char *name) noexcept;

// Flushes what was written to path (a file or a device) to its medium; a
// failure is logged with fn's name.
bool SyncPath(const char *fn, const char *path) noexcept;

}  // namespace flash_internal
