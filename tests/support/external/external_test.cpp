// Hardware commands over the BIOS control device, the second serial port and
// the CDC-ACM port, and the automatic power-on schedule, in the sandbox: the
// serial ports are pseudo-terminals whose other side the test reads, the BIOS
// device is a simulator behind the device-request seam.
#include "support/external/external.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/device_sim.h"
#include "tests/support/log_match.h"

namespace {

using logmatch::AllLogs;
using logmatch::CountLogs;
using namespace std::string_literals;

// The channels a model has.
struct Model {
  bool uart2 = false;  // "supportuart2"
  bool acm = false;    // "support_acm"
};

// A model with these channels; its BIOS device (a simulator answers the
// requests made on it) unless biosDevice is false.
sandbox::Appliance ModelAppliance(Model m, bool biosDevice = true) {
  sandbox::Appliance a;
  a.SetVarkinfo("unique", "vark_x86_test");
  if (m.uart2) a.SetVarkinfo("supportuart2", "yes");
  if (m.acm) a.SetVarkinfo("support_acm", "yes");
  if (biosDevice) a.AddFile(kBiosDevice, "", 0600);
  return a;
}

std::vector<unsigned char> CommandRecord(int64_t code, int64_t len, std::string_view data) {
  HW_COMMAND c = {};
  c.cmd = code;
  c.len = len;
  memcpy(c.data, data.data(), data.size());
  return devsim::Bytes(c);
}

// The BIOS device's command request: the record's last data byte is always
// 0; the command is accepted.
int BiosCommandDriver(const devsim::Request &r, unsigned char *) {
  EXPECT_EQ(r.in.back(), 0) << "byte 143 of the command record";
  return 0;
}

// Checks that the simulator saw exactly these command records on the BIOS
// device, in order.
void ExpectCommands(const devsim::Simulator &sim,
                    const std::vector<std::vector<unsigned char>> &records) {
  ASSERT_EQ(sim.requests().size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const devsim::Request &r = sim.requests()[i];
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(r.path, kBiosDevice);
    EXPECT_EQ(r.access, O_RDWR);
    EXPECT_EQ(r.number, kBiosHwCommandRequest);
    EXPECT_EQ(r.size, sizeof(HW_COMMAND));
    EXPECT_EQ(r.in, records[i]);
  }
}

std::string Printable(const std::optional<std::string> &bytes) {
  if (!bytes) return "<nothing came back>";
  std::string s;
  for (unsigned char c : *bytes) {
    if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s;
}

// ---------------------------------------------------------------------------
// Command codes on each channel
// ---------------------------------------------------------------------------

struct CodeCase {
  int code;
  std::string uart;  // bytes on "/dev/ttyS1"
  std::string acm;   // byte on "/dev/ttyACM0" on models with "support_acm"
  long pauseUs;      // pause before the bytes
};

const std::vector<CodeCase> &CodeTable() {
  static const std::vector<CodeCase> kTable = {
      {0x4002, "4", "", 0},
      {0x4003, "5", "", 0},
      {0x5100, "B", "", 0},
      {0x5101, "@", "", 0},
      {0x5102, "A", "", 0},
      {0x5200, "8", "8", 0},
      {0x5201, ":", ":", 0},
      {0x5202, ";", ";", 0},
      {0x5203, "7", "7", 0},
      {0x5204, "9", "9", 0},
      {0x5205, "LA1", "1", 0},
      {0x5206, "LA2", "2", 0},
      {0x5207, "LA3", "3", 0},
      {0x5301, "3", "", 1200000},
      {0x5302, "2", "", 600000},
      {0x5400, "1", "", 0},
      {0x5500, "q", "", 0},
      {0x5600, "p", "", 0},
      {0x5700, "s", "", 0},
      {0x5701, "r", "", 0},
      {0x5800, "u", "", 0},
      {0x5801, "t", "", 0},
      // Codes outside the table: by their high byte.
      {0x0801, "8", "", 0},
      {0x0800, "8", "", 0},
      {0x10FF, "8", "", 0},
      {0x0905, ";", "", 0},
      {0x1105, ";", "", 0},
      {0x7000, "\0"s, "", 0},
      {0x5208, "\0"s, "", 0},
      {0x51FF, "\0"s, "", 0},
      {0x15200, "\0"s, "", 0},
      {0, "\0"s, "", 0},
  };
  return kTable;
}

double Seconds(const struct timespec &from, const struct timespec &to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) +
         static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

// Every code of the table on a model: what reaches each channel.
void SendEveryCode(Model m) {
  sandbox::Run(ModelAppliance(m), [m] {
    sandbox::Pty uart2("/dev/ttyS1");
    sandbox::Pty acm("/dev/ttyACM0");
    ASSERT_TRUE(uart2.ok()) << uart2.error();
    ASSERT_TRUE(acm.ok()) << acm.error();
    devsim::Simulator sim;
    sim.On(kBiosDevice, kBiosHwCommandRequest, BiosCommandDriver);
    const std::string data = "xy";
    for (const CodeCase &c : CodeTable()) {
      char label[64];
      snprintf(label, sizeof label, "code 0x%04X", c.code);
      SCOPED_TRACE(label);
      sim.Clear();
      struct timespec before, after;
      clock_gettime(CLOCK_MONOTONIC, &before);
      EXPECT_EQ(VARKHwCommandSend(c.code, static_cast<int>(data.size()), data.data()), 0);
      clock_gettime(CLOCK_MONOTONIC, &after);
      const std::optional<std::string> onUart2 = uart2.Drain();
      const std::optional<std::string> onAcm = acm.Drain();
      if (m.uart2) {
        // The bytes of the code, never the data.
        EXPECT_EQ(onUart2, c.uart) << Printable(onUart2);
        EXPECT_TRUE(sim.requests().empty());
        EXPECT_GE(Seconds(before, after), static_cast<double>(c.pauseUs) / 1e6);
      } else {
        EXPECT_EQ(onUart2, "") << Printable(onUart2);
        ExpectCommands(sim, {CommandRecord(c.code, 2, data)});
      }
      EXPECT_EQ(onAcm, m.acm ? c.acm : "") << Printable(onAcm);
    }
    EXPECT_EQ(CountLogs(LOG_ERR, "*"), 0) << AllLogs();
  });
}

TEST(HwCommandSend, EveryCodeOnTheSecondSerialPort) { SendEveryCode({true, false}); }
TEST(HwCommandSend, EveryCodeOnTheSecondSerialPortAndCdcAcm) { SendEveryCode({true, true}); }
TEST(HwCommandSend, EveryCodeOnTheBiosDevice) { SendEveryCode({false, false}); }
TEST(HwCommandSend, EveryCodeOnTheBiosDeviceAndCdcAcm) { SendEveryCode({false, true}); }

// ---------------------------------------------------------------------------
// Lengths and data
// ---------------------------------------------------------------------------

struct DataCase {
  const char *name;
  Model model;
  int code;
  int length;
  std::optional<std::string> data;  // nullopt: NULL
  int result;
  bool refused;  // 0x0D00 recorded
  std::vector<std::vector<unsigned char>> bios;
  std::string uart;
  std::string acm;
};

TEST(HwCommandSend, LengthsAndData) {
  const std::string full(127, 'd');
  const std::string over(200, 'o');
  const std::string withNul("a\0b\0c", 5);
  // clang-format off
  const DataCase cases[] = {
      {"two data bytes", {}, 0x4002, 2, "\x11\x22"s,
       0, false, {CommandRecord(0x4002, 2, "\x11\x22")}, "", ""},
      {"only the given length is sent", {}, 0x4002, 2, "abcdef"s,
       0, false, {CommandRecord(0x4002, 2, "ab")}, "", ""},
      // The data are copied as strncpy copies: up to their first NUL byte,
      // and the rest of the record stays 0; the length is passed on.
      {"data end at their first NUL byte", {}, 0x5100, 5, withNul,
       0, false, {CommandRecord(0x5100, 5, "a")}, "", ""},
      {"a string shorter than the length", {}, 0x4002, 16, "ab\0"s,
       0, false, {CommandRecord(0x4002, 16, "ab")}, "", ""},
      {"a string shorter than the length, bytes behind its end", {}, 0x4002, 16,
       "ab\0XXXXXXXXXXXXXXXXX"s, 0, false, {CommandRecord(0x4002, 16, "ab")}, "", ""},
      {"127 bytes fill the record", {}, 0x5100, 127, full,
       0, false, {CommandRecord(0x5100, 127, full)}, "", ""},
      // More than the record holds is refused, never cut short.
      {"128 bytes refused", {}, 0x5100, 128, over, -1, true, {}, "", ""},
      {"200 bytes refused", {}, 0x5100, 200, over, -1, true, {}, "", ""},
      // The serial port gets the command's bytes, not the data: nothing to
      // refuse there.
      {"200 bytes on the serial port", {true, true}, 0x5205, 200, over,
       0, false, {}, "LA1", "1"},
      {"a string shorter than the length on the serial port", {true, false}, 0x4002, 16,
       "ab\0"s, 0, false, {}, "4", ""},
      {"length 0 without data is sent", {}, 0x5400, 0, std::nullopt,
       0, false, {CommandRecord(0x5400, 0, "")}, "", ""},
      {"length 0 with data sends no data", {}, 0x5400, 0, "zz"s,
       0, false, {CommandRecord(0x5400, 0, "")}, "", ""},
      {"length 5 without data", {false, true}, 0x5200, 5, std::nullopt, -1, false, {}, "", ""},
      {"length -1 without data", {true, true}, 0x5200, -1, std::nullopt, -1, false, {}, "", ""},
      {"negative length skips the BIOS device", {}, 0x5400, -1, "x"s, 0, false, {}, "", ""},
      {"negative length skips the serial port", {true, false}, 0x5400, -1, "x"s,
       0, false, {}, "", ""},
      {"negative length still reaches CDC-ACM", {true, true}, 0x5205, -1, "x"s,
       0, false, {}, "", "1"},
      {"negative length on a BIOS model still reaches CDC-ACM", {false, true}, 0x5207, -1, "x"s,
       0, false, {}, "", "3"},
  };
  // clang-format on
  for (const DataCase &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Run(ModelAppliance(c.model), [&c] {
      sandbox::Pty uart2("/dev/ttyS1");
      sandbox::Pty acm("/dev/ttyACM0");
      ASSERT_TRUE(uart2.ok() && acm.ok()) << uart2.error() << acm.error();
      devsim::Simulator sim;
      sim.On(kBiosDevice, kBiosHwCommandRequest, BiosCommandDriver);
      // The caller's data in a block of exactly their size: a read past
      // them is a heap overflow, which the sanitizer reports.
      std::unique_ptr<char[]> data;
      if (c.data) {
        data.reset(new char[c.data->size()]);
        memcpy(data.get(), c.data->data(), c.data->size());
      }
      QUELBErrSet(0, nullptr, 0);
      EXPECT_EQ(VARKHwCommandSend(c.code, c.length, data.get()), c.result);
      ExpectCommands(sim, c.bios);
      EXPECT_EQ(uart2.Drain(), c.uart);
      EXPECT_EQ(acm.Drain(), c.acm);
      if (c.refused) {
        EXPECT_EQ(QUELBErrGet(), QUELB_ERR_BAD_ARG);
        EXPECT_STREQ(QUELBErrFileText(), "external/hw_command_send.c");
        EXPECT_EQ(CountLogs(LOG_ERR, "external/hw_command_send.c:# Invaild Argument (*)=[0]\n"), 1)
            << AllLogs();
      } else {
        // (A missing capability key leaves its own record.)
        EXPECT_NE(QUELBErrGet(), QUELB_ERR_BAD_ARG);
        EXPECT_EQ(CountLogs(LOG_ERR, "*"), 0) << AllLogs();
      }
    });
  }
}

// ---------------------------------------------------------------------------
// Channel failures
// ---------------------------------------------------------------------------

// What stands at a serial port's path: a terminal, nothing, or a link to
// "/dev/full", where every write fails.
enum class Port { kTerminal, kNone, kFull };

struct FailureCase {
  const char *name;
  Model model;
  Port uart2, acm;
  int biosError;  // errno of the BIOS request, 0: accepted, -1: no BIOS device
  int code;
  int result;
  std::vector<const char *> logs;  // the LOG_ERR texts, in order
};

TEST(HwCommandSend, ChannelFailures) {
  constexpr Port kTty = Port::kTerminal, kNone = Port::kNone, kFull = Port::kFull;
  const char *kNoUart2 = "open uart2 error, error=(2)No such file or directory";
  // clang-format off
  const FailureCase cases[] = {
      {"no second serial port", {true, false}, kNone, kTty, 0, 0x5400, -1, {kNoUart2}},
      // The message carries the write's own error, not one that an earlier
      // call left (setting up a port that is no terminal fails with ENOTTY).
      {"writing to the second serial port fails", {true, false}, kFull, kTty, 0, 0x5400, -1,
       {"write to uart2 error, error=(28)No space left on device"}},
      {"no BIOS device", {}, kTty, kTty, -1, 0x5400, -1, {}},
      {"the BIOS refuses the request", {}, kTty, kTty, EIO, 0x5400, -1, {}},
      {"no CDC-ACM port", {true, true}, kTty, kNone, 0, 0x5201, -1, {"open CdcAcm error."}},
      {"no CDC-ACM port after the BIOS", {false, true}, kTty, kNone, 0, 0x5201, -1,
       {"open CdcAcm error."}},
      {"writing to the CDC-ACM port fails", {true, true}, kTty, kFull, 0, 0x5201, -1, {}},
      {"a code without CDC-ACM byte never opens the port", {true, true}, kTty, kNone, 0, 0x5301,
       0, {}},
      {"both channels fail", {true, true}, kNone, kNone, 0, 0x5206, -1,
       {kNoUart2, "open CdcAcm error."}},
  };
  // clang-format on
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Appliance a = ModelAppliance(c.model, c.biosError >= 0);
    if (c.uart2 == kFull) a.AddSymlink("/dev/ttyS1", "/dev/full");
    if (c.acm == kFull) a.AddSymlink("/dev/ttyACM0", "/dev/full");
    sandbox::Run(a, [&c] {
      std::optional<sandbox::Pty> uart2, acm;
      if (c.uart2 == Port::kTerminal) uart2.emplace("/dev/ttyS1");
      if (c.acm == Port::kTerminal) acm.emplace("/dev/ttyACM0");
      devsim::Simulator sim;
      sim.On(kBiosDevice, kBiosHwCommandRequest,
             [&c](const devsim::Request &, unsigned char *) { return c.biosError; });
      EXPECT_EQ(VARKHwCommandSend(c.code, 0, nullptr), c.result);
      std::vector<std::string> logs;
      for (const auto &r : sandbox::Syslog()) {
        EXPECT_EQ(r.priority, LOG_USER | LOG_ERR) << r.text;
        logs.push_back(r.text);
      }
      ASSERT_EQ(logs.size(), c.logs.size()) << AllLogs();
      for (size_t i = 0; i < logs.size(); ++i) {
        EXPECT_TRUE(logmatch::Matches(logs[i], c.logs[i])) << logs[i] << " / " << c.logs[i];
      }
    });
  }
}

// ---------------------------------------------------------------------------
// Serial settings
// ---------------------------------------------------------------------------

TEST(UartSetup, SecondSerialPortIs9600RawAndKeepsTheRest) {
  sandbox::Run(ModelAppliance({true, true}), [] {
    sandbox::Pty uart2("/dev/ttyS1");
    sandbox::Pty acm("/dev/ttyACM0");
    ASSERT_TRUE(uart2.ok() && acm.ok()) << uart2.error() << acm.error();
    // Settings the port had before: everything that may be kept is set to
    // something recognisable.
    struct termios before;
    ASSERT_EQ(tcgetattr(uart2.terminal(), &before), 0);
    before.c_iflag = IXON | ICRNL | IGNBRK;
    before.c_oflag = OPOST | ONLCR;
    before.c_cflag = (before.c_cflag & ~CSIZE) | CS8 | CSTOPB | CRTSCTS | HUPCL | CREAD;
    before.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    before.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    before.c_cc[VMIN] = 3;
    before.c_cc[VTIME] = 7;
    before.c_cc[VINTR] = 0x11;
    cfsetispeed(&before, B115200);
    cfsetospeed(&before, B115200);
    ASSERT_EQ(tcsetattr(uart2.terminal(), TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(uart2.terminal(), &before), 0);
    ASSERT_TRUE(before.c_cflag & CSTOPB);
    ASSERT_TRUE(before.c_cflag & CRTSCTS);
    struct termios acmBefore;
    ASSERT_EQ(tcgetattr(acm.terminal(), &acmBefore), 0);
    acmBefore.c_lflag = ICANON | ECHO;
    cfsetospeed(&acmBefore, B57600);
    ASSERT_EQ(tcsetattr(acm.terminal(), TCSANOW, &acmBefore), 0);
    ASSERT_EQ(tcgetattr(acm.terminal(), &acmBefore), 0);

    ASSERT_EQ(VARKHwCommandSend(0x5205, 0, nullptr), 0);
    EXPECT_EQ(uart2.Drain(), "LA1");
    EXPECT_EQ(acm.Drain(), "1");

    struct termios after;
    ASSERT_EQ(tcgetattr(uart2.terminal(), &after), 0);
    EXPECT_EQ(cfgetispeed(&after), B9600);
    EXPECT_EQ(cfgetospeed(&after), B9600);
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);
    EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL | HUPCL),
              static_cast<tcflag_t>(CREAD | CLOCAL | HUPCL));
    EXPECT_EQ(after.c_lflag, 0u);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);

    // The CDC-ACM port's settings are not touched.
    struct termios acmAfter;
    ASSERT_EQ(tcgetattr(acm.terminal(), &acmAfter), 0);
    EXPECT_EQ(acmAfter.c_cflag, acmBefore.c_cflag);
    EXPECT_EQ(acmAfter.c_lflag, acmBefore.c_lflag);
    EXPECT_EQ(acmAfter.c_iflag, acmBefore.c_iflag);
    EXPECT_EQ(acmAfter.c_oflag, acmBefore.c_oflag);
    EXPECT_EQ(cfgetospeed(&acmAfter), B57600);
  });
}

TEST(UartSetup, Descriptors) {
  sandbox::Run(sandbox::Appliance{}, [] {
    EXPECT_EQ(VARKUartSetup(-1), -1);
    // Not a terminal: the settings cannot be read or applied, and that is
    // not looked at.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(VARKUartSetup(fds[1]), 0);
    close(fds[0]);
    close(fds[1]);
  });
}

// ---------------------------------------------------------------------------
// Automatic power-on
// ---------------------------------------------------------------------------

struct Entry {
  int minute, hour, mask;
};

AUTO_POWER_ON Schedule(int enabled, const std::vector<Entry> &entries) {
  AUTO_POWER_ON s = {};
  s.count = static_cast<int32_t>(entries.size());
  s.enabled = enabled;
  for (size_t i = 0; i < entries.size(); ++i) {
    s.entries[i] = {static_cast<uint8_t>(entries[i].minute), static_cast<uint8_t>(entries[i].hour),
                    static_cast<uint8_t>(entries[i].mask)};
  }
  return s;
}

// The BIOS device's power-on request, as the driver would take it: count
// 0..100, and the record is written back (the request is read-write).
int BiosPowerOnDriver(const devsim::Request &r, unsigned char *record) {
  AUTO_POWER_ON s;
  memcpy(&s, r.in.data(), sizeof s);
  if (s.count < 0 || s.count > 100) return EINVAL;
  memset(record + 8, 0xEE, sizeof(AUTO_POWER_ON) - 8);
  return 0;
}

struct ZoneCase {
  const char *zone;  // TZ
  std::vector<Entry> local;
  std::vector<Entry> utc;
};

TEST(AutoPowerOn, LocalTimeBecomesUtcAcrossMidnightAndTheWeek) {
  // Each row: the zone, then the schedule's entries {minute, hour, mask} in
  // local time, then as the BIOS must receive them.
  // clang-format off
  const ZoneCase cases[] = {
      {"IST-5:30",  // +5:30, no daylight-saving time
       {{10, 0, 0x02}, {45, 23, 0x40}, {29, 5, 0x01}},
       {{40, 18, 0x01}, {15, 18, 0x40}, {59, 23, 0x40}}},
      {"IST-5:30",
       {{30, 5, 0x01}, {0, 12, 0x7F}, {0, 0, 0x41}},
       {{0, 0, 0x01}, {30, 6, 0x7F}, {30, 18, 0x60}}},
      {"NST3:30",  // -3:30
       {{45, 23, 0x40}, {30, 20, 0x40}, {29, 20, 0x40}, {0, 12, 0x7F}, {45, 23, 0x41}},
       {{15, 3, 0x01}, {0, 0, 0x01}, {59, 23, 0x40}, {30, 15, 0x7F}, {15, 3, 0x03}}},
      // Daylight-saving time all year: +1 standard, +2 in effect.
      {"CET-1CEST,0/0,J365/25",
       {{30, 1, 0x7F}, {0, 2, 0x01}, {59, 1, 0x01}, {30, 1, 0x01}},
       {{30, 23, 0x7F}, {0, 0, 0x01}, {59, 23, 0x40}, {30, 23, 0x40}}},
      {"AAA3:30BBB,0/0,J365/25",  // -3:30 standard, -2:30 in effect
       {{30, 21, 0x40}, {29, 21, 0x40}},
       {{0, 0, 0x01}, {59, 23, 0x40}}},
      {"UTC0", {{0, 0, 0x55}, {59, 23, 0x2A}}, {{0, 0, 0x55}, {59, 23, 0x2A}}},
      {"LINT-14",  // +14
       {{59, 13, 0x01}, {0, 14, 0x01}}, {{59, 23, 0x40}, {0, 0, 0x01}}},
      {"HST10",  // -10
       {{0, 14, 0x40}, {59, 13, 0x40}}, {{0, 0, 0x01}, {59, 23, 0x40}}},
      {"NPT-5:45",  // +5:45
       {{0, 0, 0x01}, {45, 5, 0x20}}, {{15, 18, 0x40}, {0, 0, 0x20}}},
      // Zones a day or more away (POSIX allows up to 24:59:59) move the day
      // twice, and the hour stays in range.
      {"XXX+24:59", {{59, 23, 0x40}, {0, 0, 0x01}}, {{58, 0, 0x02}, {59, 0, 0x02}}},
      {"XXX-24:59", {{0, 0, 0x01}, {59, 23, 0x01}}, {{1, 23, 0x20}, {0, 23, 0x40}}},
  };
  // clang-format on
  sandbox::Run(ModelAppliance({}), [&cases] {
    // The zones are POSIX TZ strings: no zone file of the host is read, and a
    // zone name would fall back to UTC and fail its row.
    ASSERT_EQ(mkdir("/run/no-zone-files", 0755), 0);
    ASSERT_EQ(setenv("TZDIR", "/run/no-zone-files", 1), 0);
    devsim::Simulator sim;
    sim.On(kBiosDevice, kBiosAutoPowerOnRequest, BiosPowerOnDriver);
    sim.On(kBiosDevice, kBiosHwCommandRequest, BiosCommandDriver);
    for (const ZoneCase &c : cases) {
      SCOPED_TRACE(c.zone);
      ASSERT_EQ(setenv("TZ", c.zone, 1), 0);
      sim.Clear();
      const AUTO_POWER_ON schedule = Schedule(1, c.local);
      const std::vector<unsigned char> given = devsim::Bytes(schedule);
      ASSERT_EQ(VARKExternalAutoPowerOnHwSet(&schedule), 0);
      ASSERT_EQ(sim.requests().size(), 2u);
      const devsim::Request &r = sim.requests()[0];
      EXPECT_EQ(r.path, kBiosDevice);
      EXPECT_EQ(r.access, O_RDWR);
      EXPECT_EQ(r.number, kBiosAutoPowerOnRequest);
      EXPECT_EQ(r.size, sizeof(AUTO_POWER_ON));
      EXPECT_EQ(r.in, devsim::Bytes(Schedule(1, c.utc)));
      EXPECT_EQ(sim.requests()[1].in, CommandRecord(kHwCommandAutoPowerOnEnabled, 0, ""));
      // The driver wrote its record back; the caller's is untouched.
      EXPECT_EQ(devsim::Bytes(schedule), given);
    }
  });
}

// The schedule requests and the command that follows, on either command
// channel.
TEST(AutoPowerOn, RequestsAndTheCommandThatFollows) {
  for (bool uart2 : {false, true}) {
    SCOPED_TRACE(uart2 ? "supportuart2" : "BIOS commands");
    sandbox::Run(ModelAppliance({uart2, false}), [uart2] {
      ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
      sandbox::Pty port("/dev/ttyS1");
      ASSERT_TRUE(port.ok()) << port.error();
      devsim::Simulator sim;
      sim.On(kBiosDevice, kBiosAutoPowerOnRequest, BiosPowerOnDriver);
      sim.On(kBiosDevice, kBiosHwCommandRequest, BiosCommandDriver);

      // Disabled: the caller's record as it is, entries and all.
      AUTO_POWER_ON off = Schedule(0, {{10, 7, 0x15}, {20, 8, 0x2A}});
      off.entries[50] = {1, 2, 3};
      const std::vector<unsigned char> offBytes = devsim::Bytes(off);
      ASSERT_EQ(VARKExternalAutoPowerOnHwSet(&off), 0);
      ASSERT_EQ(sim.requests().size(), uart2 ? 1u : 2u);
      EXPECT_EQ(sim.requests()[0].number, kBiosAutoPowerOnRequest);
      EXPECT_EQ(sim.requests()[0].in, offBytes);
      EXPECT_EQ(devsim::Bytes(off), offBytes);
      if (uart2) {
        EXPECT_EQ(port.Drain(), "r");
      } else {
        EXPECT_EQ(sim.requests()[1].in, CommandRecord(0x5701, 0, ""));
        EXPECT_EQ(port.Drain(), "");
      }

      // Enabled: a zeroed record with the converted entries in use only;
      // what lies beyond the count is not sent.
      sim.Clear();
      AUTO_POWER_ON on = Schedule(5, {{10, 7, 0x15}});
      on.entries[1] = {99, 99, 0xFF};
      const std::vector<unsigned char> onBytes = devsim::Bytes(on);
      ASSERT_EQ(VARKExternalAutoPowerOnHwSet(&on), 0);
      ASSERT_EQ(sim.requests().size(), uart2 ? 1u : 2u);
      EXPECT_EQ(sim.requests()[0].in, devsim::Bytes(Schedule(5, {{10, 7, 0x15}})));
      EXPECT_EQ(devsim::Bytes(on), onBytes);
      if (uart2) {
        EXPECT_EQ(port.Drain(), "s");
      } else {
        EXPECT_EQ(sim.requests()[1].in, CommandRecord(0x5700, 0, ""));
      }

      // The full schedule.
      sim.Clear();
      AUTO_POWER_ON full = {};
      full.count = 100;
      full.enabled = 1;
      for (int i = 0; i < 100; ++i) {
        full.entries[i] = {static_cast<uint8_t>(i % 60), static_cast<uint8_t>(i % 24), 0x7F};
      }
      ASSERT_EQ(VARKExternalAutoPowerOnHwSet(&full), 0);
      ASSERT_FALSE(sim.requests().empty());
      EXPECT_EQ(sim.requests()[0].in, devsim::Bytes(full));
      EXPECT_EQ(CountLogs(LOG_ERR, "*"), 0) << AllLogs();
    });
  }
}

struct ScheduleCase {
  const char *name;
  AUTO_POWER_ON schedule;
};

// An enabled schedule that the conversion cannot take (more entries than
// the record holds, a time that is no time of a day) is refused before
// anything reaches the device.
TEST(AutoPowerOn, OutOfRangeSchedulesNeverReachTheDevice) {
  AUTO_POWER_ON lastInUse = Schedule(1, {});
  lastInUse.count = 100;
  lastInUse.entries[99] = {0, 255, 0x01};
  AUTO_POWER_ON over = Schedule(1, {});
  over.count = 101;
  AUTO_POWER_ON negative = Schedule(1, {});
  negative.count = -1;
  AUTO_POWER_ON anyEnabled = Schedule(7, {{0, 24, 0x7F}});
  const ScheduleCase cases[] = {
      {"count 101", over},
      {"count -1", negative},
      {"minute 60", Schedule(1, {{0, 0, 0x7F}, {60, 1, 0x7F}})},
      {"hour 24", Schedule(1, {{0, 0, 0x7F}, {0, 24, 0x7F}})},
      {"minute 255", Schedule(1, {{255, 0, 0x7F}})},
      {"hour 255 in the last entry", lastInUse},
      {"hour 24, enabled by another value than 1", anyEnabled},
  };
  sandbox::Run(ModelAppliance({true, false}), [&cases] {
    sandbox::Pty port("/dev/ttyS1");
    ASSERT_TRUE(port.ok()) << port.error();
    devsim::Simulator sim;
    sim.On(kBiosDevice, kBiosAutoPowerOnRequest, BiosPowerOnDriver);
    for (const ScheduleCase &c : cases) {
      SCOPED_TRACE(c.name);
      const size_t mark = sandbox::SyslogMark();
      sim.Clear();
      QUELBErrSet(0, nullptr, 0);
      const std::vector<unsigned char> given = devsim::Bytes(c.schedule);
      EXPECT_EQ(VARKExternalAutoPowerOnHwSet(&c.schedule), -1);
      EXPECT_TRUE(sim.requests().empty());
      EXPECT_EQ(port.Drain(), "");
      EXPECT_EQ(QUELBErrGet(), QUELB_ERR_BAD_ARG);
      EXPECT_STREQ(QUELBErrFileText(), "external/external_auto_power_on_hw_set.c");
      EXPECT_EQ(devsim::Bytes(c.schedule), given);
      const auto logs = sandbox::SyslogSince(mark);
      ASSERT_EQ(logs.size(), 1u) << AllLogs();
      EXPECT_TRUE(logmatch::Matches(
          logs[0].text, "external/external_auto_power_on_hw_set.c:# Invaild Argument (*)=[0]\n"))
          << logs[0].text;
    }
  });
}

// A disabled schedule is not converted: it reaches the BIOS as the caller
// gave it, stale entries and counts and all, followed by the command 0x5701.
TEST(AutoPowerOn, DisabledScheduleReachesTheBiosUnchanged) {
  AUTO_POWER_ON over = Schedule(0, {{10, 7, 0x15}});
  over.count = 101;
  AUTO_POWER_ON negative = Schedule(0, {});
  negative.count = -1;
  AUTO_POWER_ON stale = Schedule(0, {{0, 0, 0x7F}});
  stale.count = 100;
  stale.entries[99] = {255, 255, 0xFF};
  const ScheduleCase cases[] = {
      {"hour 24", Schedule(0, {{0, 24, 0x7F}})},
      {"minute 60", Schedule(0, {{0, 0, 0x7F}, {60, 1, 0x7F}})},
      {"stale times in the last entry", stale},
      {"count 101", over},
      {"count -1", negative},
  };
  sandbox::Run(ModelAppliance({}), [&cases] {
    ASSERT_EQ(setenv("TZ", "IST-5:30", 1), 0);
    devsim::Simulator sim;
    // What the BIOS makes of a disabled schedule is its own: this one takes
    // any record and writes it back.
    sim.On(kBiosDevice, kBiosAutoPowerOnRequest, [](const devsim::Request &, unsigned char *r) {
      memset(r + 8, 0xEE, sizeof(AUTO_POWER_ON) - 8);
      return 0;
    });
    sim.On(kBiosDevice, kBiosHwCommandRequest, BiosCommandDriver);
    for (const ScheduleCase &c : cases) {
      SCOPED_TRACE(c.name);
      sim.Clear();
      QUELBErrSet(0, nullptr, 0);
      const std::vector<unsigned char> given = devsim::Bytes(c.schedule);
      EXPECT_EQ(VARKExternalAutoPowerOnHwSet(&c.schedule), 0);
      ASSERT_EQ(sim.requests().size(), 2u);
      EXPECT_EQ(sim.requests()[0].number, kBiosAutoPowerOnRequest);
      EXPECT_EQ(sim.requests()[0].in, given);
      EXPECT_EQ(sim.requests()[1].in, CommandRecord(kHwCommandAutoPowerOnDisabled, 0, ""));
      EXPECT_EQ(devsim::Bytes(c.schedule), given);
      EXPECT_NE(QUELBErrGet(), QUELB_ERR_BAD_ARG);
    }
    EXPECT_EQ(CountLogs(LOG_ERR, "*"), 0) << AllLogs();
  });
}

TEST(AutoPowerOn, Failures) {
  // NULL.
  sandbox::Run(ModelAppliance({}), [] {
    devsim::Simulator sim;
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(VARKExternalAutoPowerOnHwSet(nullptr), -1);
    EXPECT_EQ(QUELBErrGet(), QUELB_ERR_BAD_ARG);
    EXPECT_STREQ(QUELBErrFileText(), "external/external_auto_power_on_hw_set.c");
    EXPECT_TRUE(sim.requests().empty());
  });
  // No BIOS device: -1 without a message, and no command follows.
  sandbox::Run(ModelAppliance({true, false}, false), [] {
    sandbox::Pty port("/dev/ttyS1");
    ASSERT_TRUE(port.ok()) << port.error();
    devsim::Simulator sim;
    const AUTO_POWER_ON s = Schedule(1, {{0, 12, 0x7F}});
    EXPECT_EQ(VARKExternalAutoPowerOnHwSet(&s), -1);
    EXPECT_EQ(port.Drain(), "");
    EXPECT_EQ(CountLogs(LOG_ERR, "*"), 0) << AllLogs();
  });
  // The BIOS refuses the schedule: -1, and no command follows; a refused
  // command after an accepted schedule does not change its result.
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    sandbox::Run(ModelAppliance({}), [enabled] {
      devsim::Simulator sim;
      sim.On(kBiosDevice, kBiosAutoPowerOnRequest,
             [](const devsim::Request &, unsigned char *) { return EIO; });
      sim.On(kBiosDevice, kBiosHwCommandRequest, BiosCommandDriver);
      const AUTO_POWER_ON s = Schedule(enabled, {{0, 12, 0x7F}});
      EXPECT_EQ(VARKExternalAutoPowerOnHwSet(&s), -1);
      ASSERT_EQ(sim.requests().size(), 1u);
      EXPECT_EQ(sim.requests()[0].number, kBiosAutoPowerOnRequest);

      sim.Clear();
      sim.On(kBiosDevice, kBiosAutoPowerOnRequest, BiosPowerOnDriver);
      sim.On(kBiosDevice, kBiosHwCommandRequest,
             [](const devsim::Request &, unsigned char *) { return EIO; });
      EXPECT_EQ(VARKExternalAutoPowerOnHwSet(&s), 0);
      ASSERT_EQ(sim.requests().size(), 2u);
      EXPECT_EQ(sim.requests()[1].in, CommandRecord(enabled ? 0x5700 : 0x5701, 0, ""));
      EXPECT_EQ(CountLogs(LOG_ERR, "*"), 0) << AllLogs();
    });
  }
}

}  // namespace
