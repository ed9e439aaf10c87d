#include "support/external/external.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "support/conf.h"
#include "support/device_request.h"
#include "support/internal/bad_arg.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/internal/write.h"
#include "support/proc.h"

static_assert(kBiosHwCommandRequest == _IOWR('K', 1, HW_COMMAND));
static_assert(kBiosAutoPowerOnRequest == _IOWR('K', 0x13, AUTO_POWER_ON));

namespace {

using namespace std::string_view_literals;

// What a command code becomes on the serial channels: its bytes on the
// second serial port, the byte on the CDC-ACM port (0: none) and the pause
// before the bytes are sent.
struct SerialCommand {
  int code;
  std::string_view uart;
  char acm;
  long pauseUs;
};

constexpr SerialCommand kSerialCommands[] = {
    {0x4002, "4"sv, 0, 0},     {0x4003, "5"sv, 0, 0},       {0x5100, "B"sv, 0, 0},
    {0x5101, "@"sv, 0, 0},     {0x5102, "A"sv, 0, 0},       {0x5200, "8"sv, '8', 0},
    {0x5201, ":"sv, ':', 0},   {0x5202, ";"sv, ';', 0},     {0x5203, "7"sv, '7', 0},
    {0x5204, "9"sv, '9', 0},   {0x5205, "LA1"sv, '1', 0},   {0x5206, "LA2"sv, '2', 0},
    {0x5207, "LA3"sv, '3', 0}, {0x5301, "3"sv, 0, 1200000}, {0x5302, "2"sv, 0, 600000},
    {0x5400, "1"sv, 0, 0},     {0x5500, "q"sv, 0, 0},       {0x5600, "p"sv, 0, 0},
    {0x5700, "s"sv, 0, 0},     {0x5701, "r"sv, 0, 0},       {0x5800, "u"sv, 0, 0},
    {0x5801, "t"sv, 0, 0},
};

// The entry of a code outside the table: "8" or ";" by its high byte, else
// one NUL byte.
SerialCommand SerialCommandOf(int code) noexcept {
  for (const SerialCommand &c : kSerialCommands) {
    if (c.code == code) return c;
  }
  switch (code & 0xFF00) {
    case 0x0800:
    case 0x1000:
      return {code, "8"sv, 0, 0};
    case 0x0900:
    case 0x1100:
      return {code, ";"sv, 0, 0};
    default:
      return {code, std::string_view("\0", 1), 0, 0};
  }
}

void PauseMicroseconds(long us) noexcept {
  struct timespec left = {us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The command's bytes on the second serial port: 0 when at least one byte
// was written, else -1.
int SendToUart2(int code) noexcept {
  const SerialCommand command = SerialCommandOf(code);
  if (command.pauseUs > 0) PauseMicroseconds(command.pauseUs);
  quelb::UniqueFd port(open(kUart2Device, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!port) {
    const int err = errno;
    syslog(LOG_ERR, "open uart2 error, error=(%d)%s", err, strerror(err));
    return -1;
  }
  VARKUartSetup(port.get());
  // The write of QUELBProcWrite without its giving the caller's errno back:
  // the message names the write's own error, not the setup's before it.
  if (quelb::WriteRetried(port.get(), command.uart.data(), command.uart.size()) <= 0) {
    const int err = errno;
    syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", err, strerror(err));
    return -1;
  }
  return 0;
}

// The command as a HW_COMMAND request on the BIOS device (length at most
// 127): the request's result, or -1 when the device cannot be opened.
int SendToBios(int code, int length, const char *data) noexcept {
  HW_COMMAND command = {};
  command.cmd = code;
  command.len = length;
  // As strncpy copies: the data end at the length or at their first NUL
  // byte, whichever comes first, and nothing beyond is read; the rest of
  // the record stays 0.
  if (length > 0) memcpy(command.data, data, strnlen(data, static_cast<size_t>(length)));
  quelb::UniqueFd bios(VARKBiosOpen());
  if (!bios) return -1;
  return quelb::DeviceRequest(bios.get(), kBiosHwCommandRequest, &command, sizeof command);
}

// "support_acm", read by the first command that asks.
int gSupportAcmDone = 0;
int gSupportAcm = 0;

// The CDC-ACM step: 0 when it does not apply or the byte was written, else
// -1.
int SendToCdcAcm(int code) noexcept {
  if (!gSupportAcmDone) {
    gSupportAcm = QUELBConfKeyIsYes("support_acm");
    gSupportAcmDone = 1;
  }
  if (!gSupportAcm || code < 0x5200 || code > 0x5207) return 0;
  const char byte = SerialCommandOf(code).acm;
  quelb::UniqueFd port(open(kCdcAcmDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!port) {
    syslog(LOG_ERR, "open CdcAcm error.");
    return -1;
  }
  return QUELBProcWrite(port.get(), &byte, 1) > 0 ? 0 : -1;
}

// Floor division (the quotient rounded down, also for negative n).
int FloorDiv(int n, int d) noexcept { return n >= 0 ? n / d : -((-n + d - 1) / d); }

// The local time's offset from coordinated universal time in seconds west
// of it, daylight-saving time included.
long LocalOffsetSeconds() noexcept {
  tzset();
  const time_t now = time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local)) return 0;
  long shift = 0;
  if (local.tm_isdst > 0) {
    // The same wall-clock time taken as standard time lies that much later.
    struct tm standard = local;
    standard.tm_isdst = 0;
    const time_t asStandard = mktime(&standard);
    if (asStandard != static_cast<time_t>(-1)) shift = static_cast<long>(asStandard - now);
  }
  return timezone - shift;
}

// One schedule entry moved from local time by the offset (seconds west of
// coordinated universal time): minute and hour in range, and the weekday
// mask moved with the day the time lands on.
AUTO_POWER_ON_ENTRY EntryToUtc(AUTO_POWER_ON_ENTRY entry, long offset) noexcept {
  const int offsetHours = static_cast<int>(offset / 3600);
  const int offsetMinutes = static_cast<int>((offset - offsetHours * 3600L) / 60);
  const int m = entry.minute + offsetMinutes;
  int h = entry.hour;
  if (m < 0) {
    --h;
  } else if (m >= 60) {
    ++h;
  }
  const int t = h + offsetHours + 24;
  // 0 the previous day, 1 the same day, 2 the next day; zones 24 hours or
  // more away from coordinated universal time (POSIX TZ strings allow up to
  // 24:59:59) move further, and the hour stays in 0..23 all the same.
  const int dayShift = FloorDiv(t, 24);
  AUTO_POWER_ON_ENTRY out;
  out.minute = static_cast<uint8_t>((m + 60) % 60);
  out.hour = static_cast<uint8_t>(t - dayShift * 24);
  // Bit i (weekday i) moves to weekday i + dayShift - 1, the week wrapping
  // round: one day back turns bit 0 into bit 6, one day forward bit 6 into
  // bit 0.
  const int move = ((dayShift - 1) % 7 + 7) % 7;
  out.weekdayMask = 0;
  for (int i = 0; i < 7; ++i) {
    if (entry.weekdayMask & (1 << i))
      out.weekdayMask |= static_cast<uint8_t>(1 << ((i + move) % 7));
  }
  return out;
}

}  // namespace

int VARKBiosOpen() noexcept { return open(kBiosDevice, O_RDWR | O_CLOEXEC); }

int VARKUartSetup(int fd) noexcept {
  if (fd < 0) return -1;
  struct termios settings;
  if (tcgetattr(fd, &settings) != 0) memset(&settings, 0, sizeof settings);
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  settings.c_lflag = 0;
  tcsetattr(fd, TCSANOW, &settings);
  return 0;
}

int VARKHwCommandSend(int code, int length, const char *data) noexcept {
  QUELB_LOG_NAME("external/hw_command_send.c");
  if (length != 0 && !data) return -1;
  int result = 0;
  if (length >= 0) {
    if (QUELBConfSupportUart2()) {
      // The serial port gets the command's bytes, never the data.
      result = SendToUart2(code);
    } else {
      // The record holds 127 data bytes: a longer command is refused whole
      // rather than sent cut short.
      if (length > kHwCommandDataMax) return QUELB_BAD_ARG("length <= 127", -1);
      result = SendToBios(code, length, data);
    }
  }
  if (SendToCdcAcm(code) != 0) result = -1;
  return result;
}

int VARKExternalAutoPowerOnHwSet(const AUTO_POWER_ON *schedule) noexcept {
  QUELB_LOG_NAME("external/external_auto_power_on_hw_set.c");
  if (!schedule) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  // The conversion of an enabled schedule walks count entries and needs
  // times of a day: one outside the record's range never reaches the
  // device. A disabled schedule goes as it is, stale entries and all.
  if (schedule->enabled) {
    if (schedule->count < 0 || schedule->count > kAutoPowerOnEntries) {
      return QUELB_BAD_ARG("0 <= schedule->count && schedule->count <= 100", -1);
    }
    for (int i = 0; i < schedule->count; ++i) {
      if (schedule->entries[i].minute > 59 || schedule->entries[i].hour > 23) {
        return QUELB_BAD_ARG("schedule->entries[i].minute <= 59 && schedule->entries[i].hour <= 23",
                             -1);
      }
    }
  }

  quelb::UniqueFd bios(VARKBiosOpen());
  if (!bios) return -1;
  // The request may write its record back: it always gets a copy.
  AUTO_POWER_ON record;
  if (!schedule->enabled) {
    record = *schedule;
  } else {
    record = {};
    record.count = schedule->count;
    record.enabled = schedule->enabled;
    const long offset = LocalOffsetSeconds();
    for (int i = 0; i < schedule->count; ++i) {
      record.entries[i] = EntryToUtc(schedule->entries[i], offset);
    }
  }
  if (quelb::DeviceRequest(bios.get(), kBiosAutoPowerOnRequest, &record, sizeof record) < 0) {
    return -1;
  }
  // The command's own result does not change the schedule's.
  VARKHwCommandSend(
      schedule->enabled ? kHwCommandAutoPowerOnEnabled : kHwCommandAutoPowerOnDisabled, 0, nullptr);
  return 0;
}
