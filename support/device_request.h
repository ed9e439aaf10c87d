// Device requests: every ioctl(2) that the program makes on a device goes
// through DeviceRequest. The handler in place is ioctl(2) on the open
// descriptor; tests put a simulator of the absent device behind the same
// call with SetDeviceRequestHandler, so nothing else changes for them.
#pragma once

#include <stddef.h>

namespace quelb {

// fd: open descriptor of the device; request: the request number; record:
// the request's record; size: the record's size in bytes (the number that
// the request's definition gives it). Returns what ioctl(2) returns, with
// errno set on failure.
using DeviceRequestHandler = int (*)(int fd, unsigned long request, void *record, size_t size);

int DeviceRequest(int fd, unsigned long request, void *record, size_t size) noexcept;

// Puts handler in place (nullptr: ioctl(2) again) and returns the one that
// was in place. Tests only.
DeviceRequestHandler SetDeviceRequestHandler(DeviceRequestHandler handler) noexcept;

}  // namespace quelb
