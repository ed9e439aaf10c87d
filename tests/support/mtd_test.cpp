// Flash device geometry: MEMGETINFO through the device-request seam, answered
// by a simulated MTD driver in the sandbox.
#include "support/mtd.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/support/device_sim.h"
#include "tests/support/log_match.h"

namespace {

using logmatch::AllLogs;

constexpr const char kFlash[] = "/dev/mtd3";

// What the driver reports for the simulated chip.
mtd_info_user Geometry() {
  mtd_info_user g = {};
  g.type = 3;  // MTD_NORFLASH
  g.flags = 0xC00;
  g.size = 8 << 20;
  g.erasesize = 64 << 10;
  g.writesize = 1;
  g.oobsize = 0;
  return g;
}

// MEMGETINFO as the kernel answers it: the record arrives untouched by the
// caller's data and is filled whole.
int MemGetInfoDriver(const devsim::Request &r, unsigned char *record) {
  EXPECT_EQ(r.in, std::vector<unsigned char>(sizeof(mtd_info_user), 0));
  const mtd_info_user g = Geometry();
  memcpy(record, &g, sizeof g);
  return 0;
}

sandbox::Appliance FlashAppliance() {
  sandbox::Appliance a;
  a.AddFile(kFlash, "", 0600);
  return a;
}

TEST(MTDGetDeviceInfo, FillsTheRecordFromTheDriver) {
  sandbox::Run(FlashAppliance(), [] {
    devsim::Simulator sim;
    sim.On(kFlash, MEMGETINFO, MemGetInfoDriver);
    for (int size : {32, 64}) {
      SCOPED_TRACE("record of " + std::to_string(size) + " bytes");
      sim.Clear();
      std::vector<unsigned char> buf(static_cast<size_t>(size), 0xAB);
      auto *info = reinterpret_cast<mtd_info_user *>(buf.data());
      ASSERT_EQ(VARKMTDGetDeviceInfo(kFlash, info, size), 0);
      ASSERT_EQ(sim.requests().size(), 1u);
      const devsim::Request &r = sim.requests()[0];
      EXPECT_EQ(r.path, kFlash);
      EXPECT_EQ(r.access, O_RDONLY);
      EXPECT_EQ(r.number, 0x80204D01u);
      EXPECT_EQ(r.size, 32u);
      // The driver's record, then zeros over the rest of the caller's size.
      std::vector<unsigned char> expected = devsim::Bytes(Geometry());
      expected.resize(static_cast<size_t>(size), 0);
      EXPECT_EQ(buf, expected);
      EXPECT_EQ(info->erasesize, 64u << 10);
    }
    EXPECT_EQ(logmatch::CountLogs(LOG_ERR, "*"), 0) << AllLogs();
  });
}

struct FailureCase {
  const char *name;
  const char *path;
  bool record;
  int size;
  int driverError;  // errno of the request, 0: answered
  const char *log;  // "VARKMTDGetDeviceInfo(<line>): ..."
  bool requested;   // the request reached the device
};

TEST(MTDGetDeviceInfo, Failures) {
  const FailureCase cases[] = {
      {"no path", nullptr, true, 32, 0, "VARKMTDGetDeviceInfo(#): parameter error", false},
      {"no record", kFlash, false, 32, 0, "VARKMTDGetDeviceInfo(#): parameter error", false},
      {"record of 16 bytes", kFlash, true, 16, 0, "VARKMTDGetDeviceInfo(#): parameter error",
       false},
      {"record of 31 bytes", kFlash, true, 31, 0, "VARKMTDGetDeviceInfo(#): parameter error",
       false},
      {"negative size", kFlash, true, -1, 0, "VARKMTDGetDeviceInfo(#): parameter error", false},
      {"no device", "/dev/mtd9", true, 32, 0,
       "VARKMTDGetDeviceInfo(#): fail to open mtd device, errno = 2", false},
      {"the driver refuses", kFlash, true, 32, EIO,
       "VARKMTDGetDeviceInfo(#): fail to get mtd size, errno = 5", true},
  };
  sandbox::Run(FlashAppliance(), [&cases] {
    devsim::Simulator sim;
    for (const FailureCase &c : cases) {
      SCOPED_TRACE(c.name);
      sim.Clear();
      sim.On(kFlash, MEMGETINFO, [&c](const devsim::Request &, unsigned char *record) {
        memset(record, 0x5A, sizeof(mtd_info_user));  // a driver that fails half-way
        return c.driverError;
      });
      const size_t mark = sandbox::SyslogMark();
      std::vector<unsigned char> buf(64, 0xAB);
      const std::vector<unsigned char> before = buf;
      EXPECT_EQ(
          VARKMTDGetDeviceInfo(
              c.path, c.record ? reinterpret_cast<mtd_info_user *>(buf.data()) : nullptr, c.size),
          -1);
      EXPECT_EQ(sim.requests().size(), c.requested ? 1u : 0u);
      // The caller's record is left as it was.
      EXPECT_EQ(buf, before);
      const auto logs = sandbox::SyslogSince(mark);
      ASSERT_EQ(logs.size(), 1u) << AllLogs();
      EXPECT_EQ(logs[0].priority, LOG_USER | LOG_ERR);
      EXPECT_TRUE(logmatch::Matches(logs[0].text, c.log)) << logs[0].text;
    }
  });
}

}  // namespace
