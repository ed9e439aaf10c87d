// Capability flags of the system information file and the HA state.
#pragma once

int QUELBConfKeyIsYes(const char *key) noexcept;
int QUELBIsUsbkelvane() noexcept;
int QUELBConfSupportRaid() noexcept;
int QUELBConfSupportSas() noexcept;
int QUELBConfSupportUart2() noexcept;
int QUELBConfSupportDualHead() noexcept;
int VARKHaIsRunning() noexcept;
int VARKHaIsActive() noexcept;
