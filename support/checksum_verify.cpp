/*
 * Verifies an update directory against its list file, line by line. Each data line gives a
 * checksum, a size, an entry name, a stored sample field and a sample sum. Each entry is checked
 * in three steps: the work file is filled with the checksum tool's output (or a fixed text for
 * links and devices), the entry is sampled again at the stored position, and the work file's first
 * line is compared with the listed checksum and size. Totals gathered over the data lines must
 * match a closing "#" line, which also ends the walk.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "support/checksum.h"
#include "support/error.h"
#include "support/internal/checksum_line.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/pipe.h"

// Nothing here logs or records a last error: the codes are returned.

using quelb::checksum::FieldNumber;
using quelb::checksum::kFieldMax;
using quelb::checksum::kLineMax;
using quelb::checksum::kNameMax;
using quelb::checksum::kWorkFile;
using quelb::checksum::NextField;
using quelb::checksum::ReadResult;

namespace {

constexpr char kChecksumName[] = "checksum.vark";
constexpr char kTool[] = "/usr/bin/cksum";
constexpr std::string_view kTotalsKeyword = "Varkcksum";

// Loops until all n bytes are out, because write may take fewer; a call interrupted by a signal is
// retried, and any other failure returns false.
bool WriteAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Our own plain file, reachable by no other name.
bool IsOwnPlainFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

// Opens the work file empty. It lies in a world-writable directory under a
// fixed name: a link, FIFO, device, hard link or file of another user found
// there is never written through nor waited on; the name is taken back and
// the file created afresh, exclusively, mode 0600.
quelb::UniqueFd OpenWorkFile() {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  quelb::UniqueFd fd(open(kWorkFile, kFlags, 0600));
  if (!fd || !IsOwnPlainFile(fd.get())) {
    fd.reset();
    if (unlink(kWorkFile) != 0 && errno != ENOENT) return fd;
    fd.reset(open(kWorkFile, kFlags | O_EXCL, 0600));
    if (!fd || !IsOwnPlainFile(fd.get())) return quelb::UniqueFd();
  }
  // A file that was already there from an earlier run keeps its old mode and content, so both are
  // reset here before anything is written.
  if (fchmod(fd.get(), 0600) != 0 || ftruncate(fd.get(), 0) != 0) return quelb::UniqueFd();
  return fd;
}

// Puts into the work file what fields 1 and 2 of the line are compared with.
int FillWorkFile(const char *path, const struct stat &st) {
  quelb::UniqueFd fd = OpenWorkFile();
  if (!fd) return QUELB_ERR_SYSTEM;

  // Links and special files are not read: the work file gets "0 0", or for a link "0" and its
  // length, which is the size VARKChecksumSample reports for a link.
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISLNK(st.st_mode)) {
    char text[32];
    int n = S_ISLNK(st.st_mode)
                ? snprintf(text, sizeof text, "0 %ld\n", static_cast<long>(st.st_size))
                : snprintf(text, sizeof text, "0 0\n");
    if (!WriteAll(fd.get(), text, static_cast<size_t>(n)) || fd.close() != 0)
      return QUELB_ERR_SYSTEM;
    return 0;
  }

  FILE *pipe = QUELBProcPopen(kTool, "r", "-o", "3", path, nullptr);
  if (pipe == nullptr) return QUELB_ERR_SYSTEM;
  quelb::UniqueMalloc<char> buf;
  size_t cap = 0;
  ssize_t n;
  bool copied = true;
  while ((n = getline(buf.addr(), &cap, pipe)) > 0) {
    if (!WriteAll(fd.get(), buf.get(), static_cast<size_t>(n))) {
      copied = false;
      break;
    }
  }
  if (copied && ferror(pipe)) copied = false;
  buf.reset();
  // The tool is closed before any early return, so its process is always waited for; a copy
  // failure is reported ahead of the tool's exit status.
  int status = QUELBProcPclose(pipe);
  if (!copied) return QUELB_ERR_WRITE;
  if (fd.close() != 0) return QUELB_ERR_WRITE;
  if (status != 0) return QUELB_ERR_SYSTEM;
  return 0;
}

bool CheckedAdd(long *total, long value) { return !__builtin_add_overflow(*total, value, total); }

// Sizes and sums add what the sampler returned, samples adds the stored sample fields as written,
// and verified counts the lines that passed.
struct Totals {
  long sizes = 0;
  long samples = 0;
  long sums = 0;
  int verified = 0;
};

// "#", blanks, "Varkcksum", then the three totals.
int CheckTotalsLine(const char *line, const Totals &totals) {
  const char *p = line + 1;
  if (NextField(p) != kTotalsKeyword) return QUELB_ERR_CHECKSUM;
  const long expected[3] = {totals.sizes, totals.samples, totals.sums};
  for (long want : expected) {
    std::string_view f = NextField(p);
    if (f.empty() || f.size() > kFieldMax || FieldNumber(f) != want) return QUELB_ERR_CHECKSUM;
  }
  // A totals line with no data line before it fails, even when all three totals are zero.
  return totals.verified > 0 ? 0 : QUELB_ERR_CHECKSUM;
}

// Copies a field into a NUL-terminated buffer of kFieldMax + 1 bytes.
void CopyField(std::string_view f, char (&out)[kFieldMax + 1]) {
  memcpy(out, f.data(), f.size());
  out[f.size()] = '\0';
}

int VerifyDataLine(std::string_view dir, const char *line, Totals *totals) {
  const char *p = line;
  std::string_view f[5];
  for (int i = 0; i < 5; ++i) {
    f[i] = NextField(p);
    // The third field is the entry name and may be as long as a path; the others are capped at
    // kFieldMax, which keeps CopyField inside its buffers.
    const size_t limit = i == 2 ? kNameMax : kFieldMax;
    if (f[i].empty() || f[i].size() > limit) return QUELB_ERR_CHECKSUM;
  }
  char crc[kFieldMax + 1];
  char sizeText[kFieldMax + 1];
  CopyField(f[0], crc);
  CopyField(f[1], sizeText);
  const long sizeField = FieldNumber(f[1]);
  const long sampleField = FieldNumber(f[3]);
  const long sumField = FieldNumber(f[4]);

  char path[kNameMax + 1];
  // The joined path must fit, so snprintf never truncates it into a different name.
  if (dir.size() + 1 + f[2].size() > kNameMax) return QUELB_ERR_CHECKSUM;
  snprintf(path, sizeof path, "%.*s/%.*s", static_cast<int>(dir.size()), dir.data(),
           static_cast<int>(f[2].size()), f[2].data());

  struct stat st;
  if (lstat(path, &st) != 0) return QUELB_ERR_STAT;
  if (int rc = FillWorkFile(path, st)) return rc;

  if (!CheckedAdd(&totals->samples, sampleField)) return QUELB_ERR_CHECKSUM;
  // The stored field goes in as the position. For a regular file the sampler subtracts the size,
  // so a field of 13 for a 10-byte file samples at byte 3, and a field of 5 gives
  // QUELB_ERR_BEFORE_START.
  long position = sampleField, sum = 0, size = 0;
  if (int rc = VARKChecksumSample(path, &position, &sum, &size)) return rc;
  if (sumField != sum || sizeField != size) return QUELB_ERR_CHECKSUM;

  if (!CheckedAdd(&totals->sums, sum)) return QUELB_ERR_CHECKSUM;
  if (int rc = VARKChecksumCompareCrc(crc, sizeText)) return rc;
  if (!CheckedAdd(&totals->sizes, size)) return QUELB_ERR_CHECKSUM;
  ++totals->verified;
  return 0;
}

}  // namespace

int VARKChecksumVerify(const char *dir, int requireTotals) noexcept {
  if (dir == nullptr) return QUELB_ERR_OPEN;
  const std::string_view dirPath(dir);
  char listPath[kNameMax + 1];
  if (dirPath.size() + 1 + strlen(kChecksumName) > kNameMax) return QUELB_ERR_OPEN;
  snprintf(listPath, sizeof listPath, "%s/%s", dir, kChecksumName);
  quelb::UniqueFile fp(fopen(listPath, "re"));
  if (!fp) return QUELB_ERR_OPEN;

  Totals totals;
  char line[kLineMax + 1];
  for (;;) {
    switch (quelb::checksum::ReadLine(fp.get(), line)) {
      case ReadResult::kEnd:
        // Reaching the end means no "#" line came; this fails when totals are required, and
        // otherwise succeeds only after at least one verified entry.
        if (requireTotals) return QUELB_ERR_CHECKSUM;
        return totals.verified > 0 ? 0 : QUELB_ERR_CHECKSUM;
      case ReadResult::kError:
      case ReadResult::kTooLong:
        return QUELB_ERR_CHECKSUM;
      case ReadResult::kLine:
        break;
    }
    // An empty line is an error, not a separator; the first "#" line is the last line read, since
    // its result is returned at once.
    if (line[0] == '\n' || line[0] == '\0') return QUELB_ERR_CHECKSUM;
    if (line[0] == '#') return CheckTotalsLine(line, totals);
    if (int rc = VerifyDataLine(dirPath, line, &totals)) return rc;
  }
}

int VARKChecksumVerifyDir(const char *dir) noexcept {
  if (dir == nullptr || dir[0] == '\0') return QUELB_ERR_NO_DIR;
  return VARKChecksumVerify(dir, 0);
}
