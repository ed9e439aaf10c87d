// The flash patch plan (RedBoot flash): planning, rebalancing, backup, copy
// and verification, checksums, name lookups and version strings.
#include "updater/flash_plan.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support/internal/fixed_name.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/internal/write.h"
#include "support/mtd.h"
#include "support/pipe.h"
#include "support/proc.h"
#include "updater/flash_internal.h"
#include "updater/settings.h"
#include "updater/status.h"

FlashDevice gFlashDeviceTable[kFlashDeviceRows + 1];
uint32_t gEraseBlockSize;
uint32_t gFlashStart;
uint32_t gFlashSize;
FlashPlacement gFlashPlacement;
uint64_t gFlashBytesDone;
uint64_t gFlashBytesTotal;

namespace flash_internal {

uint64_t BlocksOf(uint64_t bytes, uint32_t erase) noexcept {
  return bytes / erase + (bytes % erase != 0);
}

int32_t Balance(uint32_t size, uint32_t erase, uint64_t blocks) noexcept {
  const uint64_t whole = size / erase;
  if (blocks > whole) {
    const uint64_t lack = blocks - whole;
    return lack > static_cast<uint64_t>(INT32_MAX) ? INT32_MIN : -static_cast<int32_t>(lack);
  }
  const uint64_t room = whole - blocks;
  return room > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(room);
}

void LogPlanRow(const char *label, const PatchInfo &row, uint64_t blocks) noexcept {
  syslog(LOG_ERR,
         "PATCHINFO: %s[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
         "balance[%d] fneedupdate[%d]",
         label, row.part, row.file, row.start, static_cast<int>(row.size),
         static_cast<unsigned long>(row.datalen), static_cast<int>(blocks), row.balance,
         row.fneedupdate);
}

RecordName::RecordName(const FlashPartInfo &record) noexcept {
  size_t n = strnlen(record.name, sizeof record.name);
  memcpy(text, record.name, n);
  text[n] = '\0';
}

bool UsableName(const char *fn, const char *name) noexcept {
  if (name[0] != '\0' && strchr(name, '/') == nullptr) return true;
  syslog(LOG_ERR, "%s(%d): unusable partition name [%s]", fn, __LINE__, name);
  return false;
}

bool BackupPath(char *buf, size_t size, const char *name) noexcept {
  return UPDTFormatText(buf, size, "%s/%s/mtd_%s", gUpdateDir, kFlashBackupDir, name);
}

bool SyncPath(const char *fn, const char *path) noexcept {
  quelb::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd || fsync(fd.get()) != 0 || fd.close() != 0) {
    syslog(LOG_ERR, "%s(%d): fail to flush [%s], errno = %d", fn, __LINE__, path, errno);
    return false;
  }
  return true;
}

}  // namespace flash_internal

namespace {

using flash_internal::BlocksOf;
using flash_internal::kPathBuffer;
using flash_internal::RecordName;

constexpr char kFisDirectory[] = "FIS Directory";
constexpr char kBootLoader[] = "RedBoot";
constexpr char kBootImage[] = "RedBoot.msys";
constexpr char kBootDevice[] = "/dev/mtd";
constexpr char kImageBuffer[] = "/tmp/imgbuff.tmp";
constexpr char kCksum[] = "/usr/bin/cksum";
constexpr const char *kFixedPartitions[] = {"vendor", "RedBoot Config", "FIS Directory"};

bool IsBootLoader(const char *part) {
  return strcasecmp(part, kBootLoader) == 0 || strcasecmp(part, kBootImage) == 0;
}

// The plan's rows in use, each with a partition and a file name.
bool PlanUsable() {
  if (gPatchCount < 0 || gPatchCount > kPatchTableRows) return false;
  for (int i = 0; i < gPatchCount; ++i) {
    if (gPatchTable[i].part == nullptr || gPatchTable[i].file == nullptr) return false;
  }
  return true;
}

// A size that "/usr/bin/cksum" printed: decimal digits only, 0..INT32_MAX.
bool ParseSize(const char *text, int64_t *out) {
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > INT32_MAX) return false;
  *out = v;
  return true;
}

// Appends count bytes of 0xFF at offset `at` of fd.
bool PadWithErased(int fd, off_t at, int64_t count) {
  char block[16384];
  memset(block, 0xFF, sizeof block);
  while (count > 0) {
    size_t n =
        count < static_cast<int64_t>(sizeof block) ? static_cast<size_t>(count) : sizeof block;
    if (!quelb::WriteAllAt(fd, block, n, at)) return false;
    at += static_cast<off_t>(n);
    count -= static_cast<int64_t>(n);
  }
  return true;
}

// The boot-loader image check: true when image must be written, false when
// the boot loader's partition already holds it (or the check could not be
// made, which keeps the boot loader as it is).
bool BootImageWritten(const char *image) {
  QUELB_LOG_NAME("updater.c");
  auto skip = [image] {
    unlink(kImageBuffer);
    QUELB_LOG(LOG_ERR,
              "Skipping %s due to the checksum matches the given MTD or one of white list "
              "checksums",
              image);
    return false;
  };
  char device[32];
  snprintf(device, sizeof device, "%s%d", kBootDevice, 0);
  char deviceCrc[kChecksumTextSize];
  char deviceSize[kChecksumTextSize];
  if (UPDTGetChecksum(device, deviceCrc, deviceSize) != 0) return skip();
  int64_t deviceBytes = 0;
  if (!ParseSize(deviceSize, &deviceBytes)) {
    QUELB_LOG(LOG_ERR, "bad size [%s] of %s", deviceSize, device);
    return skip();
  }

  // A fresh file of our own: whatever stands at the name (a file left
  // behind, a link planted in /tmp) is removed, never followed.
  quelb::UniqueFd buffer = quelb::CreateFresh(kImageBuffer, O_RDWR, 0600);
  if (!buffer) {
    QUELB_LOG(LOG_ERR, "fail to open %s", kImageBuffer);
    return skip();
  }
  int status = QUELBProcExecl("/bin/cp", kProgramFlags, image, kImageBuffer, nullptr);
  if (status != 0) {
    QUELB_LOG(LOG_ERR, "fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", image, status);
    unlink(kImageBuffer);
    return true;
  }
  // Padded with erased bytes to the partition's size, the image reads as the
  // partition does when it holds the image.
  struct stat st;
  if (fstat(buffer.get(), &st) != 0 ||
      !PadWithErased(buffer.get(), st.st_size, deviceBytes - st.st_size) || buffer.close() != 0) {
    QUELB_LOG(LOG_ERR, "fail to open %s", kImageBuffer);
    return skip();
  }
  char imageCrc[kChecksumTextSize];
  char imageSize[kChecksumTextSize];
  if (UPDTGetChecksum(kImageBuffer, imageCrc, imageSize) != 0) return skip();
  if (strcmp(deviceCrc, imageCrc) != 0) {
    unlink(kImageBuffer);
    return true;
  }
  return skip();
}

// Reads the next blank-separated word of fp into out (at most 15
// characters); false at the end of the output or for a longer word.
bool ReadWord(FILE *fp, char (&out)[kChecksumTextSize]) {
  int c;
  do c = getc(fp);
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
  size_t n = 0;
  while (c != EOF && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
    if (n + 1 >= sizeof out) return false;
    out[n++] = static_cast<char>(c);
    c = getc(fp);
  }
  out[n] = '\0';
  return n > 0;
}

ssize_t ReadSome(int fd, char *buf, size_t size) {
  for (;;) {
    ssize_t n = read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads until size bytes are in or the input ends; the count read, or -1.
ssize_t ReadFull(int fd, char *buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ReadSome(fd, buf + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Progress of copying and verifying, P:60 to P:100; nothing without a total.
void CopyProgress() {
  if (gFlashBytesTotal == 0) return;
  uint64_t part =
      gFlashBytesDone >= gFlashBytesTotal ? 40 : (40 * gFlashBytesDone) / gFlashBytesTotal;
  UPDTSetProgress('P', 60 + static_cast<int>(part));
}

// "%s:%d(%s) " messages of copying and verifying: file, line and the name
// fn of the function served.
#define COPY_LOG(fn, fmt, ...) \
  syslog(LOG_ERR, "%s:%d(%s) " fmt, kSourceName, __LINE__, fn, ##__VA_ARGS__)

// Opens one end of a copy or a comparison; a descriptor of 0 or below counts
// as a failure too.
quelb::UniqueFd OpenEnd(const char *fn, const char *path, int flags) {
  QUELB_LOG_NAME("updater.c");
  quelb::UniqueFd fd(open(path, flags | O_CLOEXEC));
  if (fd.get() <= 0) {
    COPY_LOG(fn, "open [%s] error: (%d) %s.", path, errno, strerror(errno));
    fd.reset();
  }
  return fd;
}

quelb::UniqueMalloc<char> Buffer(const char *fn, size_t size) {
  QUELB_LOG_NAME("updater.c");
  quelb::UniqueMalloc<char> buffer(static_cast<char *>(malloc(size)));
  if (buffer.get() == nullptr) {
    COPY_LOG(fn, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(size), errno, strerror(errno));
  }
  return buffer;
}

// A source of another length than the one asked for: the copy or the
// comparison goes to the source's end all the same, and a shorter one fails.
void LogLength(const char *fn, const char *path, int64_t got, int64_t length) {
  QUELB_LOG_NAME("updater.c");
  COPY_LOG(fn, "read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.", path,
           static_cast<long>(got), static_cast<long>(length), errno, strerror(errno));
}

// A regular source file shorter than length is refused (logged) before
// anything is written; other files are measured by the bytes they give.
bool SourceLongEnough(const char *fn, int fd, const char *path, int64_t length) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= length) return true;
  errno = 0;
  LogLength(fn, path, st.st_size, length);
  return false;
}

// True when [start, end) lies within the flash that the rows held (the
// union of their places): blocks only move between the rows, so a row that
// reaches beyond them runs into a partition the plan does not hold.
bool WithinRows(const PatchInfo *rows, int n, uint64_t start, uint64_t end) {
  uint64_t at = start;
  while (at < end) {
    uint64_t next = at;
    for (int j = 0; j < n; ++j) {
      const uint64_t rowEnd = static_cast<uint64_t>(rows[j].start) + rows[j].size;
      if (rows[j].start <= at && at < rowEnd && rowEnd > next) next = rowEnd;
    }
    if (next == at) return false;
    at = next;
  }
  return true;
}

// The places the second pass gave the rows of plan (rows: as they were),
// where each partition lies at its start offset: a boot loader that stays
// where it is, and every changed partition inside the flash, apart from the
// others and over flash that the rows held. A refusal is logged with fn's
// name.
bool PlacesSound(const char *fn, const PatchInfo *rows, const PatchInfo *plan, int n) {
  const uint64_t flashEnd = static_cast<uint64_t>(gFlashStart) + gFlashSize;
  for (int i = 0; i < n; ++i) {
    const PatchInfo &row = plan[i];
    if (row.start == rows[i].start && row.size == rows[i].size) continue;
    if (IsBootLoader(row.part) && row.start != rows[i].start) {
      syslog(LOG_ERR, "%s(%d): partition [%s] of the boot loader cannot move", fn, __LINE__,
             row.part);
      return false;
    }
    const uint64_t end = static_cast<uint64_t>(row.start) + row.size;
    if (gFlashSize == 0 || row.start < gFlashStart || end > flashEnd) {
      syslog(LOG_ERR,
             "%s(%d): partition [%s] at 0x%08X size 0x%08X lies outside the flash (0x%08X size "
             "0x%08X)",
             fn, __LINE__, row.part, row.start, row.size, gFlashStart, gFlashSize);
      return false;
    }
    for (int j = 0; j < n; ++j) {
      const PatchInfo &other = plan[j];
      const uint64_t otherEnd = static_cast<uint64_t>(other.start) + other.size;
      if (j == i || row.size == 0 || other.size == 0) continue;
      if (row.start < otherEnd && other.start < end) {
        syslog(LOG_ERR,
               "%s(%d): partition [%s] at 0x%08X size 0x%08X overlaps [%s] at 0x%08X size 0x%08X",
               fn, __LINE__, row.part, row.start, row.size, other.part, other.start, other.size);
        return false;
      }
    }
    if (!WithinRows(rows, n, row.start, end)) {
      syslog(
          LOG_ERR,
          "%s(%d): partition [%s] at 0x%08X size 0x%08X reaches beyond the partitions of the plan",
          fn, __LINE__, row.part, row.start, row.size);
      return false;
    }
  }
  return true;
}

// Whether a fixed row that the first pass gave blocks takes, at the size it
// keeps all the same, what is written to it. Where each partition lies at its
// start offset it does not. Where the controller lays the partitions out from
// their lengths in whole erase blocks, the row is written from its own image
// when the package brings one, which must fit those blocks; without one it
// gets its backup copy back, the partition's own bytes, which always fit.
bool FixedRowTakesItsContent(const PatchInfo &row) {
  if (gFlashPlacement == FlashPlacement::kByOffset) return false;
  return row.fneedupdate == 0 ||
         BlocksOf(row.datalen, gEraseBlockSize) <= BlocksOf(row.size, gEraseBlockSize);
}

// The device-table lookups and the record lookups compare names this way.
bool SameName(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

}  // namespace

int UPDTInitPatchInfo(const FlashPartInfo *parts, int count) noexcept {
  if (parts == nullptr || count < 1 || !PlanUsable()) {
    FLASH_LOG("parameter error ");
    return -1;
  }
  const char *fis = SzUPDTGetDeviceByName(kFisDirectory);
  struct mtd_info_user info;
  if (fis == nullptr || VARKMTDGetDeviceInfo(fis, &info, sizeof info) != 0) {
    FLASH_LOG("fail to get device info");
    return -1;
  }
  gEraseBlockSize = info.erasesize;
  if (gEraseBlockSize == 0) {
    FLASH_LOG("gEraseBlockSize == 0");
    return -1;
  }
  const uint32_t erase = gEraseBlockSize;

  uint32_t dirAddress = 0;
  uint32_t dirSize = 0;
  uint32_t bootAddress = 0;
  for (int i = 0; i < count; ++i) {
    RecordName name(parts[i]);
    if (SameName(name.text, kFisDirectory)) {
      dirAddress = parts[i].address;
      dirSize = parts[i].size;
    } else if (SameName(name.text, kBootLoader)) {
      bootAddress = parts[i].address;
    }
  }
  if (dirSize == 0 || dirAddress <= bootAddress) {
    FLASH_LOG("ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx",
              static_cast<unsigned long>(dirAddress), static_cast<unsigned long>(bootAddress),
              static_cast<unsigned long>(dirSize));
    FLASH_LOG("flashsize == 0");
    return -1;
  }
  // The directory ends the flash; a directory that ends beyond 32-bit
  // addresses describes no flash this plan can address.
  const uint64_t flashEnd = static_cast<uint64_t>(dirAddress) + dirSize;
  if (flashEnd - bootAddress > UINT32_MAX) {
    FLASH_LOG("FIS Directory ends beyond the address space (0x%llx)",
              static_cast<unsigned long long>(flashEnd));
    return -1;
  }
  const uint32_t flashSize = static_cast<uint32_t>(flashEnd - bootAddress);
  syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, erase);
  gFlashStart = bootAddress;
  gFlashSize = flashSize;
  gFlashPlacement = FlashPlacement::kByOffset;

  uint64_t total = 0;
  for (int i = 0; i < gPatchCount; ++i) {
    PatchInfo &row = gPatchTable[i];
    int index = GetIdxByName(row.part, parts, count);
    if (index < 0) {
      FLASH_LOG("get idx of partition %d [%s] fail", i, row.part);
      return -1;
    }
    const FlashPartInfo &record = parts[index];
    struct stat st;
    bool written;
    if (stat(row.file, &st) != 0) {
      FLASH_LOG("file [%s] not included in the patch package ", row.file);
      written = false;
    } else if (strcmp(row.file, kBootImage) == 0) {
      written = BootImageWritten(row.file);
    } else {
      written = true;
    }
    const uint64_t datalen = written ? static_cast<uint64_t>(st.st_size) : record.dataLength;
    const uint64_t blocks = written ? BlocksOf(datalen, erase) : 0;
    row.datalen = datalen;
    row.start = record.address;
    row.size = record.size;
    row.balance = flash_internal::Balance(record.size, erase, BlocksOf(datalen, erase));
    row.movedBlocks = 0;
    row.fneedupdate = written ? 1 : 0;
    total += blocks;
    flash_internal::LogPlanRow("part", row, blocks);
  }
  if (total > flashSize / erase) {
    FLASH_LOG("the binary size exceeds flash size limit(total = %d)",
              static_cast<int>(total > INT_MAX ? INT_MAX : total));
    return -1;
  }
  return 0;
}

int ErrUPDTAdjustPartitionSize(PatchInfo *rows, int count) noexcept {
  if (rows == nullptr || count < 0) {
    FLASH_LOG("parameter error");
    return -1;
  }
  if (gEraseBlockSize == 0) {
    FLASH_LOG("gEraseBlockSize == 0");
    return -1;
  }
  // Both passes end at the row count or at the row without a partition,
  // whichever comes first.
  int n = 0;
  while (n < count && rows[n].part != nullptr) ++n;
  if (n == 0) return 0;

  // The plan is worked out on a copy, which the rows take only once it is
  // accepted: a refused plan leaves every field of every row as it was (a
  // balance already evened out would let a later write take the plan for
  // balanced and write an image into a partition that never grew).
  quelb::UniqueMalloc<PatchInfo> planned(static_cast<PatchInfo *>(malloc(n * sizeof(PatchInfo))));
  if (planned.get() == nullptr) {
    FLASH_LOG("out of memory");
    return -1;
  }
  PatchInfo *plan = planned.get();
  memcpy(plan, rows, n * sizeof(PatchInfo));

  for (int i = 0; i < n; ++i) {
    while (plan[i].balance < 0) {
      // Blocks never come from a fixed partition or the boot loader's; of
      // two donors with the same room the earlier gives.
      int donor = -1;
      for (int j = 0; j < n; ++j) {
        if (j == i || UPDTIsFixedPartition(plan[j].part) || IsBootLoader(plan[j].part)) continue;
        if (donor < 0 || plan[j].balance > plan[donor].balance) donor = j;
      }
      if (donor < 0 || plan[donor].balance <= 0) {
        FLASH_LOG("negative balance");
        return -1;
      }
      --plan[donor].balance;
      --plan[donor].movedBlocks;
      ++plan[i].balance;
      ++plan[i].movedBlocks;
    }
  }

  const int64_t erase = gEraseBlockSize;
  int64_t shift = 0;
  for (int i = 0; i < n; ++i) {
    PatchInfo &row = plan[i];
    if (UPDTIsFixedPartition(row.part)) continue;
    if (shift == 0 && row.movedBlocks == 0) continue;
    const int64_t start = row.start + shift * erase;
    const int64_t size = row.size + static_cast<int64_t>(row.movedBlocks) * erase;
    if (start < 0 || start > UINT32_MAX || size < 0 || size > UINT32_MAX) {
      FLASH_LOG("partition [%s] would lie outside the flash", row.part);
      return -1;
    }
    row.fneedupdate = 1;
    row.start = static_cast<uint32_t>(start);
    row.size = static_cast<uint32_t>(size);
    shift += row.movedBlocks;
  }

  for (int i = 0; i < n; ++i) {
    // A fixed partition keeps its size: content that needs more of it cannot
    // be written.
    if (UPDTIsFixedPartition(plan[i].part) && plan[i].movedBlocks != 0 &&
        !FixedRowTakesItsContent(plan[i])) {
      FLASH_LOG("partition [%s] is fixed and cannot take %d blocks", plan[i].part,
                plan[i].movedBlocks);
      return -1;
    }
  }
  if (gFlashPlacement == FlashPlacement::kByOffset && !PlacesSound(__func__, rows, plan, n))
    return -1;
  memcpy(rows, plan, n * sizeof(PatchInfo));
  return 0;
}

int UPDTIsFixedPartition(const char *name) noexcept {
  if (name == nullptr) return 0;
  for (const char *fixed : kFixedPartitions) {
    if (SameName(name, fixed)) return 1;
  }
  return 0;
}

int UPDTBackupOldPartition(const FlashPartInfo *parts, int count) noexcept {
  if (parts == nullptr || count < 1 || gUpdateDir[0] == '\0') {
    FLASH_LOG("parameter error ");
    return -1;
  }
  char folder[kPathBuffer];
  char cmd[kPathBuffer];
  if (!UPDTFormatText(folder, sizeof folder, "%s/%s", gUpdateDir, kFlashBackupDir)) return -1;
  // Logged as the one command line it stands for; each program gets the
  // folder as one argument, whatever it holds.
  if (!UPDTFormatText(cmd, sizeof cmd, "/bin/rm -rf %s; /bin/mkdir -p %s", folder, folder)) {
    return -1;
  }
  syslog(LOG_ERR, "szCmd=[%s]", cmd);
  if (UPDTExecuteProgram(cmd, "/bin/rm", "-rf", "--", folder, nullptr) != 0 ||
      UPDTExecuteProgram(cmd, "/bin/mkdir", "-p", "--", folder, nullptr) != 0) {
    return -1;
  }

  for (int i = 0; i < count; ++i) {
    RecordName name(parts[i]);
    if (!flash_internal::UsableName(__func__, name.text)) return -1;
    const char *device = SzUPDTGetDeviceByName(name.text);
    if (device == nullptr) {
      FLASH_LOG("fail to get device path");
      return -1;
    }
    char copy[kPathBuffer];
    char input[kPathBuffer];
    char output[kPathBuffer];
    if (!flash_internal::BackupPath(copy, sizeof copy, name.text) ||
        !UPDTFormatText(input, sizeof input, "if=%s", device) ||
        !UPDTFormatText(output, sizeof output, "of=%s", copy) ||
        !UPDTFormatText(cmd, sizeof cmd, "/bin/dd if=\"%s\" of=\"%s\" bs=%u", device, copy,
                        flash_internal::kDdBlock))
      return -1;
    FLASH_LOG("command=[%s]", cmd);
    if (UPDTExecuteProgram(cmd, "/bin/dd", input, output, "bs=16384", nullptr) != 0) return -1;
    // The copy is what a failed update is rolled back from: it is on the
    // disk before anything is written to the flash.
    if (!flash_internal::SyncPath(__func__, copy)) return -1;
    UPDTSetProgress('P', 30 + 5 * i);
  }
  return flash_internal::SyncPath(__func__, folder) ? 0 : -1;
}

int UPDTCopyFile(const char *src, const char *dst, int64_t length, size_t bufferSize) noexcept {
  QUELB_LOG_NAME("updater.c");
  if (src == nullptr || dst == nullptr || length <= 0 || bufferSize == 0) return -1;
  quelb::UniqueFd in = OpenEnd(__func__, src, O_RDONLY);
  if (!in) return -1;
  quelb::UniqueFd out = OpenEnd(__func__, dst, O_WRONLY);
  if (!out || !SourceLongEnough(__func__, in.get(), src, length)) return -1;
  quelb::UniqueMalloc<char> buffer = Buffer(__func__, bufferSize);
  if (buffer.get() == nullptr) return -1;
  int64_t total = 0;
  for (;;) {
    errno = 0;
    ssize_t n = ReadSome(in.get(), buffer.get(), bufferSize);
    if (n == 0) break;
    if (n < 0) {
      COPY_LOG(__func__, "read file [%s] error: (%d) %s.", src, errno, strerror(errno));
      return -1;
    }
    if (!quelb::WriteAll(out.get(), buffer.get(), static_cast<size_t>(n))) {
      COPY_LOG(__func__, "write file [%s] error: (%d) %s.", dst, errno, strerror(errno));
      return -1;
    }
    gFlashBytesDone += static_cast<uint64_t>(n);
    total += n;
    CopyProgress();
  }
  if (total != length) LogLength(__func__, src, total, length);
  if (total < length) return -1;
  // A write the device could not take shows only when it is flushed.
  if (fsync(out.get()) != 0 || out.close() != 0) {
    COPY_LOG(__func__, "write file [%s] error: (%d) %s.", dst, errno, strerror(errno));
    return -1;
  }
  return 0;
}

int UPDTVerifyFile(const char *file, const char *device, int64_t length,
                   size_t bufferSize) noexcept {
  QUELB_LOG_NAME("updater.c");
  if (file == nullptr || device == nullptr || length <= 0 || bufferSize == 0) return -1;
  quelb::UniqueFd in = OpenEnd(__func__, file, O_RDONLY);
  if (!in) return -1;
  quelb::UniqueFd dev = OpenEnd(__func__, device, O_RDONLY);
  if (!dev || !SourceLongEnough(__func__, in.get(), file, length)) return -1;
  quelb::UniqueMalloc<char> expected = Buffer(__func__, bufferSize);
  if (expected.get() == nullptr) return -1;
  quelb::UniqueMalloc<char> found = Buffer(__func__, bufferSize);
  if (found.get() == nullptr) return -1;
  int64_t total = 0;
  for (;;) {
    errno = 0;
    ssize_t n = ReadSome(in.get(), expected.get(), bufferSize);
    if (n == 0) break;
    if (n < 0) {
      COPY_LOG(__func__, "read file [%s] error: (%d) %s.", file, errno, strerror(errno));
      return -1;
    }
    if (ReadFull(dev.get(), found.get(), static_cast<size_t>(n)) != n) {
      COPY_LOG(__func__, "read file [%s] error: (%d) %s.", device, errno, strerror(errno));
      return -1;
    }
    if (memcmp(expected.get(), found.get(), static_cast<size_t>(n)) != 0) {
      COPY_LOG(__func__, "compare file [%s] vs [%s] error at offset 0x%ld", file, device,
               static_cast<long>(total));
      return -1;
    }
    gFlashBytesDone += static_cast<uint64_t>(n);
    total += n;
    CopyProgress();
  }
  if (total != length) LogLength(__func__, file, total, length);
  return total < length ? -1 : 0;
}

int UPDTGetChecksum(const char *path, char *crc, char *size) noexcept {
  QUELB_LOG_NAME("updater.c");
  if (path == nullptr || crc == nullptr || size == nullptr) return -1;
  // The path is the program's argument as it stands: no shell reads it.
  FILE *fp = QUELBProcPopen(kCksum, "re", path, nullptr);
  if (fp == nullptr) {
    syslog(LOG_ERR, "Fail to get checksum of %s\n", path);
    return -1;
  }
  char crcWord[kChecksumTextSize];
  char sizeWord[kChecksumTextSize];
  bool haveCrc = ReadWord(fp, crcWord);
  if (!haveCrc) QUELB_LOG(LOG_ERR, "Fail to get checksum, err=%m");
  bool haveSize = haveCrc && ReadWord(fp, sizeWord);
  if (haveCrc && !haveSize) QUELB_LOG(LOG_ERR, "Fail to get file size, err=%m");
  while (getc(fp) != EOF) {
  }
  int status = QUELBProcPclose(fp);
  if (status != 0) {
    QUELB_LOG(LOG_ERR, "%s %s failed, status %d", kCksum, path, status);
    return -1;
  }
  if (!haveSize) return -1;
  memcpy(crc, crcWord, sizeof crcWord);
  memcpy(size, sizeWord, sizeof sizeWord);
  return 0;
}

const char *SzUPDTGetDeviceByName(const char *name) noexcept {
  if (name == nullptr) {
    FLASH_LOG("parameter error");
    return nullptr;
  }
  for (int i = 0; i < kFlashDeviceRows && gFlashDeviceTable[i].name != nullptr; ++i) {
    if (SameName(gFlashDeviceTable[i].name, name)) return gFlashDeviceTable[i].device;
  }
  FLASH_LOG("unknown partition name [%s]", name);
  return nullptr;
}

int GetIdxByName(const char *name, const FlashPartInfo *parts, int count) noexcept {
  if (name == nullptr || parts == nullptr) {
    FLASH_LOG("parameter error");
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (SameName(RecordName(parts[i]).text, name)) return i;
  }
  FLASH_LOG("unknown partition name [%s]", name);
  return -1;
}

namespace {

// One dotted component: its value, and where the text after its '.' begins
// (null when it ended the string).
struct Component {
  int value;
  const char *next;
};

Component TakeComponent(const char *text) {
  const char *dot = strchr(text, '.');
  size_t len = dot ? static_cast<size_t>(dot - text) : strlen(text);
  char word[32];
  memcpy(word, text, len);
  word[len] = '\0';
  errno = 0;
  long v = strtol(word, nullptr, 10);
  int value = static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
  if (value == 0) {
    if (strcasecmp(word, "alpha") == 0) value = -30;
    if (strcasecmp(word, "beta") == 0) value = -20;
    if (strcasecmp(word, "rc") == 0) value = -10;
  }
  return {value, dot ? dot + 1 : nullptr};
}

}  // namespace

int UPDTCompareVersionString(const char *a, const char *b) noexcept {
  if (a == nullptr || b == nullptr) return 0;
  if (a[0] == '\0') return b[0] == '\0' ? 0 : -1;
  if (b[0] == '\0') return 1;
  char copyA[32];
  char copyB[32];
  snprintf(copyA, sizeof copyA, "%s", a);
  snprintf(copyB, sizeof copyB, "%s", b);
  const char *restA = copyA;
  const char *restB = copyB;
  for (;;) {
    Component ca = TakeComponent(restA);
    Component cb = TakeComponent(restB);
    if (ca.value > cb.value) return 1;
    if (ca.value < cb.value) return -1;
    const bool aGoesOn = ca.next != nullptr && ca.next[0] != '\0';
    const bool bGoesOn = cb.next != nullptr && cb.next[0] != '\0';
    if (aGoesOn) {
      if (cb.next == nullptr) return 1;
    } else if (bGoesOn) {
      if (ca.next == nullptr) return -1;
    } else {
      return 0;
    }
    restA = ca.next;
    restB = cb.next;
  }
}
