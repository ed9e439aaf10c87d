// A simulator of the appliance's absent devices (the BIOS control device,
// flash devices) behind quelb::DeviceRequest, for bodies in the sandbox.
//
//   devsim::Simulator sim;                       // in place until destroyed
//   sim.On("/dev/varkbios", 0xC1344B13, [](const devsim::Request &r, unsigned char *record) {
//     return 0;                                  // or an errno value: the request fails
//   });
//   ... call the code under test ...
//   ASSERT_EQ(sim.requests().size(), 1u);
//   EXPECT_EQ(sim.requests()[0].in, expected_bytes);
//
// Every request is checked against what the driver takes: the descriptor
// must be open on a path the simulator knows, the request number must be one
// that path answers, the size passed must be the one the request number
// encodes, and the record must be there. Anything else fails the test and
// the request fails with ENOTTY (unknown request) or EINVAL (wrong size), as
// the kernel would answer. The descriptor's path and access mode, the
// request number and the record's bytes as they arrived and as the driver
// left them are kept for the test to compare field by field.
//
// The devices themselves are any files the appliance lays out at their paths
// (an empty regular file will do): the code under test opens them as usual,
// and a missing one fails to open as a missing device would.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/device_request.h"

namespace devsim {

// One request as the device saw it.
struct Request {
  std::string path;                // the descriptor's file (from /proc/self/fd)
  int access = -1;                 // O_RDONLY, O_WRONLY or O_RDWR
  unsigned long number = 0;        // the request number
  size_t size = 0;                 // the size passed with it
  std::vector<unsigned char> in;   // the record as it arrived
  std::vector<unsigned char> out;  // the record as the driver left it
  int error = 0;                   // errno the request failed with, 0 when it succeeded
};

// The driver's side of one request: may check the request and change the
// record (size bytes); returns 0, or the errno value the request fails with.
using Driver = std::function<int(const Request &request, unsigned char *record)>;

// A driver that accepts the request and leaves the record as it is.
inline int Accept(const Request &, unsigned char *) { return 0; }

// The record's bytes, for comparing with Request::in and Request::out.
template <typename T>
std::vector<unsigned char> Bytes(const T &record) {
  const auto *p = reinterpret_cast<const unsigned char *>(&record);
  return std::vector<unsigned char>(p, p + sizeof record);
}

class Simulator {
 public:
  Simulator() {
    EXPECT_EQ(current_, nullptr) << "one device simulator at a time";
    current_ = this;
    previous_ = quelb::SetDeviceRequestHandler(&Handle);
  }
  ~Simulator() {
    quelb::SetDeviceRequestHandler(previous_);
    current_ = nullptr;
  }
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // The device at path answers request number `number` with driver (the
  // last On() for a pair holds).
  void On(const std::string &path, unsigned long number, Driver driver) {
    for (auto &e : drivers_) {
      if (e.path == path && e.number == number) {
        e.driver = std::move(driver);
        return;
      }
    }
    drivers_.push_back({path, number, std::move(driver)});
  }

  const std::vector<Request> &requests() const { return requests_; }
  void Clear() { requests_.clear(); }

 private:
  struct Entry {
    std::string path;
    unsigned long number;
    Driver driver;
  };

  static int Handle(int fd, unsigned long number, void *record, size_t size) {
    Simulator *self = current_;
    Request r;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) r.path.assign(target, static_cast<size_t>(n));
    const int flags = fcntl(fd, F_GETFL);
    r.access = flags < 0 ? -1 : (flags & O_ACCMODE);
    r.number = number;
    r.size = size;
    if (record) {
      const auto *p = static_cast<const unsigned char *>(record);
      r.in.assign(p, p + size);
    }
    int error = 0;
    Entry *entry = nullptr;
    for (auto &e : self->drivers_) {
      if (e.path == r.path && e.number == number) entry = &e;
    }
    if (n <= 0 || flags < 0) {
      ADD_FAILURE() << "device request 0x" << std::hex << number << " on descriptor " << std::dec
                    << fd << ", which is not open";
      error = EBADF;
    } else if (!entry) {
      ADD_FAILURE() << "device request 0x" << std::hex << number << " on " << r.path
                    << ", which does not answer it";
      error = ENOTTY;
    } else if (size != _IOC_SIZE(number)) {
      ADD_FAILURE() << "device request 0x" << std::hex << number << " on " << r.path
                    << " with a record of " << std::dec << size << " bytes; the request takes "
                    << _IOC_SIZE(number);
      error = EINVAL;
    } else if (!record) {
      ADD_FAILURE() << "device request 0x" << std::hex << number << " on " << r.path
                    << " without a record";
      error = EFAULT;
    } else {
      error = entry->driver(r, static_cast<unsigned char *>(record));
      const auto *p = static_cast<const unsigned char *>(record);
      r.out.assign(p, p + size);
    }
    r.error = error;
    self->requests_.push_back(std::move(r));
    if (error != 0) {
      errno = error;
      return -1;
    }
    return 0;
  }

  static inline Simulator *current_ = nullptr;
  quelb::DeviceRequestHandler previous_ = nullptr;
  std::vector<Entry> drivers_;
  std::vector<Request> requests_;
};

}  // namespace devsim
