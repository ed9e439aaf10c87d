/*
 * Sends each device request through one process-wide function pointer, which defaults to ioctl(2)
 * and ignores the size. The pointer is held atomically so a test can swap it while other threads
 * call through it.
 */
#include "support/device_request.h"

#include <sys/ioctl.h>

#include <atomic>

namespace quelb {

namespace {

int Ioctl(int fd, unsigned long request, void *record, size_t) { return ioctl(fd, request, record); }

std::atomic<DeviceRequestHandler> gHandler{Ioctl};

}  // namespace

int DeviceRequest(int fd, unsigned long request, void *record, size_t size) noexcept {
  return gHandler.load(std::memory_order_acquire)(fd, request, record, size);
}

DeviceRequestHandler SetDeviceRequestHandler(DeviceRequestHandler handler) noexcept {
  // A null handler puts Ioctl back, so DeviceRequest never calls through a null pointer.
  return gHandler.exchange(handler ? handler : Ioctl, std::memory_order_acq_rel);
}

}  // namespace quelb
