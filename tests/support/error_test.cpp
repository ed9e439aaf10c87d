/*
 * Tests the per-thread last-error record (QUELBErrSet, its getters and
 * QUELB_ERR_FMT/QUELB_ERR_ARGS) and QUELBErrorLogSet, which appends one line to a log file. Each
 * failure of QUELBErrorLogSet sets a code and names error_log_set.c as its source, and a later
 * success leaves that record alone. The cases cover argument refusals, appending, creation under a
 * umask, and write failures on full and read-only tmpfs and on /dev/full; the umask and mount
 * cases run in a child through scratch::InChild.
 */
#include "support/error.h"

#include "tests/sandbox/sandbox.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/scratch.h"

namespace {

// Reads the whole file as bytes; a file that can't be opened yields an empty string.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using ScratchDir = scratch::Dir;

TEST(LastError, NewThreadStartsEmptyAndThreadsAreSeparate) {
  QUELBErrSet(0x2A00, "updater.c", 77);
  std::thread t([] {
    EXPECT_EQ(QUELBErrGet(), 0);
    EXPECT_EQ(QUELBErrGetFile(), nullptr);
    EXPECT_EQ(QUELBErrGetLine(), 0);
    EXPECT_STREQ(QUELBErrFileText(), "(null)");
    QUELBErrSet(0x0100, "other.c", 1);
  });
  t.join();
  EXPECT_EQ(QUELBErrGet(), 0x2A00);
  EXPECT_EQ(QUELBErrGetLine(), 77);
}

TEST(LastError, SetStoresThePointerAndStaysAfterSuccess) {
  // The array is static so its address can be compared: the record keeps the pointer it was given,
  // and the format renders it as "[0x2A00 updater.c:12]".
  static const char kFile[] = "updater.c";
  QUELBErrSet(0x2A00, kFile, 12);
  ScratchDir dir;
  ASSERT_EQ(QUELBErrorLogSet((dir / "log").c_str(), "ok"), 0);
  EXPECT_EQ(QUELBErrGet(), 0x2A00);
  EXPECT_EQ(QUELBErrGetFile(), kFile);
  EXPECT_EQ(QUELBErrGetLine(), 12);
  char buf[64];
  snprintf(buf, sizeof buf, QUELB_ERR_FMT, QUELB_ERR_ARGS);
  EXPECT_STREQ(buf, "[0x2A00 updater.c:12]");
}

// A real failure, then a success: the getters still describe the failure.
TEST(LastError, FailureStaysAfterALaterSuccess) {
  ScratchDir dir;
  // Clearing first ensures the code read afterwards comes from this failure.
  QUELBErrSet(0, nullptr, 0);
  ASSERT_EQ(QUELBErrorLogSet(nullptr, "x"), -1);
  const int line = QUELBErrGetLine();
  const char *const file = QUELBErrGetFile();
  EXPECT_EQ(QUELBErrGet(), 0x0D00);
  EXPECT_STREQ(file, "error_log_set.c");
  EXPECT_GT(line, 0);
  ASSERT_EQ(QUELBErrorLogSet((dir / "log").c_str(), "ok"), 0);
  EXPECT_EQ(QUELBErrGet(), 0x0D00);
  // The same pointer and line after the success show the record was left untouched.
  EXPECT_EQ(QUELBErrGetFile(), file);
  EXPECT_EQ(QUELBErrGetLine(), line);
}

TEST(ErrorLogSet, AppendsLines) {
  ScratchDir dir;
  const std::string log = dir / "log";
  // The cases build on one file. Each message gets one "\n" appended, so an empty message adds a
  // blank line and a message with its own newline ends with two. "%s %d" is written literally,
  // never formatted.
  struct Case {
    const char *msg;
    const char *expected;
  } cases[] = {
      {"first", "first\n"},
      {"", "first\n\n"},
      {"with newline\n", "first\n\nwith newline\n\n"},
      {"%s %d", "first\n\nwith newline\n\n%s %d\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg);
    ASSERT_EQ(QUELBErrorLogSet(log.c_str(), c.msg), 0);
    EXPECT_EQ(ReadFile(log), c.expected);
  }
}

TEST(ErrorLogSet, Failures) {
  ScratchDir dir;
  // Null arguments give 0x0D00, and a path that can't be opened gives 0x0900.
  struct Case {
    const char *label;
    const char *path;
    const char *msg;
    int code;
  } cases[] = {
      {"null path", nullptr, "x", 0x0D00},
      {"null msg", "/var/tmp/never", nullptr, 0x0D00},
      {"missing directory", "/nonexistent-dir/log", "x", 0x0900},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(QUELBErrorLogSet(c.path, c.msg), -1);
    EXPECT_EQ(QUELBErrGet(), c.code);
    EXPECT_STREQ(QUELBErrFileText(), "error_log_set.c");
  }
}

// Existing content is never changed, also when it lacks a final newline, and
// a new file gets the process's default permissions.
TEST(ErrorLogSet, KeepsContentAndCreatesWithDefaultPermissions) {
  ScratchDir dir;
  const std::string log = dir / "log";
  // "old" has no final newline, so the new line is appended directly after it, giving "oldnew\n".
  ASSERT_TRUE(scratch::Write(log, "old", 0600));
  ASSERT_EQ(QUELBErrorLogSet(log.c_str(), "new"), 0);
  EXPECT_EQ(ReadFile(log), "oldnew\n");
  EXPECT_EQ(scratch::InChild([&] {
              // The umask is set in the child so the parent's stays. With 027 the new file must
              // come out 0640: group write and all of others' bits are masked off.
              umask(027);
              std::string errors;
              const std::string fresh = dir / "fresh";
              scratch::Check(errors, "result", QUELBErrorLogSet(fresh.c_str(), "x"), 0);
              struct stat st;
              if (stat(fresh.c_str(), &st) != 0) return errors + "not created\n";
              scratch::Check(errors, "mode", int(st.st_mode & 07777), 0640);
              return errors;
            }),
            "");
}

// A line that cannot be written out is a failure: on a full file system the
// buffered line fails when it is flushed; a read-only one cannot be opened.
TEST(ErrorLogSet, FullAndReadOnlyFileSystems) {
  ScratchDir dir;
  const std::string full = dir / "full";
  const std::string ro = dir / "ro";
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  EXPECT_EQ(scratch::InChild([&] {
              std::string errors = scratch::PrivateMounts();
              if (!errors.empty()) return errors;
              if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k") != 0 ||
                  mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=16k") != 0)
                return std::string("mount tmpfs: ") + strerror(errno);
              // The old content fills its page: the new line needs another.
              const std::string old(4096, 'o');
              if (!scratch::Write(full + "/log", old)) return std::string("write");
              // Writing 4096-byte blocks until write fails fills the 16k tmpfs, so the log's next
              // page cannot be allocated.
              const int fd = open((full + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
              static const char block[4096] = {};
              while (write(fd, block, sizeof block) > 0) {
              }
              close(fd);
              struct Case {
                std::string path;
                int code;
                std::string content;
              } cases[] = {
                  {full + "/log", 0x0B00, old},
                  {ro + "/log", 0x0900, "<missing>"},
              };
              for (const auto &c : cases) {
                QUELBErrSet(0, nullptr, 0);
                scratch::Check(errors, c.path.c_str(), QUELBErrorLogSet(c.path.c_str(), "x"), -1);
                scratch::Check(errors, c.path.c_str(), QUELBErrGet(), c.code);
                scratch::Check(errors, c.path.c_str(), scratch::Read(c.path), c.content);
              }
              return errors;
            }),
            "");
}

// The appliance's /dev/full accepts the buffered line and fails the flush:
// that is a failure, never a logged line.
TEST(ErrorLogSet, FullDeviceIsAFailure) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    QUELBErrSet(0, nullptr, 0);
    // /dev/full fails the same way as the full tmpfs, with 0x0B00.
    EXPECT_EQ(QUELBErrorLogSet("/dev/full", "x"), -1);
    EXPECT_EQ(QUELBErrGet(), 0x0B00);
    EXPECT_STREQ(QUELBErrFileText(), "error_log_set.c");
  });
}

}  // namespace
