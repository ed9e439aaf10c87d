// The reboot replacement: the updater put in the place of the system's
// reboot program, so that a reboot powers the appliance off after
// programming the next power-on a few minutes ahead. No mode invokes these.
#pragma once

// Puts the updater ("updater" of the current directory) at "/sbin/reboot",
// the system's program set aside as "/sbin/reboot.bak"; outside the
// installer environment "/sbin/halt" and "/sbin/poweroff" become copies of
// the system's program. Refused (-1) while a set-aside program exists. 0; -1
// when a rename or removal fails; else the exit status of the copy that
// failed. A failed install puts the system's program back, and halt and
// poweroff that it removed become links to it.
int UPDTInstallRebootHook() noexcept;

// Puts the set-aside program back at "/sbin/reboot"; outside the installer
// environment "/sbin/halt" and "/sbin/poweroff" become links to it again. 0;
// -1 when the set-aside program is missing or a removal or rename fails;
// else the exit status of the link command that failed.
int UPDTRestoreRebootHook() noexcept;

// The entry test with argv[0]: 1 when the program was not invoked as
// "reboot"; 0 when it was, the next power-on is programmed and the appliance
// was powered off; -1 for NULL, or when the power-on could not be programmed
// (the appliance is then not powered off) or the power-off failed.
int UPDTRebootMode(const char *argv0) noexcept;

// Waits for the system-event daemon to end (killed after five seconds) and
// programs the automatic power-on 2 minutes ahead (1 minute ahead by the
// BIOS clock in the installer environment), every day. 0 / -1.
int UPDTScheduleNextPowerOn() noexcept;
