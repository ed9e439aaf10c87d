// Stand-in for the appliance's /usr/bin/cksum. Two algorithms:
// - "-o 3": the historic 32-bit CRC, i.e. the reflected CRC-32 of zlib's
//   crc32() (polynomial 0xEDB88320, initial value and final xor 0xFFFFFFFF);
// - no option: the POSIX cksum CRC (polynomial 0x04C11DB7, most significant
//   bit first, initial value 0, the length appended in its fewest bytes
//   lowest first, the result inverted), as POSIX's cksum prints it.
//
//   cksum [-o 3] [FILE...]   prints "%lu %jd %s\n" per FILE (CRC, bytes,
//                            name); without FILE reads standard input and
//                            prints no name.
//
// Anything else (another -o value, another option, an unreadable file) is
// reported on standard error with exit status 1.
//
// Fault injection for tests: the control file /tmp/.cksum-standin holds lines
//   fail N      the next N calls print nothing on stdout and exit 1
//   wrong N     the next N calls print a CRC that is off by one
//   silent N    the next N calls print nothing and exit 0
//   log PATH    every call appends its arguments (after argv[0]) to PATH,
//               one line per call, separated by single blanks
//   hold PATH   every call waits, before it reads or prints anything, until
//               one byte (or the end) can be read from the FIFO at PATH
// The counts are decremented in place under an flock of the control file.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr const char kControlPath[] = "/tmp/.cksum-standin";

enum class Fault { kNone, kFail, kWrong, kSilent };

uint32_t g_table[256];
uint32_t g_posix_table[256];

void InitTable() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    g_table[i] = c;
    uint32_t p = i << 24;
    for (int k = 0; k < 8; ++k) p = (p & 0x80000000u) ? (p << 1) ^ 0x04C11DB7u : p << 1;
    g_posix_table[i] = p;
  }
}

uint32_t CrcUpdate(uint32_t crc, const unsigned char *p, size_t n) {
  crc = ~crc;
  while (n--) crc = g_table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The POSIX CRC before the length and the final inversion.
uint32_t PosixUpdate(uint32_t crc, const unsigned char *p, size_t n) {
  while (n--) crc = (crc << 8) ^ g_posix_table[((crc >> 24) ^ *p++) & 0xFF];
  return crc;
}

uint32_t PosixFinish(uint32_t crc, uintmax_t length) {
  for (; length != 0; length >>= 8) {
    crc = (crc << 8) ^ g_posix_table[((crc >> 24) ^ length) & 0xFF];
  }
  return ~crc;
}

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

// Reads the control file, consumes one call of an active fault and appends
// the argument log. A missing control file means: behave normally.
Fault TakeFault(int argc, char **argv, std::string *hold_path) {
  int fd = open(kControlPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fault::kNone;
  flock(fd, LOCK_EX);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));

  Fault fault = Fault::kNone;
  bool changed = false;
  std::string out;
  std::string log_path;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    char word[16] = "";
    char rest[4096] = "";
    long count = 0;
    if (sscanf(line.c_str(), "%15s %4095[^\n]", word, rest) < 1) {
      out += line + "\n";
      continue;
    }
    std::string w = word;
    if (w == "log") {
      log_path = rest;
    } else if (w == "hold") {
      *hold_path = rest;
    } else if (w == "fail" || w == "wrong" || w == "silent") {
      count = strtol(rest, nullptr, 10);
      if (count > 0 && fault == Fault::kNone) {
        fault = w == "fail" ? Fault::kFail : w == "wrong" ? Fault::kWrong : Fault::kSilent;
        line = w + " " + std::to_string(count - 1);
        changed = true;
      }
    }
    out += line + "\n";
  }
  if (changed) {
    if (ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0) WriteAll(fd, out.data(), out.size());
  }
  if (!log_path.empty()) {
    int lfd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (lfd >= 0) {
      std::string entry;
      for (int i = 1; i < argc; ++i) {
        if (i > 1) entry += ' ';
        entry += argv[i];
      }
      entry += '\n';
      WriteAll(lfd, entry.data(), entry.size());
      close(lfd);
    }
  }
  close(fd);  // releases the flock
  return fault;
}

// CRC and byte count of one open descriptor; false on a read error.
bool Sum(int fd, bool posix, uint32_t *crc, intmax_t *count) {
  unsigned char buf[65536];
  uint32_t c = 0;
  intmax_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    const size_t got = static_cast<size_t>(n);
    c = posix ? PosixUpdate(c, buf, got) : CrcUpdate(c, buf, got);
    total += n;
  }
  *crc = posix ? PosixFinish(c, static_cast<uintmax_t>(total)) : c;
  *count = total;
  return true;
}

int Usage(const char *what) {
  fprintf(stderr, "cksum: %s\nusage: cksum [-o 3] [file ...]\n", what);
  return 1;
}

// Waits until one byte (or the end) can be read from the FIFO at path.
void Hold(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char c;
  while (read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  InitTable();
  std::string hold_path;
  Fault fault = TakeFault(argc, argv, &hold_path);
  if (!hold_path.empty()) Hold(hold_path);

  bool algo3 = false;
  int i = 1;
  for (; i < argc; ++i) {
    const char *a = argv[i];
    if (strcmp(a, "--") == 0) {
      ++i;
      break;
    }
    if (a[0] != '-' || a[1] == '\0') break;
    if (strncmp(a, "-o", 2) != 0) return Usage("unknown option");
    const char *value = a[2] ? a + 2 : (i + 1 < argc ? argv[++i] : nullptr);
    if (value == nullptr) return Usage("option -o needs a value");
    if (strcmp(value, "3") != 0) return Usage("only -o 3 is supported");
    algo3 = true;
  }

  if (fault == Fault::kFail) {
    fprintf(stderr, "cksum: failing as told by %s\n", kControlPath);
    return 1;
  }
  if (fault == Fault::kSilent) return 0;

  int status = 0;
  auto report = [&](uint32_t crc, intmax_t count, const char *name) {
    if (fault == Fault::kWrong) crc += 1;
    if (name)
      printf("%lu %jd %s\n", static_cast<unsigned long>(crc), count, name);
    else
      printf("%lu %jd\n", static_cast<unsigned long>(crc), count);
  };
  if (i == argc) {
    uint32_t crc;
    intmax_t count;
    if (!Sum(0, !algo3, &crc, &count)) {
      fprintf(stderr, "cksum: stdin: %s\n", strerror(errno));
      return 1;
    }
    report(crc, count, nullptr);
  }
  for (; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    uint32_t crc;
    intmax_t count;
    if (fd < 0 || !Sum(fd, !algo3, &crc, &count)) {
      fprintf(stderr, "cksum: %s: %s\n", argv[i], strerror(errno));
      if (fd >= 0) close(fd);
      status = 1;
      continue;
    }
    close(fd);
    report(crc, count, argv[i]);
  }
  if (fflush(stdout) != 0) return 1;
  return status;
}
