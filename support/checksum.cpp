#include "support/checksum.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "support/error.h"
#include "support/internal/fixed_name.h"
#include "support/internal/unique.h"
#include "support/internal/write.h"
#include "support/pipe.h"

// Nothing here logs or records a last error: the codes are returned. (Taking
// the work file's name back logs a directory of another user that it moves
// aside.)

// Line and field reading of the checksum file and the work file.
//
// A line holds at most 511 bytes including its newline; a field is a run of
// characters other than blank, tab, newline and NUL; a NUL ends the line.
namespace {

constexpr size_t kLineMax = 511;  // bytes of a line, newline included
constexpr size_t kFieldMax = 15;  // checksum, size, sample and totals fields
constexpr size_t kNameMax = 255;  // a listed name, and any formed path
constexpr char kWorkFile[] = "/tmp/cksum.tmp";

enum class ReadResult { kLine, kEnd, kError, kTooLong };

// Reads one line into buf (NUL-terminated, newline kept). A line longer than
// kLineMax is reported, never split.
ReadResult ReadLine(FILE *fp, char (&buf)[kLineMax + 1]) {
  size_t len = 0;
  for (;;) {
    int c = getc(fp);
    if (c == EOF) {
      buf[len] = '\0';
      if (ferror(fp)) return ReadResult::kError;
      return len ? ReadResult::kLine : ReadResult::kEnd;
    }
    if (len == kLineMax) return ReadResult::kTooLong;
    buf[len++] = static_cast<char>(c);
    if (c == '\n') {
      buf[len] = '\0';
      return ReadResult::kLine;
    }
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsFieldChar(char c) { return c != '\0' && c != ' ' && c != '\t' && c != '\n'; }

// Skips blanks, then takes the next field (empty when the line ends first).
std::string_view NextField(const char *&p) {
  while (IsBlank(*p)) ++p;
  const char *start = p;
  while (IsFieldChar(*p)) ++p;
  return std::string_view(start, static_cast<size_t>(p - start));
}

// A signed decimal number: optional sign, digits up to the first other
// character; no leading digits read as 0. Fields are at most kFieldMax
// characters, so the value cannot overflow.
long FieldNumber(std::string_view f) {
  size_t i = 0;
  bool negative = false;
  if (i < f.size() && (f[i] == '+' || f[i] == '-')) negative = f[i++] == '-';
  long v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) v = v * 10 + (f[i] - '0');
  return negative ? -v : v;
}

struct Triple {
  long size;
  long position;
  long sum;
};

// Fixed samples of the entries that have no content to read.
constexpr Triple kBlockDevice = {0, 117, 2552};
constexpr Triple kCharDevice = {0, 130, 1814};
constexpr Triple kFifo = {0, 51, 1824};
constexpr Triple kEmpty = {0, 0, 2767};

int Output(const Triple &t, long *position, long *sum, long *size) {
  *position = t.position;
  *sum = t.sum;
  *size = t.size;
  return 0;
}

}  // namespace

int VARKChecksumSample(const char *path, long *position, long *sum, long *size) noexcept {
  struct stat st;
  if (path == nullptr || position == nullptr || sum == nullptr || size == nullptr ||
      lstat(path, &st) != 0)
    return QUELB_ERR_STAT;

  if (S_ISBLK(st.st_mode)) return Output(kBlockDevice, position, sum, size);
  if (S_ISCHR(st.st_mode)) return Output(kCharDevice, position, sum, size);
  if (S_ISFIFO(st.st_mode)) return Output(kFifo, position, sum, size);
  const long fileSize = static_cast<long>(st.st_size);
  if (fileSize <= 0) return Output(kEmpty, position, sum, size);

  // A stored field is size plus position; a negative input draws a new one.
  long pos = *position < 0 ? random() % fileSize : *position - fileSize;
  if (pos < 0) return QUELB_ERR_BEFORE_START;

  if (S_ISLNK(st.st_mode)) return Output({fileSize, pos, pos}, position, sum, size);

  // The entry was not a link when looked at; never follow one that replaced
  // it, and never wait on a FIFO that replaced it.
  quelb::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return QUELB_ERR_OPEN;

  // Keep four bytes in reach near the end of the file. A position this rule
  // produced stays where it is when the rule runs on it again.
  if (pos < fileSize - 3) {
    // stays
  } else if (pos > 3) {
    pos -= 4;
  } else {
    pos = fileSize < 4 ? 0 : fileSize - 4;
  }

  if (lseek(fd.get(), pos, SEEK_SET) == static_cast<off_t>(-1)) return QUELB_ERR_SEEK;
  unsigned char bytes[4] = {0, 0, 0, 0};
  const size_t want = fileSize < 4 ? static_cast<size_t>(fileSize) : 4;
  ssize_t got;
  do {
    got = read(fd.get(), bytes, want);
  } while (got < 0 && errno == EINTR);
  if (got < 0 || static_cast<size_t>(got) < want) return QUELB_ERR_SHORT_READ;

  return Output({fileSize, pos, long{bytes[0]} + bytes[1] + bytes[2] + bytes[3]}, position, sum,
                size);
}

namespace {

constexpr char kChecksumName[] = "checksum.vark";
constexpr char kTool[] = "/usr/bin/cksum";
constexpr std::string_view kTotalsKeyword = "Varkcksum";

// Opens the work file empty. It lies in a world-writable directory under a
// fixed name: root's own file there is reused; a link, FIFO, device, hard
// link, file or directory of another user found there is never written
// through nor waited on, and a new file of root's, mode 0600, takes its place
// in one step (quelb::OpenOrMakeRootFile). A directory of root's there stays
// (nobody else can put one there or take it away), and there is no work
// file.
quelb::UniqueFd OpenWorkFile() {
  if (quelb::IsRootDir(kWorkFile)) return quelb::UniqueFd();
  quelb::UniqueFd fd = quelb::OpenOrMakeRootFile(kWorkFile, O_WRONLY, 0600, {});
  if (!fd) return fd;
  if (fchmod(fd.get(), 0600) != 0 || ftruncate(fd.get(), 0) != 0) return quelb::UniqueFd();
  return fd;
}

// Puts into the work file what fields 1 and 2 of the line are compared with.
int FillWorkFile(const char *path, const struct stat &st) {
  quelb::UniqueFd fd = OpenWorkFile();
  if (!fd) return QUELB_ERR_SYSTEM;

  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISLNK(st.st_mode)) {
    char text[32];
    int n = S_ISLNK(st.st_mode)
                ? snprintf(text, sizeof text, "0 %ld\n", static_cast<long>(st.st_size))
                : snprintf(text, sizeof text, "0 0\n");
    if (!quelb::WriteAll(fd.get(), text, static_cast<size_t>(n)) || fd.close() != 0)
      return QUELB_ERR_SYSTEM;
    return 0;
  }

  FILE *pipe = QUELBProcPopen(kTool, "r", "-o", "3", path, nullptr);
  if (pipe == nullptr) return QUELB_ERR_SYSTEM;
  // The output is copied as it comes, straight from the pipe: a read that a
  // signal interrupts is made again (a stream would keep its error flag and
  // end the copy), and only a real read error or a short write fails.
  char buf[4096];
  bool copied = true;
  for (;;) {
    const ssize_t n = read(fileno(pipe), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      copied = false;
      break;
    }
    if (!quelb::WriteAll(fd.get(), buf, static_cast<size_t>(n))) {
      copied = false;
      break;
    }
  }
  int status = QUELBProcPclose(pipe);
  if (!copied) return QUELB_ERR_WRITE;
  if (fd.close() != 0) return QUELB_ERR_WRITE;
  if (status != 0) return QUELB_ERR_SYSTEM;
  return 0;
}

bool CheckedAdd(long *total, long value) { return !__builtin_add_overflow(*total, value, total); }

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
  if (dir.size() + 1 + f[2].size() > kNameMax) return QUELB_ERR_CHECKSUM;
  snprintf(path, sizeof path, "%.*s/%.*s", static_cast<int>(dir.size()), dir.data(),
           static_cast<int>(f[2].size()), f[2].data());

  struct stat st;
  if (lstat(path, &st) != 0) return QUELB_ERR_STAT;
  if (int rc = FillWorkFile(path, st)) return rc;

  if (!CheckedAdd(&totals->samples, sampleField)) return QUELB_ERR_CHECKSUM;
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
    switch (ReadLine(fp.get(), line)) {
      case ReadResult::kEnd:
        if (requireTotals) return QUELB_ERR_CHECKSUM;
        return totals.verified > 0 ? 0 : QUELB_ERR_CHECKSUM;
      case ReadResult::kError:
      case ReadResult::kTooLong:
        return QUELB_ERR_CHECKSUM;
      case ReadResult::kLine:
        break;
    }
    if (line[0] == '\n' || line[0] == '\0') return QUELB_ERR_CHECKSUM;
    if (line[0] == '#') return CheckTotalsLine(line, totals);
    if (int rc = VerifyDataLine(dirPath, line, &totals)) return rc;
  }
}

int VARKChecksumVerifyDir(const char *dir) noexcept {
  if (dir == nullptr || dir[0] == '\0') return QUELB_ERR_NO_DIR;
  return VARKChecksumVerify(dir, 0);
}

int VARKChecksumCompareCrc(const char *crc, const char *size) noexcept {
  // A fixed name in /tmp: never read through a planted link, never wait on a
  // planted FIFO.
  quelb::UniqueFd fd(open(kWorkFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return QUELB_ERR_OPEN;
  quelb::UniqueFile fp(fdopen(fd.get(), "re"));
  if (!fp) return QUELB_ERR_OPEN;
  fd.release();

  char line[kLineMax + 1];
  if (ReadLine(fp.get(), line) != ReadResult::kLine) return QUELB_ERR_CHECKSUM;
  if (line[0] == '\n' || line[0] == '\0' || crc == nullptr || size == nullptr)
    return QUELB_ERR_CHECKSUM;

  const char *p = line;
  std::string_view first = NextField(p);
  if (first.empty() || first.size() > kFieldMax || first != crc) return QUELB_ERR_CHECKSUM;
  std::string_view second = NextField(p);
  if (second.empty() || second.size() > kFieldMax || second != size) return QUELB_ERR_CHECKSUM;
  return 0;
}
