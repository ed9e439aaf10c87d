// Writing a whole buffer: short counts and interrupted calls are continued
// with the rest, a call that takes nothing or fails ends the write. write and
// pwrite are replaced for this program and act on one descriptor as a test
// plans it; every other descriptor is written as usual.
#include "support/internal/write.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>

namespace {

// Steps of a plan: a positive number lets the call write at most that many
// bytes; the others make it fail with EINTR, return 0 or fail with EIO.
// Calls past the plan write everything.
constexpr int kInterrupted = -1;
constexpr int kNothing = 0;
constexpr int kBroken = -2;

int g_fd = -1;
std::deque<int> g_plan;
int g_calls = 0;

// True with *result when the planned call ends here; otherwise *count is
// what it may write.
bool PlannedEnd(int fd, size_t *count, ssize_t *result) {
  if (fd != g_fd) return false;
  ++g_calls;
  if (g_plan.empty()) return false;
  const int step = g_plan.front();
  g_plan.pop_front();
  switch (step) {
    case kInterrupted:
      errno = EINTR;
      *result = -1;
      return true;
    case kBroken:
      errno = EIO;
      *result = -1;
      return true;
    case kNothing:
      *result = 0;
      return true;
    default:
      *count = std::min(*count, static_cast<size_t>(step));
      return false;
  }
}

}  // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count) {
  ssize_t result;
  if (PlannedEnd(fd, &count, &result)) return result;
  return syscall(SYS_write, fd, buf, count);
}

extern "C" ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  ssize_t result;
  if (PlannedEnd(fd, &count, &result)) return result;
  return syscall(SYS_pwrite64, fd, buf, count, offset);
}

namespace {

const std::string kText = "0123456789abcdef";

std::string Content(int fd) {
  std::string out(64, '\0');
  const ssize_t n = pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(WriteAll, ContinuesShortAndInterruptedCallsAndStopsOnNothingOrAnError) {
  struct Case {
    const char *label;
    std::deque<int> plan;
    bool ok;
    size_t written;  // bytes of kText that reached the file
    int calls;
  } cases[] = {
      {"all at once", {}, true, kText.size(), 1},
      {"short counts", {5, 1, 3}, true, kText.size(), 4},
      {"interrupted", {kInterrupted, 4, kInterrupted, kInterrupted}, true, kText.size(), 5},
      // Called again, it would go on for ever, or write the rest after all.
      {"takes nothing", {4, kNothing}, false, 4, 2},
      {"fails", {6, kBroken}, false, 6, 2},
  };
  // Both writers, the positional one from offset 3.
  for (const bool positional : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(positional ? "pwrite: " : "write: ") + c.label);
      const int fd = memfd_create("write_test", MFD_CLOEXEC);
      ASSERT_GE(fd, 0);
      g_fd = fd;
      g_plan = c.plan;
      g_calls = 0;
      errno = 0;
      const bool ok = positional ? quelb::WriteAllAt(fd, kText.data(), kText.size(), 3)
                                 : quelb::WriteAll(fd, kText.data(), kText.size());
      const int err = errno;
      g_fd = -1;
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(g_calls, c.calls);
      if (!c.plan.empty() && c.plan.back() == kBroken) {
        EXPECT_EQ(err, EIO);
      }
      const std::string want =
          (positional ? std::string(3, '\0') : "") + kText.substr(0, c.written);
      EXPECT_EQ(Content(fd), want);
      // Only write moves the descriptor's own offset.
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), positional ? 0 : static_cast<off_t>(c.written));
      close(fd);
    }
  }
}

}  // namespace
