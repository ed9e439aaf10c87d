// The hardware model that the kernel publishes, inside the sandbox appliance.
#include "support/system_file.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/sandbox/sandbox.h"

namespace {

// Each case rewrites the sandbox's hardware-version file, calls VARKHwVersionGet with buffer size
// cb and checks the return value, the bytes written and that nothing reached syslog.
TEST(HwVersion, ModelStringCases) {
  sandbox::Appliance a;
  a.HwVersion("DS920+-j");
  sandbox::Run(a, [] {
    constexpr char kFile[] = "/proc/sys/kernel/vark_hw_version";
    struct {
      const char *label;
      const char *content;  // nullptr: no file
      int cb;
      int result;
      const char *model;  // nullptr: buffer untouched
    } cases[] = {
        {"\"-j\" cut with the newline", "DS920+-j\n", 32, 0, "DS920+"},
        {"no \"-j\": newline kept", "DS920+\n", 32, 0, "DS920+\n"},
        {"first \"-j\" decides", "AB-jx-j\n", 32, 0, "AB"},
        {"only the first line", "RS-x\nsecond-j\n", 32, 0, "RS-x\n"},
        {"no newline at the end", "VS600", 32, 0, "VS600"},
        {"cut to the buffer before the search", "DS920+-j\n", 8, 0, "DS920+-"},
        {"short buffer", "DS920+-j\n", 4, 0, "DS9"},
        {"empty file", "", 32, -1, ""},
        {"no file", nullptr, 32, -1, nullptr},
        {"size 0", "DS920+\n", 0, -1, nullptr},
        {"negative size", "DS920+\n", -5, -1, nullptr},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      // Removing the file first keeps one case's content out of the next and gives the "no file"
      // case its missing file.
      unlink(kFile);
      if (c.content) {
        ASSERT_TRUE(sandbox::WriteFile(kFile, c.content));
      }
      char buf[40];
      memset(buf, 'q', sizeof buf);
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(VARKHwVersionGet(buf, c.cb), c.result);
      if (c.model) {
        // With cb 8 on "DS920+-j\n", only "DS920+-" fits before the terminator, so "-j" is never
        // found and nothing is cut.
        EXPECT_EQ(std::string(buf, strnlen(buf, c.cb)), c.model);
        // Within the cb bytes, which were zeroed first; nothing behind them.
        EXPECT_EQ(buf[c.cb - 1], 0);
        // Cases with a model use cb of at most 32, so this index stays inside the 40-byte buffer.
        EXPECT_EQ(buf[c.cb], 'q');
      } else {
        // The failing cases here leave even the first byte untouched.
        EXPECT_EQ(buf[0], 'q');
      }
      EXPECT_TRUE(sandbox::SyslogSince(mark).empty());
    }
    // A null buffer fails even with a valid size.
    EXPECT_EQ(VARKHwVersionGet(nullptr, 32), -1);
  });
}

}  // namespace
