// A simulated flash chip for the flash tests, inside a sandbox body: the
// sandbox's flash image with "/dev/mtd0".."/dev/mtd7" as real block devices
// over windows of it (see sandbox::Flash), and a simulator of the flash
// controller behind the device-request seam that answers MEMGETINFO and the
// MSys controller's format, partition and layout requests as the device
// would: formatting fills the whole flash with 0xFF, partitioning moves the
// devices' windows (so that reads and writes really land in the new places
// and a write past a partition's end fails), and the layout request reports
// the windows.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace flash_sim {

// The MSys device: 967 erase blocks of 16384 bytes, eight partitions.
constexpr uint64_t kBlock = 16384;
constexpr uint32_t kBlocks = 967;
constexpr int kParts = 8;

// The sandbox description of the flash: 967 x 16384 bytes of 0xFF, with
// "/dev/mtd0".."/dev/mtd7" over consecutive windows of blocks[i] erase
// blocks (eight counts, at most 967 together).
sandbox::Flash Chip(const std::vector<uint32_t> &blocks);

// n bytes that differ from seed to seed and hold no 0xFF.
std::string Bytes(uint32_t seed, size_t n);

// Equality of two byte strings, reported by the first difference (flash
// contents are megabytes long).
::testing::AssertionResult SameBytes(const std::string &got, const std::string &want);

// Where a device's window lies in the flash, in bytes.
struct Window {
  uint64_t offset = 0;
  uint64_t size = 0;
  bool operator==(const Window &o) const { return offset == o.offset && size == o.size; }
};

// One request the simulator received: "MEMGETINFO mtd7", "format 967",
// "partition 16,64,...", "layout", or "refused <number>" for anything else.
using Requests = std::vector<std::string>;

class Simulator {
 public:
  // Finds the flash image and the devices, and puts the simulator behind the
  // device-request seam. One at a time, inside a sandbox body.
  Simulator();
  // Puts ioctl back, and takes every write fault away.
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }

  // MEMGETINFO's erase size (16384 at the start).
  void SetEraseSize(uint32_t bytes) { erase_size_ = bytes; }
  // The data length that the layout request reports (0 at the start and
  // after a format or a partition request).
  void SetDataLength(int part, uint32_t bytes) { data_length_[part] = bytes; }
  // The next request with this number fails with err, doing nothing.
  void FailNext(unsigned long request, int err);
  // The partition's device refuses writes (or takes them again), as a worn
  // flash block does.
  bool SetWriteFault(int part, bool on);

  // The devices' windows as they stand, from the loop devices themselves.
  std::vector<Window> Windows() const;
  // Moves the devices' windows, as the controller's partition request does;
  // false (error() says why) when the kernel refuses.
  bool SetWindows(const std::vector<Window> &windows);
  // Moves the windows to consecutive runs of blocks[i] erase blocks.
  bool SetBlocks(const std::vector<uint32_t> &blocks);

  // Every byte of a partition, read through its device.
  std::string ReadPartition(int part) const;
  // Writes bytes at the start of a partition through its device.
  bool WritePartition(int part, const std::string &bytes) const;
  // The whole flash image, after every device has been flushed.
  std::string ReadFlash() const;
  // Fills the whole flash with one byte value.
  bool Fill(unsigned char value);

  const Requests &requests() const { return requests_; }

 private:
  static int Handle(int fd, unsigned long request, void *record, size_t size);
  int Answer(int fd, unsigned long request, void *record, size_t size);
  // Index of the partition whose device fd is open on, or -1.
  int PartOf(int fd) const;
  bool FlushAll() const;
  bool Fail(const std::string &what);

  bool ok_ = false;
  std::string error_;
  std::string image_;
  uint64_t image_size_ = 0;
  std::vector<std::string> devices_;
  std::vector<uint64_t> rdevs_;
  uint32_t erase_size_ = 16384;
  std::vector<uint32_t> data_length_;
  std::vector<std::pair<unsigned long, int>> failures_;
  std::vector<bool> write_fault_;
  Requests requests_;
};

}  // namespace flash_sim
