// The board's hardware: numbered commands over its three channels (the BIOS
// control device, the microcontroller on the second serial port and the
// CDC-ACM port) and the automatic power-on schedule, which the BIOS device
// keeps in coordinated universal time.
#pragma once

#include <stdint.h>

// The BIOS control device and its requests.
constexpr const char kBiosDevice[] = "/dev/varkbios";
constexpr unsigned long kBiosHwCommandRequest = 0xC0904B01;    // _IOWR('K', 1, HW_COMMAND)
constexpr unsigned long kBiosAutoPowerOnRequest = 0xC1344B13;  // _IOWR('K', 0x13, AUTO_POWER_ON)

// Serial channels.
constexpr const char kUart2Device[] = "/dev/ttyS1";
constexpr const char kCdcAcmDevice[] = "/dev/ttyACM0";

// The two power-on commands that follow a schedule.
constexpr int kHwCommandAutoPowerOnEnabled = 0x5700;
constexpr int kHwCommandAutoPowerOnDisabled = 0x5701;

// Longest data of a hardware command (the last byte of the record's data
// stays 0).
constexpr int kHwCommandDataMax = 127;

// The record of the BIOS command request (native byte order).
struct HW_COMMAND {
  int64_t cmd;     // command code
  int64_t len;     // length of the data
  char data[128];  // the data; data[127] is always 0
};
static_assert(sizeof(HW_COMMAND) == 144, "HW_COMMAND is the driver's 144-byte record");

// One time of the schedule: minute 0..59 and hour 0..23, and the weekdays
// it applies to, one bit per weekday (bits 0 to 6, 0x7F = every day).
struct AUTO_POWER_ON_ENTRY {
  uint8_t minute;
  uint8_t hour;
  uint8_t weekdayMask;
};

constexpr int kAutoPowerOnEntries = 100;

// The automatic power-on schedule (native byte order): the caller gives
// local time, the BIOS receives coordinated universal time.
struct AUTO_POWER_ON {
  int32_t count;    // entries in use, 0..100
  int32_t enabled;  // 0 disables the automatic power-on
  AUTO_POWER_ON_ENTRY entries[kAutoPowerOnEntries];
};
static_assert(sizeof(AUTO_POWER_ON) == 308, "AUTO_POWER_ON is the driver's 308-byte record");

// Sends a hardware command: to "/dev/ttyS1" as the command's bytes on models
// with "supportuart2", else to the BIOS device as a HW_COMMAND with the data;
// then, on models with "support_acm" and for the codes 0x5200..0x5207, one
// byte to "/dev/ttyACM0". A negative length skips the first channel.
// The data are copied into the record as by strncpy: up to the length or
// their first NUL byte, and never read beyond either.
// Returns the first channel's result (0 when skipped), -1 when the CDC-ACM
// step fails; -1 without sending anything for a non-zero length with NULL
// data, and for a length above 127 on the BIOS device, whose record cannot
// hold it (0x0D00 recorded).
int VARKHwCommandSend(int code, int length, const char *data) noexcept;

// Programs the schedule (converted to coordinated universal time when
// enabled; a disabled one as it is) and then sends the matching power-on
// command. 0, or -1 (0x0D00 recorded for NULL, and for an enabled schedule
// with a count outside 0..100 or an entry out of range, which never reach
// the device). The caller's record is never changed.
int VARKExternalAutoPowerOnHwSet(const AUTO_POWER_ON *schedule) noexcept;

// Opens the BIOS device read-write: the descriptor (the caller closes it) or
// -1.
int VARKBiosOpen() noexcept;

// 9600 baud 8N1, no hardware flow control, receiver on, modem lines ignored,
// raw local modes, applied at once; input and output modes and control
// characters are kept. 0, or -1 for a negative descriptor.
int VARKUartSetup(int fd) noexcept;
