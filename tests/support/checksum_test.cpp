// Checksum files: the sampler, the comparison with the checksum tool's
// output and the verifier. They run in the sandbox appliance, because the
// verifier starts "/usr/bin/cksum" (the stand-in there) and writes
// "/tmp/cksum.tmp".
#include "support/checksum.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/sandbox/planted.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/checksum_entry.h"
#include "tests/support/log_match.h"
#include "tests/support/proc_probe.h"
#include "tests/support/scratch.h"
#include "tests/support/seccomp_fault.h"

namespace {

using checksum_entry::Entry;
using checksum_entry::MakeEntry;
using sandbox::Appliance;

// Path the verifier runs for regular files. WithTool installs the sandbox's tool here, and
// ToolFailures unlinks it to check what a missing tool gives.
constexpr char kTool[] = "/usr/bin/cksum";
// ToolControl writes this file, and its lines steer the tool. The tables below use "fail",
// "silent", "wrong" and "hold" lines.
constexpr char kControl[] = "/tmp/.cksum-standin";
// The tool logs its arguments here, and ToolCalls reads back one call per line. Tests unlink it
// between runs so that each run's record starts empty.
constexpr char kToolLog[] = "/run/cksum-args.log";
// The verifier writes this work file under a fixed name, and the comparison reads it. Tests unlink
// it, plant things under its name, or read it back after a run.
constexpr char kWorkFile[] = "/tmp/cksum.tmp";
// Most tests use this package directory. Listed names are relative to it, and the tool is called
// with paths below it, as in "-o 3 /run/pkg/b.txt".
constexpr char kPkg[] = "/run/pkg";

// Every test body runs in an appliance made here, so each body finds the tool at kTool.
Appliance WithTool() {
  Appliance a;
  a.AddStandin(kTool, "cksum");
  return a;
}

// Formats a code as "0x" and at least four upper-case hex digits, e.g. 14336 gives "0x3800".
// Expected and actual codes then print alike when a check fails. The 16-byte buffer also holds the
// eight digits of a negative int.
std::string Hex(int code) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%04X", code);
  return buf;
}

// scratch::InChild from a sandbox body, once the body's syslog thread is
// idle: a fork while that thread holds an allocator lock would leave the
// lock held for ever in the child.
template <typename F>
std::string InQuietChild(F fn) {
  // Waits for the syslog thread first, as the comment above requires, then forks. InChild hands
  // back the text fn returns, and every caller treats an empty text as success.
  sandbox::SyslogSync();
  return scratch::InChild(fn);
}

// Tells the stand-in what to do (see standins/cksum.cpp), and to log its
// arguments.
void ToolControl(const std::string &lines) {
  // The log line is appended to every control text, so each call of the tool can be seen through
  // ToolCalls. ASSERT_TRUE here only returns from this helper; the calling test body goes on.
  ASSERT_TRUE(sandbox::WriteFile(kControl, lines + "log " + kToolLog + "\n"));
}

std::vector<std::string> ToolCalls() {
  std::vector<std::string> calls;
  // A missing log reads as empty text, which gives no calls.
  std::string text = sandbox::ReadFile(kToolLog).value_or("");
  size_t pos = 0;
  while (pos < text.size()) {
    // If the last line has no newline, find returns npos, substr takes the rest, and pos jumps to
    // the end. A final newline adds no empty element, because pos then equals the size and the
    // loop stops.
    size_t end = text.find('\n', pos);
    calls.push_back(text.substr(pos, end - pos));
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return calls;
}

// Builds the totals line a writer appends: the sums of sizes, sample fields and sample sums over
// the entries. Each sum starts from its delta, so a test can make one total off by one. No entries
// and no deltas give "#Varkcksum 0 0 0\n".
std::string Totals(const std::vector<Entry> &entries, long sizeDelta = 0, long fieldDelta = 0,
                   long sumDelta = 0) {
  long s = sizeDelta, f = fieldDelta, u = sumDelta;
  for (const Entry &e : entries) {
    s += e.size;
    f += e.field;
    u += e.sum;
  }
  return "#Varkcksum " + std::to_string(s) + " " + std::to_string(f) + " " + std::to_string(u) +
         "\n";
}

// Returns n bytes counting up from first and wrapping at 256; Bytes(3, 254) gives 254, 255, 0. The
// sample sums in the tables add these byte values.
std::string Bytes(size_t n, int first = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((first + i) & 0xFF);
  return s;
}

// The package used by the verifier tables: one entry of each kind.
void MakePackage(const std::string &dir) {
  // a.bin holds the bytes 0 to 99, so a sample at position p sums to p + (p+1) + (p+2) + (p+3).
  ASSERT_TRUE(sandbox::WriteFile(dir + "/a.bin", Bytes(100)));
  ASSERT_TRUE(sandbox::WriteFile(dir + "/b.txt", "hello\n"));
  ASSERT_TRUE(sandbox::WriteFile(dir + "/sub/c.txt", "123456789"));
  ASSERT_TRUE(sandbox::WriteFile(dir + "/empty", ""));
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("abcdefghijk", (dir + "/link").c_str()), 0);  // 11 characters
  // Character and block nodes get the fixed head "0 0" in MakeEntry, like the FIFO; only regular
  // files go through the tool.
  ASSERT_EQ(mknod((dir + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(mknod((dir + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
}

// Every verifier call reads checksum.vark in the directory it is given, so tests rewrite that file
// before each call.
void WriteList(const std::string &dir, const std::string &text) {
  ASSERT_TRUE(sandbox::WriteFile(dir + "/checksum.vark", text));
}

// ---------------------------------------------------------------------------
// The sampler
// ---------------------------------------------------------------------------

TEST(ChecksumSample, PositionsAndSums) {
  sandbox::Run(WithTool(), [] {
    const std::string d = kPkg;
    ASSERT_TRUE(sandbox::WriteFile(d + "/f100", Bytes(100)));
    ASSERT_TRUE(sandbox::WriteFile(d + "/f1", Bytes(1, 200)));
    ASSERT_TRUE(sandbox::WriteFile(d + "/f2", Bytes(2, 200)));
    ASSERT_TRUE(sandbox::WriteFile(d + "/f3", Bytes(3, 200)));
    ASSERT_TRUE(sandbox::WriteFile(d + "/f4", Bytes(4, 200)));
    ASSERT_TRUE(sandbox::WriteFile(d + "/f5", Bytes(5, 10)));
    ASSERT_TRUE(sandbox::WriteFile(d + "/empty", ""));
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("abcdefghijk", (d + "/link").c_str()), 0);
    ASSERT_EQ(mknod((d + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    // in is either the stored field (size plus position) or a negative value that asks for a drawn
    // position. code is the return expected. position, sum and size are the outputs expected when
    // code is 0. Example: f100 with in 150 gives position 150 - 100 = 50, and the sum of bytes 50
    // to 53.
    struct Case {
      const char *label;
      std::string name;
      long in;
      int code;
      long position, sum, size;
    } cases[] = {
        {"stored field keeps a position well inside", "f100", 150, 0, 50, 50 + 51 + 52 + 53, 100},
        {"position 0", "f100", 100, 0, 0, 0 + 1 + 2 + 3, 100},
        {"last four bytes stay", "f100", 196, 0, 96, 96 + 97 + 98 + 99, 100},
        {"97 + 3 is not below 100: back by four", "f100", 197, 0, 93, 93 + 94 + 95 + 96, 100},
        {"position 99: back by four", "f100", 199, 0, 95, 95 + 96 + 97 + 98, 100},
        {"past the end: nothing to read", "f100", 210, 0x0A00, 0, 0, 0},
        {"field below the size", "f100", 99, 0x3200, 0, 0, 0},
        {"1 byte, position 0", "f1", 1, 0, 0, 200, 1},
        {"1 byte, position 3", "f1", 4, 0, 0, 200, 1},
        {"2 bytes, position 2", "f2", 4, 0, 0, 200 + 201, 2},
        {"3 bytes, position 0", "f3", 3, 0, 0, 200 + 201 + 202, 3},
        {"3 bytes, position 3", "f3", 6, 0, 0, 200 + 201 + 202, 3},
        {"4 bytes, position 0", "f4", 4, 0, 0, 200 + 201 + 202 + 203, 4},
        {"4 bytes, position 1", "f4", 5, 0, 0, 200 + 201 + 202 + 203, 4},
        {"4 bytes, position 3", "f4", 7, 0, 0, 200 + 201 + 202 + 203, 4},
        {"5 bytes, position 1 stays", "f5", 6, 0, 1, 11 + 12 + 13 + 14, 5},
        {"5 bytes, position 2 goes to size - 4", "f5", 7, 0, 1, 11 + 12 + 13 + 14, 5},
        {"empty file, field 0", "empty", 0, 0, 0, 2767, 0},
        {"empty file, any field", "empty", 57, 0, 0, 2767, 0},
        {"empty file, drawn", "empty", -1, 0, 0, 2767, 0},
        {"FIFO", "fifo", 12345, 0, 51, 1824, 0},
        {"FIFO, drawn", "fifo", -1, 0, 51, 1824, 0},
        {"block device", "blk", 0, 0, 117, 2552, 0},
        {"character device", "/dev/null", 7, 0, 130, 1814, 0},
        {"link: sum is the position, nothing read", "link", 16, 0, 5, 5, 11},
        {"link: field below its length", "link", 10, 0x3200, 0, 0, 0},
        {"missing", "missing", 0, 0x2700, 0, 0, 0},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      // Names that start with '/' are used as they stand, so the character-device case can use
      // /dev/null instead of a node in the package.
      const std::string path = c.name[0] == '/' ? c.name : d + "/" + c.name;
      // No success could give these starting values, so the failure branch can tell that the
      // sampler left the outputs untouched. position starts as the input, because it is an in-out
      // argument.
      long position = c.in, sum = -77, size = -88;
      EXPECT_EQ(Hex(VARKChecksumSample(path.c_str(), &position, &sum, &size)), Hex(c.code));
      if (c.code != 0) {
        // Outputs are written on success only.
        EXPECT_EQ(position, c.in);
        EXPECT_EQ(sum, -77);
        EXPECT_EQ(size, -88);
        continue;
      }
      EXPECT_EQ(position, c.position);
      EXPECT_EQ(sum, c.sum);
      EXPECT_EQ(size, c.size);
    }
  });
}

// Files of up to four bytes are read whole from position 0, whatever the
// stored sample position from 0 to 3.
TEST(ChecksumSample, TinyFilesAreReadWhole) {
  sandbox::Run(WithTool(), [] {
    for (size_t n = 1; n <= 4; ++n) {
      const std::string path = std::string(kPkg) + "/f" + std::to_string(n);
      ASSERT_TRUE(sandbox::WriteFile(path, Bytes(n, 250)));
      long whole = 0;
      for (size_t i = 0; i < n; ++i) whole += (250 + i) & 0xFF;
      for (long p = 0; p <= 3; ++p) {
        SCOPED_TRACE(std::to_string(n) + " bytes, position " + std::to_string(p));
        // The field passed is size plus position, e.g. n = 3 and p = 2 gives 5. For these sizes
        // the sampler must still report position 0 and the sum of every byte.
        long position = static_cast<long>(n) + p, sum = -1, size = -1;
        ASSERT_EQ(Hex(VARKChecksumSample(path.c_str(), &position, &sum, &size)), "0x0000");
        EXPECT_EQ(position, 0);
        EXPECT_EQ(sum, whole);
        EXPECT_EQ(size, static_cast<long>(n));
      }
    }
  });
}

TEST(ChecksumSample, DrawnPositionsStayInReachAndSampleAgainAlike) {
  sandbox::Run(WithTool(), [] {
    const std::string d = kPkg;
    for (size_t n : {1, 2, 3, 4, 5, 7, 100, 4099}) {
      SCOPED_TRACE(n);
      const std::string path = d + "/f" + std::to_string(n);
      ASSERT_TRUE(sandbox::WriteFile(path, Bytes(n, 7)));
      for (int i = 0; i < 200; ++i) {
        // Every negative input from -1 to -200 must give a drawn position in range, not be read as
        // a position.
        long pos = -1 - i, sum = 0, size = 0;
        ASSERT_EQ(VARKChecksumSample(path.c_str(), &pos, &sum, &size), 0);
        EXPECT_EQ(size, static_cast<long>(n));
        // The highest start a sample may take is size minus four, so that four bytes remain; files
        // under four bytes use 0. For example, n = 4 gives 0 and n = 4099 gives 4095.
        const long last = n < 4 ? 0 : static_cast<long>(n) - 4;
        EXPECT_GE(pos, 0);
        EXPECT_LE(pos, last);
        // A verifier given size plus position reads the same bytes.
        long again = size + pos, sum2 = 0, size2 = 0;
        ASSERT_EQ(VARKChecksumSample(path.c_str(), &again, &sum2, &size2), 0);
        // again comes back holding the position the sampler found from the field size + pos. It
        // must equal the drawn one.
        EXPECT_EQ(again, pos);
        EXPECT_EQ(sum2, sum);
      }
    }
    // A link's drawn position lies within its length and is its own sum.
    ASSERT_EQ(symlink("abcdefghijk", (d + "/link").c_str()), 0);
    // Each draw for the link must land in 0 to 10, and the sum must equal the drawn position.
    for (int i = 0; i < 50; ++i) {
      long pos = -1, sum = 0, size = 0;
      ASSERT_EQ(VARKChecksumSample((d + "/link").c_str(), &pos, &sum, &size), 0);
      EXPECT_EQ(size, 11);
      EXPECT_GE(pos, 0);
      EXPECT_LT(pos, 11);
      EXPECT_EQ(sum, pos);
    }
  });
}

TEST(ChecksumSample, UnopenableFileGivesOpenError) {
  sandbox::Run(WithTool(), [] {
    // The file is mode 0600 and belongs to the body's user, so uid 65534 cannot open it.
    const std::string path = std::string(kPkg) + "/secret";
    ASSERT_TRUE(sandbox::WriteFile(path, Bytes(10), 0600));
    // Mode 0755 lets uid 65534 search the directory, so the code it gets comes from opening the
    // file, not from looking up its path.
    ASSERT_EQ(chmod(kPkg, 0755), 0);
    // The ids are dropped in a child, so the body keeps its own ids for the later checks.
    std::string failure = InQuietChild([&]() -> std::string {
      // The gid is set first, because once the uid is dropped the process may no longer change its
      // gid.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        return "cannot become nobody";
      long pos = 10, sum = 0, size = 0;
      std::string errors;
      scratch::Check(errors, "code", Hex(VARKChecksumSample(path.c_str(), &pos, &sum, &size)),
                     "0x0900");
      return errors;
    });
    EXPECT_EQ(failure, "");
  });
}

// ---------------------------------------------------------------------------
// The comparison with the tool's output
// ---------------------------------------------------------------------------

TEST(ChecksumCompareCrc, FirstTwoFieldsOfTheFirstLine) {
  sandbox::Run(WithTool(), [] {
    struct Case {
      const char *label;
      // content goes into the work file, or no work file is made when content is nullopt. crc and
      // size are the texts compared with the first two blank-separated fields of the file's first
      // line.
      std::optional<std::string> content;  // nullopt: no work file
      const char *crc;
      const char *size;
      int code;
    } cases[] = {
        {"equal", "909783072 6 /run/pkg/b.txt\n", "909783072", "6", 0},
        {"blanks before and between", " \t909783072\t 6\n", "909783072", "6", 0},
        {"nothing after the size", "909783072 6", "909783072", "6", 0},
        {"only the first line counts", "1 1 x\n909783072 6 y\n", "909783072", "6", 0x3800},
        {"later lines are not looked at", "909783072 6 y\ngarbage\n", "909783072", "6", 0},
        {"checksum differs", "909783073 6 x\n", "909783072", "6", 0x3800},
        {"size differs", "909783072 7 x\n", "909783072", "6", 0x3800},
        {"text comparison of the size", "909783072 06 x\n", "909783072", "6", 0x3800},
        {"prefix is not equal", "90978307 6 x\n", "909783072", "6", 0x3800},
        {"missing size", "909783072\n", "909783072", "6", 0x3800},
        {"empty line", "\n909783072 6\n", "909783072", "6", 0x3800},
        {"NUL first", std::string("\0 909783072 6\n", 14), "909783072", "6", 0x3800},
        {"empty file", "", "909783072", "6", 0x3800},
        {"field longer than 15", "1234567890123456 6 x\n", "1234567890123456", "6", 0x3800},
        {"no work file", std::nullopt, "0", "0", 0x0900},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      // Removing the file first keeps content from an earlier case out of this one, and leaves no
      // file for the nullopt case.
      unlink(kWorkFile);
      if (c.content) {
        // The file is written with mode 0600 by the body itself.
        ASSERT_TRUE(sandbox::WriteFile(kWorkFile, *c.content, 0600));
      }
      EXPECT_EQ(Hex(VARKChecksumCompareCrc(c.crc, c.size)), Hex(c.code));
    }
  });
}

TEST(ChecksumCompareCrc, DoesNotReadThroughALink) {
  sandbox::Run(WithTool(), [] {
    // The planted target holds figures that would match. Yet the link gets the same code as no
    // work file at all, so the target is never compared.
    ASSERT_TRUE(sandbox::WriteFile("/run/planted", "909783072 6 x\n"));
    ASSERT_EQ(symlink("/run/planted", kWorkFile), 0);
    EXPECT_EQ(Hex(VARKChecksumCompareCrc("909783072", "6")), "0x0900");
  });
}

TEST(ChecksumCompareCrc, DoesNotWaitOnAFifo) {
  sandbox::Run(WithTool(), [] {
    ASSERT_EQ(mkfifo(kWorkFile, 0666), 0);
    // Reading a FIFO normally waits for a writer. Here no writer exists, so the expected code can
    // only come if the function returns on its own; it runs in a child, apart from the body.
    std::string failure = InQuietChild([]() -> std::string {
      std::string errors;
      scratch::Check(errors, "code", Hex(VARKChecksumCompareCrc("0", "0")), "0x3800");
      return errors;
    });
    EXPECT_EQ(failure, "");
  });
}

// ---------------------------------------------------------------------------
// The verifier
// ---------------------------------------------------------------------------

TEST(ChecksumVerify, Table) {
  sandbox::Run(WithTool(), [] {
    const std::string d = kPkg;
    MakePackage(d);
    // Each entry is stat'ed and sampled against the files MakePackage made. Regular files, the
    // empty one included, get their head from the tool; the link gets "0 11" and the FIFO and
    // device nodes get "0 0".
    const Entry a = MakeEntry(d, "a.bin"), b = MakeEntry(d, "b.txt"), c = MakeEntry(d, "sub/c.txt"),
                empty = MakeEntry(d, "empty"), fifo = MakeEntry(d, "fifo"),
                link = MakeEntry(d, "link"), chr = MakeEntry(d, "chr"), blk = MakeEntry(d, "blk");
    // The tool's own figures for the reference contents.
    EXPECT_EQ(b.line.substr(0, b.line.find(" b.txt")), "909783072 6");
    EXPECT_EQ(c.line.substr(0, c.line.find(" sub/")), "3421780262 9");
    // The empty regular file also goes through the tool, and its head equals the fixed head of
    // FIFOs and devices.
    EXPECT_EQ(empty.line.substr(0, empty.line.find(" empty")), "0 0");
    const std::string all =
        a.line + b.line + c.line + empty.line + fifo.line + link.line + chr.line + blk.line;
    const std::vector<Entry> allEntries = {a, b, c, empty, fifo, link, chr, blk};
    // Dropping the final newline makes b.txt's line end at the end of the file.
    std::string noNewline = a.line + b.line;
    noNewline.pop_back();
    // aFields is a.bin's five fields without the newline; cases append text to it or cut its last
    // field.
    const std::string aFields = a.line.substr(0, a.line.size() - 1);

    struct Case {
      const char *label;
      std::string list;
      // requireTotals goes to VARKChecksumVerify. VerifyDir is checked only in the rows with 0 and
      // must then give the same code, so it behaves as a call that does not require a totals line.
      int requireTotals;
      int code;
    } cases[] = {
        {"every kind of entry", all, 0, 0},
        {"leading blanks", " \t" + a.line, 0, 0},
        {"last line without newline", noNewline, 0, 0},
        {"text after field 5 is ignored", aFields + " trailing words\n", 0, 0},
        {"carriage return after field 5", aFields + "\r\n", 0, 0},
        {"line ends after field 4", aFields.substr(0, aFields.rfind(' ')) + "\n", 0, 0x3800},
        {"line ends after field 4 with a blank", aFields.substr(0, aFields.rfind(' ')) + " \n", 0,
         0x3800},
        {"empty file", "", 0, 0x3800},
        {"only a totals line", "#Varkcksum 0 0 0\n", 0, 0x3800},
        {"empty line", a.line + "\n" + b.line, 0, 0x3800},
        {"line starting with NUL", a.line + std::string(1, '\0') + b.line, 0, 0x3800},
        {"totals line", a.line + b.line + Totals({a, b}), 0, 0},
        {"totals line required and present", all + Totals(allEntries), 1, 0},
        {"totals line required and missing", all, 1, 0x3800},
        {"totals line ends verification", a.line + Totals({a}) + "garbage\n\n# x\n", 0, 0},
        {"'#' directly followed by the keyword", a.line + Totals({a}), 0, 0},
        {"'#', blanks, keyword", a.line + "# \t" + Totals({a}).substr(1), 0, 0},
        {"another keyword",
         a.line + "# varkcksum 100 " + std::to_string(a.field) + " " + std::to_string(a.sum) + "\n",
         0, 0x3800},
        {"a comment line", a.line + "# a comment\n", 0, 0x3800},
        {"totals: sizes differ", a.line + Totals({a}, 1), 0, 0x3800},
        {"totals: sample fields differ", a.line + Totals({a}, 0, 1), 0, 0x3800},
        {"totals: sample sums differ", a.line + Totals({a}, 0, 0, -1), 0, 0x3800},
        {"totals: a field missing", a.line + "#Varkcksum 100 " + std::to_string(a.field) + "\n", 0,
         0x3800},
        {"totals line first", Totals({}) + a.line, 0, 0x3800},
        {"block device fixed line", "0 0 blk 117 2552\n", 0, 0},
        {"block device, any sample field", "0 0 blk 5 2552\n", 0, 0},
        {"FIFO fixed line", "0 0 fifo 51 1824\n", 0, 0},
        {"character device fixed line", "0 0 chr 130 1814\n", 0, 0},
        {"FIFO with another sum", "0 0 fifo 51 1825\n", 0, 0x3800},
        {"FIFO with another size", "0 1 fifo 51 1824\n", 0, 0x3800},
        {"empty file, sample 0", "0 0 empty 0 2767\n", 0, 0},
        {"empty file, any sample field", "0 0 empty 31 2767\n", 0, 0},
        {"link of 11 characters", "0 11 link 16 5\n", 0, 0},
        {"link with the wrong length", "0 12 link 16 5\n", 0, 0x3800},
        {"size written as 0100",
         [&] {
           // This pads a.bin's size, 100, to "0100". The number stays the same, yet the line must
           // fail.
           std::string l = a.line;
           l.replace(l.find(" 100 "), 5, " 0100 ");
           return l;
         }(),
         0, 0x3800},
        {"sample field below the size",
         [&] {
           std::string l = a.line;
           // f4 is where the fourth field starts, just after " a.bin ". The field is replaced by
           // 99, below a.bin's size of 100, which must give the same code as in the sampler's
           // table.
           size_t f4 = l.find(" a.bin ") + 7;
           l.replace(f4, l.find(' ', f4) - f4, "99");
           return l;
         }(),
         0, 0x3200},
        {"checksum differs", "1" + a.line, 0, 0x3800},
        {"sample sum differs", aFields + "0\n", 0, 0x3800},
        {"missing file", a.line + "0 0 nothere 51 1824\n" + b.line, 0, 0x2700},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      WriteList(d, c.list);
      EXPECT_EQ(Hex(VARKChecksumVerify(d.c_str(), c.requireTotals)), Hex(c.code)) << c.list;
      if (c.requireTotals == 0) {
        // Each list is checked both ways, and the list is printed on failure so the row can be
        // seen.
        EXPECT_EQ(Hex(VARKChecksumVerifyDir(d.c_str())), Hex(c.code)) << c.list;
      }
    }
    // The verifier only reads and logs nothing.
    EXPECT_TRUE(sandbox::Syslog().empty());
  });
}

TEST(ChecksumVerify, DirectoryArguments) {
  sandbox::Run(WithTool(), [] {
    // A null directory and an empty one give the same code.
    EXPECT_EQ(Hex(VARKChecksumVerifyDir(nullptr)), "0x3100");
    EXPECT_EQ(Hex(VARKChecksumVerifyDir("")), "0x3100");
    ASSERT_TRUE(sandbox::WriteFile(std::string(kPkg) + "/a", "x"));
    // A directory without checksum.vark gives this code from both entry points.
    EXPECT_EQ(Hex(VARKChecksumVerifyDir(kPkg)), "0x0900");
    EXPECT_EQ(Hex(VARKChecksumVerify(kPkg, 0)), "0x0900");
    // A trailing slash, as the updater passes "boot/grub/".
    ASSERT_EQ(mkfifo((std::string(kPkg) + "/fifo").c_str(), 0644), 0);
    WriteList(kPkg, "0 0 fifo 51 1824\n");
    // The listed name fifo is found under "/run/pkg/" with the slash kept, and the run succeeds.
    EXPECT_EQ(Hex(VARKChecksumVerifyDir("/run/pkg/")), "0x0000");
  });
}

TEST(ChecksumVerify, WorkFileHoldsWhatTheLastLineWasComparedWith) {
  sandbox::Run(WithTool(), [] {
    const std::string d = kPkg;
    MakePackage(d);
    struct Case {
      const char *name;
      std::string expected;
    } cases[] = {
        {"b.txt", "909783072 6 /run/pkg/b.txt\n"},
        {"fifo", "0 0\n"},
        {"chr", "0 0\n"},
        {"blk", "0 0\n"},
        {"link", "0 11\n"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      WriteList(d, MakeEntry(d, c.name).line);
      // After a successful run, the work file holds what the last line was compared with. For a
      // regular file that is the tool's line with its full path; for other kinds it is the two
      // fixed fields, e.g. "0 11" for the 11-character link.
      EXPECT_EQ(VARKChecksumVerifyDir(d.c_str()), 0);
      EXPECT_EQ(sandbox::ReadFile(kWorkFile).value_or("(absent)"), c.expected);
    }
  });
}

TEST(ChecksumVerify, OnlyRegularFilesStartTheTool) {
  sandbox::Run(WithTool(), [] {
    const std::string d = kPkg;
    MakePackage(d);
    const std::string special = MakeEntry(d, "fifo").line + MakeEntry(d, "link").line +
                                MakeEntry(d, "chr").line + MakeEntry(d, "blk").line +
                                MakeEntry(d, "empty").line;
    const std::string regular = MakeEntry(d, "b.txt").line;
    // The empty control text leaves the tool working normally; it only logs its arguments.
    ToolControl("");
    WriteList(d, special);
    EXPECT_EQ(VARKChecksumVerifyDir(d.c_str()), 0);
    // Of the five special entries, only the empty file is a regular file, so it is the only call
    // the tool logs.
    EXPECT_EQ(ToolCalls(), std::vector<std::string>{"-o 3 /run/pkg/empty"});
    // The log is cleared so that the second run's calls are seen alone, in list order.
    unlink(kToolLog);
    WriteList(d, special + regular);
    EXPECT_EQ(VARKChecksumVerifyDir(d.c_str()), 0);
    EXPECT_EQ(ToolCalls(),
              (std::vector<std::string>{"-o 3 /run/pkg/empty", "-o 3 /run/pkg/b.txt"}));
  });
}

TEST(ChecksumVerify, StopsAtTheFirstFailure) {
  sandbox::Run(WithTool(), [] {
    const std::string d = kPkg;
    MakePackage(d);
    const std::string list =
        MakeEntry(d, "a.bin").line + "0 0 nothere 51 1824\n" + MakeEntry(d, "b.txt").line;
    ToolControl("");
    WriteList(d, list);
    EXPECT_EQ(Hex(VARKChecksumVerifyDir(d.c_str())), "0x2700");
    EXPECT_EQ(ToolCalls(), std::vector<std::string>{"-o 3 /run/pkg/a.bin"});
  });
}

TEST(ChecksumVerify, ToolFailures) {
  sandbox::Run(WithTool(), [] {
    const std::string d = kPkg;
    MakePackage(d);
    const std::string list = MakeEntry(d, "a.bin").line + MakeEntry(d, "b.txt").line;
    struct Case {
      const char *label;
      std::string control;
      int code;
    } cases[] = {
        {"tool works", "", 0},
        {"tool exits 1", "fail 1\n", 0x8100},
        {"tool prints nothing", "silent 1\n", 0x3800},
        {"tool prints a wrong checksum", "wrong 1\n", 0x3800},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      // Each case writes its own control text, so one case's tool behaviour is not carried into
      // the next.
      ToolControl(c.control);
      WriteList(d, list);
      EXPECT_EQ(Hex(VARKChecksumVerifyDir(d.c_str())), Hex(c.code));
    }
    // The tool is missing altogether.
    ASSERT_EQ(unlink(kTool), 0);
    EXPECT_EQ(Hex(VARKChecksumVerifyDir(d.c_str())), "0x8100");
  });
}

// A signal whose handler was installed without SA_RESTART interrupts the
// verifier while it waits for the checksum tool's output: the read goes on,
// nothing failed. The tool holds its output back until the handler has run
// (the handler lets it go), and the signal comes once the verifier sleeps in
// a read of the pipe, so the read is interrupted exactly once, while it
// waits.
constexpr char kRelease[] = "/run/cksum-release";
// probe::AnswerInterrupts is given this path. The interrupter waits on it until the handler has
// answered.
constexpr char kAnswers[] = "/run/interrupt-answers";
// The child opens this release end before the signal can arrive, and ReleaseTool writes to it.
int gReleaseFd = -1;

void ReleaseTool() {
  // One byte on the release FIFO lets the held tool print its output. If the write fails, the
  // child ends with status 248.
  if (write(gReleaseFd, "r", 1) != 1) _exit(248);
}

// True when pid sleeps in read(2) of a pipe.
bool ReadsAPipe(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The buffer is zeroed and the read leaves one byte spare, so the text ends in a NUL for strtol.
  char buf[128] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  char *end = nullptr;
  // The file starts with the syscall number, then its arguments in hex. A running process shows a
  // word there: strtol then stops at once and *end is not a blank, so that case is false even
  // where SYS_read is 0.
  if (n <= 0 || strtol(buf, &end, 10) != SYS_read || *end != ' ') return false;
  // The first argument of read(2) is the fd being read.
  const long readFd = strtol(end + 1, nullptr, 16);
  // readlink does not add a NUL, so the buffer is zeroed and one byte is kept spare.
  char link[64] = {};
  snprintf(path, sizeof path, "/proc/%d/fd/%ld", static_cast<int>(pid), readFd);
  // A pipe's fd link reads "pipe:[inode]", so only reads of a pipe count.
  return readlink(path, link, sizeof link - 1) > 0 && strncmp(link, "pipe:", 5) == 0;
}

TEST(ChecksumVerify, ReadOfTheToolsOutputGoesOnAfterASignal) {
  sandbox::Run(WithTool(), [] {
    const std::string d = kPkg;
    MakePackage(d);
    WriteList(d, MakeEntry(d, "a.bin").line);
    ASSERT_EQ(mkfifo(kRelease, 0600), 0);
    // With "hold", the tool waits on the release FIFO before it prints anything.
    ToolControl(std::string("hold ") + kRelease + "\n");
    std::string failure = InQuietChild([&]() -> std::string {
      // Read-write: neither this open nor the tool's waits for the other.
      gReleaseFd = open(kRelease, O_RDWR | O_CLOEXEC);
      if (gReleaseFd < 0) return "open " + std::string(kRelease);
      // A non-empty err means the handler could not be set up.
      std::string err = probe::AnswerInterrupts(kAnswers, ReleaseTool);
      if (!err.empty()) return err;
      const pid_t verifier = getpid();
      const pid_t interrupter = fork();
      if (interrupter < 0) return "fork";
      if (interrupter == 0) {
        // The interrupter is killed if the verifier's process ends, so it cannot spin on forever.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // This catches a parent that died before prctl took effect; the death signal would then
        // never come.
        if (getppid() != verifier) _exit(253);
        const int answers = open(kAnswers, O_RDONLY | O_CLOEXEC);
        if (answers < 0) _exit(252);
        while (!ReadsAPipe(verifier)) sched_yield();
        // The signal must reach the verifier while it waits, and the test expects the read to go
        // on afterwards.
        if (kill(verifier, SIGALRM) != 0) _exit(251);
        char c;
        // The interrupter waits for the handler's answer, and reads broken off by signals are
        // retried.
        while (read(answers, &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
      }
      std::string errors;
      scratch::Check(errors, "code", Hex(VARKChecksumVerifyDir(d.c_str())), "0x0000");
      // Exactly one interruption must have happened. It also proves the signal came while the
      // verifier waited.
      scratch::Check(errors, "interruptions", static_cast<int>(probe::g_interrupts), 1);
      // Once the handler has answered, the interrupter ends on its own.
      if (probe::g_interrupts == 0) kill(interrupter, SIGKILL);
      int status = 0;
      // waitpid is retried if a signal breaks it off, so status is always the interrupter's.
      while (waitpid(interrupter, &status, 0) < 0 && errno == EINTR) {
      }
      // Status 0 only comes from the interrupter's own _exit(0); its other exit codes, or SIGKILL,
      // make it non-zero.
      scratch::Check(errors, "interrupter", status, 0);
      return errors;
    });
    EXPECT_EQ(failure, "");
    EXPECT_EQ(ToolCalls(), std::vector<std::string>{"-o 3 /run/pkg/a.bin"});
  });
}

// Writes into the work file fail (file size limit 0) in a child.
TEST(ChecksumVerify, WorkFileWriteFailures) {
  sandbox::Run(WithTool(), [] {
    const std::string d = kPkg;
    MakePackage(d);
    struct Case {
      const char *label;
      std::string list;
      const char *code;
    } cases[] = {
        {"tool output cannot be copied", MakeEntry(d, "b.txt").line, "0x0B00"},
        {"fixed text cannot be written", MakeEntry(d, "fifo").line, "0x8100"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      WriteList(d, c.list);
      std::string failure = InQuietChild([&]() -> std::string {
        // With SIGXFSZ ignored, writes past the limit fail with EFBIG instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        // A limit of 0 makes every write to a file fail, while the tool's output through a pipe is
        // not limited. So the b.txt case can only fail at copying.
        struct rlimit rl = {0, 0};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return "setrlimit";
        std::string errors;
        scratch::Check(errors, "code", Hex(VARKChecksumVerifyDir(d.c_str())), c.code);
        return errors;
      });
      EXPECT_EQ(failure, "");
    }
  });
}

// The work file sits in a world-writable directory under a fixed name:
// whatever is planted there is neither written through nor used.
TEST(ChecksumVerify, WorkFileIsOursAlone) {
  sandbox::Run(WithTool(), [] {
    const std::string d = kPkg;
    MakePackage(d);
    WriteList(d, MakeEntry(d, "b.txt").line);
    // The victim file is open to everybody, so any write that followed a planted name could change
    // its content.
    const std::string victim = "/tmp/victim";
    ASSERT_TRUE(sandbox::WriteFile(victim, "keep\n", 0666));
    struct Case {
      const char *label;
      std::function<void()> plant;
    } cases[] = {
        {"a link", [&] { ASSERT_EQ(symlink(victim.c_str(), kWorkFile), 0); }},
        {"a hard link", [&] { ASSERT_EQ(link(victim.c_str(), kWorkFile), 0); }},
        {"a file of another user, who could rewrite it before the comparison",
         [] {
           ASSERT_TRUE(sandbox::WriteFile(kWorkFile, "909783072 6 x\n", 0666));
           ASSERT_EQ(chown(kWorkFile, 65534, 65534), 0);
         }},
        {"a FIFO, which must not block", [] { ASSERT_EQ(mkfifo(kWorkFile, 0666), 0); }},
        {"an own file open to everybody",
         [] { ASSERT_TRUE(sandbox::WriteFile(kWorkFile, "", 0666)); }},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      // The name is cleared before each plant, so one case's leftover cannot decide another.
      unlink(kWorkFile);
      c.plant();
      // Every plant must still give success, leave the victim unchanged, and end with a 0600 work
      // file owned by root that holds b.txt's line.
      EXPECT_EQ(Hex(VARKChecksumVerifyDir(d.c_str())), "0x0000");
      EXPECT_EQ(sandbox::ReadFile(victim), "keep\n");
      EXPECT_TRUE(planted::RootsOwnFile(kWorkFile, 0600));
      EXPECT_EQ(sandbox::ReadFile(kWorkFile), "909783072 6 /run/pkg/b.txt\n");
    }
    // A directory of root's under the name cannot be taken back.
    unlink(kWorkFile);
    // A directory of root's at the name cannot be taken back. The verifier gives the same code as
    // for a tool that exits 1.
    ASSERT_EQ(mkdir(kWorkFile, 0777), 0);
    EXPECT_EQ(Hex(VARKChecksumVerifyDir(d.c_str())), "0x8100");
    ASSERT_EQ(rmdir(kWorkFile), 0);
    // Another user's directory that holds something is moved aside, whole,
    // under a new name beside it.
    ASSERT_TRUE(planted::Dir(kWorkFile));
    ASSERT_TRUE(planted::File(std::string(kWorkFile) + "/theirs", "x"));
    // The mark keeps earlier log lines out of the check, so exactly one new record must appear.
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(Hex(VARKChecksumVerifyDir(d.c_str())), "0x0000");
    EXPECT_EQ(sandbox::ReadFile(kWorkFile), "909783072 6 /run/pkg/b.txt\n");
    const std::vector<sandbox::SyslogRecord> moved = sandbox::SyslogSince(mark);
    ASSERT_EQ(moved.size(), 1u);
    // The log line's last word is the new name the directory was moved to.
    const std::string aside = moved[0].text.substr(moved[0].text.rfind(' ') + 1);
    EXPECT_TRUE(logmatch::Matches(moved[0].text, "fixed_name.c:# " + std::string(kWorkFile) +
                                                     " is a directory of uid 65534 that holds "
                                                     "something: moved aside to " +
                                                     kWorkFile + ".*"))
        << moved[0].text;
    // The moved directory keeps its content under the new name.
    EXPECT_EQ(sandbox::ReadFile(aside + "/theirs"), "x");
    ASSERT_EQ(unlink(kWorkFile), 0);

    // Created afresh: mode 0600 whatever the umask.
    std::string failure = InQuietChild([&]() -> std::string {
      // With umask 0, a file created with mode 0666 would keep that mode. The check for 0600 shows
      // the verifier sets the mode itself.
      umask(0);
      std::string errors;
      struct stat st;
      scratch::Check(errors, "fresh", VARKChecksumVerifyDir(d.c_str()), 0);
      scratch::Check(errors, "fresh mode", lstat(kWorkFile, &st) == 0 ? st.st_mode & 07777 : 0,
                     0600u);
      return errors;
    });
    EXPECT_EQ(failure, "");
  });
}

// A read error of the checksum file is a failure, never the end of the file
// after which the rest would go unchecked.
TEST(ChecksumVerify, ReadErrorOfTheChecksumFile) {
  sandbox::Run(WithTool(), [] {
    const std::string d = kPkg;
    ASSERT_TRUE(sandbox::WriteFile(d + "/x", ""));
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
    // Lines of 256 bytes, so that every read of the stream ends at a line's
    // end: 32 of them, 8 KiB.
    std::string line = "0 0 fifo 51 1824";
    // The fields take 16 bytes; 239 blanks and a newline bring the line to 256. Blanks after field
    // 5 are ignored, as in the table.
    line += std::string(255 - line.size(), ' ') + "\n";
    std::string list;
    // 32 lines of 256 bytes make 8192 bytes.
    for (int i = 0; i < 32; ++i) list += line;
    WriteList(d, list);
    // The stream reads a block at a time: the first read ends before the end
    // of the file, so the failing one comes after lines were verified.
    struct stat st;
    ASSERT_EQ(stat((d + "/checksum.vark").c_str(), &st), 0);
    ASSERT_GT(st.st_blksize, 0);
    // The block size must be below 8192, so the stream needs more than one read and the failing
    // read falls after lines already verified.
    ASSERT_LT(static_cast<size_t>(st.st_blksize), list.size());
    // A run without the fault must succeed first, so the failure below comes only from the fault.
    ASSERT_EQ(VARKChecksumVerifyDir(d.c_str()), 0);
    // The work file is removed, so its reappearance shows that lines were verified under the
    // fault.
    ASSERT_EQ(unlink(kWorkFile), 0);

    std::string failure = InQuietChild([&]() -> std::string {
      // The checks below expect one read of the checksum file to succeed and the next to fail.
      fault::ReadFault readFault(d + "/checksum.vark", 1);
      std::string err = readFault.Install();
      if (!err.empty()) return err;
      std::string errors;
      scratch::Check(errors, "code", Hex(VARKChecksumVerifyDir(d.c_str())), "0x3800");
      // One read went through, the next failed, and nothing was read after.
      scratch::Check(errors, "reads", readFault.reads(), 2);
      scratch::Check(errors, "failed reads", readFault.failed(), 1);
      // The lines of the first read were verified before the error.
      struct stat ws;
      scratch::Check(errors, "lines verified before the error", lstat(kWorkFile, &ws), 0);
      return errors;
    });
    EXPECT_EQ(failure, "");
  });
}

// Limits of the format are refused, never cut.
TEST(ChecksumVerify, OverlongInputIsRefused) {
  sandbox::Run(WithTool(), [] {
    const std::string fifoLine = "0 0 fifo 51 1824";
    // The rows fix the limits: a line of 511 bytes with its newline, fields of up to 15
    // characters, and names of up to 255.
    struct Case {
      const char *label;
      std::string list;
      const char *code;
    } cases[] = {
        {"line of 511 bytes", fifoLine + std::string(510 - fifoLine.size(), ' ') + "\n", "0x0000"},
        {"last line of 511 bytes without newline",
         fifoLine + std::string(511 - fifoLine.size(), ' '), "0x0000"},
        // Split after 511 bytes, this would be two good lines.
        {"line of 512 bytes and more",
         fifoLine + std::string(511 - fifoLine.size(), ' ') + fifoLine + "\n", "0x3800"},
        // Cut to 15 characters, the number would still read 1824.
        {"sample sum of 16 characters", "0 0 fifo 51 1824abcdefghijkl\n", "0x3800"},
        {"sample sum of 15 characters", "0 0 fifo 51 000000000001824\n", "0x0000"},
        {"sample field of 16 characters", "0 0 fifo 0000000000000051 1824\n", "0x3800"},
        {"checksum of 16 characters", "0000000000000000 0 fifo 51 1824\n", "0x3800"},
        {"size of 16 characters", "0 0000000000000000 fifo 51 1824\n", "0x3800"},
        {"name of 256 characters", "0 0 " + std::string(256, 'n') + " 51 1824\n", "0x3800"},
        {"totals field of 16 characters", fifoLine + "\n#Varkcksum 0 0000000000000051 1824\n",
         "0x3800"},
        {"totals field of 15 characters", fifoLine + "\n#Varkcksum 0 000000000000051 1824\n",
         "0x0000"},
    };
    ASSERT_TRUE(sandbox::WriteFile("/run/pkg/x", ""));
    // Every row names fifo, so one FIFO serves every row.
    ASSERT_EQ(mkfifo("/run/pkg/fifo", 0644), 0);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      WriteList(kPkg, c.list);
      EXPECT_EQ(Hex(VARKChecksumVerifyDir(kPkg)), c.code);
    }
  });
}

TEST(ChecksumVerify, OverlongPathsAreRefused) {
  sandbox::Run(WithTool(), [] {
    // A directory whose checksum-file path is 256 characters: cut to 255 it
    // would name "checksum.var", which holds a good list.
    std::string dir = "/run/";
    // "/run/" plus 237 'd's is 242 characters; "/checksum.vark" adds 14, which makes 256.
    dir += std::string(256 - 14 - dir.size(), 'd');
    ASSERT_EQ(dir.size() + strlen("/checksum.vark"), 256u);
    ASSERT_TRUE(sandbox::WriteFile(dir + "/x", ""));
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    ASSERT_TRUE(sandbox::WriteFile(dir + "/checksum.var", "0 0 fifo 51 1824\n"));
    ASSERT_TRUE(sandbox::WriteFile(dir + "/checksum.vark", "0 0 fifo 51 1824\n"));
    // The too-long path gives the code for a checksum file that cannot be opened, rather than
    // reading "checksum.var".
    EXPECT_EQ(Hex(VARKChecksumVerifyDir(dir.c_str())), "0x0900");
    // One character shorter, the same list verifies.
    std::string ok = dir.substr(0, dir.size() - 1);
    ASSERT_TRUE(sandbox::WriteFile(ok + "/x", ""));
    ASSERT_EQ(mkfifo((ok + "/fifo").c_str(), 0644), 0);
    ASSERT_TRUE(sandbox::WriteFile(ok + "/checksum.vark", "0 0 fifo 51 1824\n"));
    EXPECT_EQ(Hex(VARKChecksumVerifyDir(ok.c_str())), "0x0000");

    // A listed name that makes the path 256 characters: cut to 255 it would
    // name the FIFO "…f" instead of "…ff".
    const std::string pkg = kPkg;
    // "/run/pkg/" is 9 characters and the name 247, which makes 256.
    const std::string name(256 - pkg.size() - 1, 'f');
    ASSERT_TRUE(sandbox::WriteFile(pkg + "/x", ""));
    // The FIFO on disk has one 'f' fewer, a path of 255 characters.
    ASSERT_EQ(mkfifo((pkg + "/" + name.substr(1)).c_str(), 0644), 0);
    WriteList(pkg, "0 0 " + name + " 51 1824\n");
    // The 256-character path is refused, not cut to the existing FIFO's name.
    EXPECT_EQ(Hex(VARKChecksumVerifyDir(kPkg)), "0x3800");
    WriteList(pkg, "0 0 " + name.substr(1) + " 51 1824\n");
    EXPECT_EQ(Hex(VARKChecksumVerifyDir(kPkg)), "0x0000");
  });
}

// Device and FIFO lines may carry any sample field; the running total of
// those fields must not wrap round.
TEST(ChecksumVerify, TotalsDoNotOverflow) {
  sandbox::Run(WithTool(), [] {
    const std::string d = kPkg;
    ASSERT_TRUE(sandbox::WriteFile(d + "/x", ""));
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
    // The sample field has 15 digits, the longest allowed.
    const std::string line = "0 0 fifo 999999999999999 1824\n";
    // 9223 such fields still fit a signed 64-bit total, 9224 do not.
    std::string fits;
    for (int i = 0; i < 9223; ++i) fits += line;
    WriteList(d, fits);
    EXPECT_EQ(Hex(VARKChecksumVerifyDir(d.c_str())), "0x0000");
    // One more line takes the field total past the signed 64-bit range, and the run must fail.
    WriteList(d, fits + line);
    EXPECT_EQ(Hex(VARKChecksumVerifyDir(d.c_str())), "0x3800");
    // With a totals line holding the wrapped-round value as well.
    const long long wrapped =
        static_cast<long long>(9224ULL * 999999999999999ULL);  // two's complement wrap
    // The sum total fits easily: 9224 × 1824 = 16824576. So only the field total is out of range,
    // and matching its wrapped value must still fail.
    WriteList(d, fits + line + "#Varkcksum 0 " + std::to_string(wrapped) + " " +
                     std::to_string(9224L * 1824) + "\n");
    EXPECT_EQ(Hex(VARKChecksumVerifyDir(d.c_str())), "0x3800");
  });
}

}  // namespace
