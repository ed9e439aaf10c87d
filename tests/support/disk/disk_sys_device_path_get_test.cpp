// The system partition's device path, chosen by the capability keys, inside
// the sandbox appliance.
#include "support/system_file.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tests/sandbox/sandbox.h"

namespace {

// The capability flags are kept per process: one case per answer.
struct DeviceCase {
  // A null key is left out of varkinfo. "YES" in the RAID case shows upper case counts as yes.
  const char *raid;  // nullptr: key absent
  const char *sas;
  int result;
  const char *path;  // nullptr: buffer left as it was
};

// A fresh appliance is built per case, since the flags are read once per process.
void ExpectDevicePath(const DeviceCase &c) {
  sandbox::Appliance a;
  a.SetVarkinfo("unique", "vark_x86_test");
  if (c.raid) a.SetVarkinfo("supportraid", c.raid);
  if (c.sas) a.SetVarkinfo("supportsas", c.sas);
  sandbox::Run(a, [c] {
    char buf[32];
    // The buffer is filled with 'z' and terminated at 31, so a refusal that writes nothing
    // compares equal to 31 'z's.
    memset(buf, 'z', sizeof buf);
    buf[31] = 0;
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(VARKDiskSysDevicePathGet(buf, sizeof buf), c.result);
    if (c.path) {
      EXPECT_STREQ(buf, c.path);
    } else {
      EXPECT_EQ(std::string(buf), std::string(31, 'z'));
      EXPECT_TRUE(sandbox::HasSyslog(
          sandbox::SyslogSince(mark), LOG_ERR,
          " SAS model should goes here ! Please check varkinfo.conf or implement 1 bay sas "
          "logic here"));
      EXPECT_TRUE(sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_ERR,
                                     "disk/disk_sys_device_path_get.c:"));
    }
  });
}

TEST(SysDevicePath, RaidWinsOverSas) { ExpectDevicePath({"YES", "yes", 0, "/dev/md0"}); }
TEST(SysDevicePath, SasIsRefused) { ExpectDevicePath({nullptr, "yes", -1, nullptr}); }
TEST(SysDevicePath, SasRefusedWhenRaidIsNo) { ExpectDevicePath({"no", "yes", -1, nullptr}); }
TEST(SysDevicePath, PlainDisk) { ExpectDevicePath({"no", "no", 0, "/dev/sda1"}); }

// cb counts the terminator. 5 gives "/dev" (4 characters plus NUL), 10 fits "/dev/sda1" exactly,
// and 1 leaves an empty string. Zero or a negative size is refused and the buffer stays
// "untouched".
TEST(SysDevicePath, BufferSizes) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    char buf[32];
    struct {
      const char *label;
      int cb;
      int result;
      const char *text;
    } cases[] = {
        {"cut to the buffer", 5, 0, "/dev"},
        {"exactly", 10, 0, "/dev/sda1"},
        {"one byte", 1, 0, ""},
        {"zero", 0, -1, "untouched"},
        {"negative", -1, -1, "untouched"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      strcpy(buf, "untouched");
      EXPECT_EQ(VARKDiskSysDevicePathGet(buf, c.cb), c.result);
      EXPECT_STREQ(buf, c.text);
    }
    const size_t mark = sandbox::SyslogMark();
    // A null buffer is refused, and the refusal is logged.
    EXPECT_EQ(VARKDiskSysDevicePathGet(nullptr, 32), -1);
    EXPECT_TRUE(
        sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_ERR,
                           " out put szDevPath can not be NULL and path length can't be zero"));
  });
}

}  // namespace
