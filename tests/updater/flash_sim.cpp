/*
 * Simulates the flash controller for the updater tests by answering device requests made on the
 * sandbox's /dev/mtd block devices, which are loop devices over windows of one flash image file.
 * The constructor finds the image and devices and installs the static Handle as the process-wide
 * request handler through g_active. Answer turns each request into real work: it moves loop
 * windows (SetWindows), fills the image (Fill), or reads window sizes back (Windows), and it
 * records every request in requests_. Tests then check the results through ReadPartition,
 * ReadFlash and requests().
 */
#include "tests/updater/flash_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <mtd/mtd-user.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/device_request.h"
#include "support/internal/unique.h"

namespace flash_sim {
namespace {

using quelb::UniqueFd;

// The controller's requests, as the device defines them.
constexpr unsigned long kFormat = 0x40044D18;     // _IOW('M', 0x18, 4 bytes): the block count
constexpr unsigned long kPartition = 0x40084D19;  // _IOW('M', 0x19, ...): 8 x u32 blocks
constexpr unsigned long kLayout = 0x80084D1A;     // _IOR('M', 0x1A, ...): 8 x {i32, u32}
// Eight 4-byte block counts, 8 x 4 = 32 bytes.
constexpr size_t kPartitionRecord = 32;
// Eight {i32, u32} pairs, 8 x 8 = 64 bytes.
constexpr size_t kLayoutRecord = 64;

// The live simulator that the static Handle forwards to; the constructor sets it only once
// everything else has succeeded, and the destructor clears it.
Simulator *g_active = nullptr;

std::string Device(int part) { return "/dev/mtd" + std::to_string(part); }

std::string Errno(const std::string &what) { return what + ": " + strerror(errno); }

// Appends until end of file and retries reads cut short by a signal; on a read error it returns
// false, and out keeps whatever was appended before the error.
bool ReadAll(int fd, std::string *out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// Each output byte is masked to its low 7 bits, so it lies in 0..127 and can never be 0xFF, the
// erased value. The same seed always gives the same bytes.
std::string Bytes(uint32_t seed, size_t n) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0x7F);
  }
  return s;
}

::testing::AssertionResult SameBytes(const std::string &got, const std::string &want) {
  if (got == want) return ::testing::AssertionSuccess();
  // `at` stops at the first mismatch or at the shorter length: "abc" against "abd" gives 2, and
  // "ab" against "abc" also gives 2.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure()
         << "sizes " << got.size() << " and " << want.size() << ", first difference at byte " << at;
}

// Windows are laid out back to back: blocks {16, 64} put mtd0 at 0 with 262144 bytes and mtd1 at
// 262144 with 1048576 bytes. blocks[i] is widened to 64 bits by kBlock, so the product cannot
// overflow.
sandbox::Flash Chip(const std::vector<uint32_t> &blocks) {
  sandbox::Flash flash;
  flash.size_bytes = kBlocks * kBlock;
  uint64_t offset = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    uint64_t size = blocks[i] * kBlock;
    flash.partitions.push_back({Device(static_cast<int>(i)), offset, size});
    offset += size;
  }
  return flash;
}

// On any failed check, error_ is set and ok_ stays false, and the handler and g_active are left
// untouched. The destructor then does nothing.
Simulator::Simulator() : data_length_(kParts, 0), write_fault_(kParts, false) {
  image_ = sandbox::FlashImage();
  struct stat st;
  if (image_.empty() || ::stat(image_.c_str(), &st) != 0) {
    Fail("the appliance has no flash image");
    return;
  }
  image_size_ = static_cast<uint64_t>(st.st_size);
  for (int i = 0; i < kParts; ++i) {
    if (::stat(Device(i).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
      Fail("no block device " + Device(i));
      return;
    }
    devices_.push_back(Device(i));
    rdevs_.push_back(st.st_rdev);
  }
  if (g_active != nullptr) {
    Fail("a simulator is already in place");
    return;
  }
  g_active = this;
  quelb::SetDeviceRequestHandler(&Simulator::Handle);
  ok_ = true;
}

Simulator::~Simulator() {
  if (!ok_) return;
  // Unhooks the handler first, so no request can reach this object while it is being torn down.
  quelb::SetDeviceRequestHandler(nullptr);
  g_active = nullptr;
  for (int i = 0; i < kParts; ++i) {
    if (write_fault_[i]) SetWriteFault(i, false);
  }
}

bool Simulator::Fail(const std::string &what) {
  error_ = what;
  return false;
}

void Simulator::FailNext(unsigned long request, int err) { failures_.emplace_back(request, err); }

bool Simulator::SetWriteFault(int part, bool on) {
  UniqueFd fd(::open(devices_[part].c_str(), O_RDONLY | O_CLOEXEC));
  int ro = on ? 1 : 0;
  // Drops cached buffers before toggling read-only, so no data buffered under the old setting is
  // carried over.
  if (!fd || ::ioctl(fd.get(), BLKFLSBUF, 0) != 0 || ::ioctl(fd.get(), BLKROSET, &ro) != 0) {
    return Fail(Errno("set " + devices_[part] + " read-only"));
  }
  write_fault_[part] = on;
  return true;
}

// Matches on the device number, so any path or descriptor opened on the same block device maps to
// the same partition.
int Simulator::PartOf(int fd) const {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return -1;
  for (size_t i = 0; i < rdevs_.size(); ++i) {
    if (rdevs_[i] == st.st_rdev) return static_cast<int>(i);
  }
  return -1;
}

bool Simulator::FlushAll() const {
  for (const std::string &device : devices_) {
    UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    // Stops at the first device that cannot be opened or flushed.
    if (!fd || ::ioctl(fd.get(), BLKFLSBUF, 0) != 0) return false;
  }
  return true;
}

// A device whose window cannot be read is reported as {~0, ~0}.
std::vector<Window> Simulator::Windows() const {
  std::vector<Window> out;
  for (const std::string &device : devices_) {
    UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    struct loop_info64 info = {};
    uint64_t size = 0;
    if (!fd || ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0 ||
        ::ioctl(fd.get(), BLKGETSIZE64, &size) != 0) {
      out.push_back({~0ull, ~0ull});
      continue;
    }
    // An empty window reports offset 0 whatever lo_offset holds, so an empty window read back
    // compares equal to {0, 0}.
    out.push_back({size == 0 ? 0 : info.lo_offset, size});
  }
  return out;
}

// Devices are flushed before the move, so cached data is written at the old place, and after it,
// so nothing cached from the old place is read again. A failure partway returns at once, and
// windows already moved stay where they were put.
bool Simulator::SetWindows(const std::vector<Window> &windows) {
  if (windows.size() != devices_.size()) return Fail("one window per device");
  if (!FlushAll()) return Fail(Errno("flush the flash devices"));
  for (size_t i = 0; i < windows.size(); ++i) {
    const Window &w = windows[i];
    // Written as a subtraction so that a huge offset plus size cannot wrap around.
    if (w.offset > image_size_ || w.size > image_size_ - w.offset) {
      return Fail("window " + std::to_string(i) + " outside the flash");
    }
    UniqueFd fd(::open(devices_[i].c_str(), O_RDONLY | O_CLOEXEC));
    struct loop_info64 info = {};
    if (!fd || ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) {
      return Fail(Errno("read the window of " + devices_[i]));
    }
    // An empty window lies at the end of the image (a size limit of 0 would
    // mean "to the end").
    info.lo_offset = w.size == 0 ? image_size_ : w.offset;
    info.lo_sizelimit = w.size;
    int rc;
    int attempts = 0;
    // While the loop device is busy the kernel answers EAGAIN; each retry flushes again, up to 100
    // attempts.
    while ((rc = ::ioctl(fd.get(), LOOP_SET_STATUS64, &info)) != 0 && errno == EAGAIN &&
           ++attempts < 100) {
      ::ioctl(fd.get(), BLKFLSBUF, 0);
    }
    uint64_t size = 0;
    if (rc != 0 || ::ioctl(fd.get(), BLKGETSIZE64, &size) != 0) {
      return Fail(Errno("move the window of " + devices_[i]));
    }
    // Confirms the kernel applied the size limit by reading the device's size back.
    if (size != w.size) return Fail(devices_[i] + " did not take its new size");
  }
  return FlushAll() || Fail(Errno("flush the flash devices"));
}

bool Simulator::SetBlocks(const std::vector<uint32_t> &blocks) {
  std::vector<Window> windows;
  uint64_t offset = 0;
  for (uint32_t b : blocks) {
    // Same layout as Chip: each window starts where the previous one ended, and a 0-block entry
    // gives an empty window.
    windows.push_back({offset, b * kBlock});
    offset += b * kBlock;
  }
  return SetWindows(windows);
}

std::string Simulator::ReadPartition(int part) const {
  std::string out;
  UniqueFd fd(::open(devices_[part].c_str(), O_RDONLY | O_CLOEXEC));
  // On failure this returns a marker text, which any byte comparison in a test will reject.
  if (!fd || !ReadAll(fd.get(), &out)) return "(unreadable " + devices_[part] + ")";
  return out;
}

bool Simulator::WritePartition(int part, const std::string &bytes) const {
  UniqueFd fd(::open(devices_[part].c_str(), O_WRONLY | O_CLOEXEC));
  // A write that runs past the window end comes back short or fails, so this returns false, as it
  // does for a write-faulted device.
  return fd &&
         ::pwrite(fd.get(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
         ::fsync(fd.get()) == 0;
}

std::string Simulator::ReadFlash() const {
  std::string out;
  UniqueFd fd(::open(image_.c_str(), O_RDONLY | O_CLOEXEC));
  // Flushes every device first, so data written through a device is present in the image when it
  // is read.
  if (!FlushAll() || !fd || !ReadAll(fd.get(), &out)) return "(unreadable flash image)";
  return out;
}

bool Simulator::Fill(unsigned char value) {
  // Nothing a device still holds may land on the flash afterwards, and
  // nothing a device read before may be read again.
  if (!FlushAll()) return Fail(Errno("flush the flash devices"));
  UniqueFd fd(::open(image_.c_str(), O_WRONLY | O_CLOEXEC));
  std::string block(1 << 16, static_cast<char>(value));
  // Writes 64 KiB chunks and trims the last one: 967 x 16384 = 15843328 bytes is 241 full chunks
  // and then 49152 bytes. If the open failed, the loop is skipped and the check below reports it.
  for (uint64_t at = 0; fd && at < image_size_; at += block.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), image_size_ - at));
    if (::pwrite(fd.get(), block.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
      return Fail(Errno("fill the flash"));
    }
  }
  if (!fd || ::fsync(fd.get()) != 0) return Fail(Errno("fill the flash"));
  return FlushAll() || Fail(Errno("flush the flash devices"));
}

int Simulator::Handle(int fd, unsigned long request, void *record, size_t size) {
  if (g_active == nullptr) {
    // Without a live simulator the call fails as a request the device does not know.
    errno = ENOTTY;
    return -1;
  }
  return g_active->Answer(fd, request, record, size);
}

int Simulator::Answer(int fd, unsigned long request, void *record, size_t size) {
  const int part = PartOf(fd);
  auto refuse = [&](int err) {
    // Logs the request number in decimal, as in "refused <number>".
    requests_.push_back("refused " + std::to_string(request));
    errno = err;
    return -1;
  };
  // Requests of the flash controller reach it only through its devices.
  if (part < 0) return refuse(ENOTTY);
  for (size_t i = 0; i < failures_.size(); ++i) {
    if (failures_[i].first == request) {
      int err = failures_[i].second;
      // Removes only the first matching entry, so queuing the same request twice fails the next
      // two such calls.
      failures_.erase(failures_.begin() + static_cast<long>(i));
      return refuse(err);
    }
  }
  if (request == MEMGETINFO) {
    if (size != sizeof(mtd_info_user) || record == nullptr) return refuse(EFAULT);
    requests_.push_back("MEMGETINFO mtd" + std::to_string(part));
    uint64_t bytes = 0;
    UniqueFd dev(::open(devices_[part].c_str(), O_RDONLY | O_CLOEXEC));
    if (!dev || ::ioctl(dev.get(), BLKGETSIZE64, &bytes) != 0) return refuse(EIO);
    mtd_info_user info = {};
    info.type = MTD_NORFLASH;
    info.flags = MTD_CAP_NORFLASH;
    // The window size is truncated to 32 bits.
    info.size = static_cast<uint32_t>(bytes);
    info.erasesize = erase_size_;
    info.writesize = 1;
    memcpy(record, &info, sizeof info);
    return 0;
  }
  // The controller's own requests go to its first device, opened for
  // writing.
  if (request != kFormat && request != kPartition && request != kLayout) return refuse(ENOTTY);
  // The controller's own requests are accepted only on mtd0, and only when it is open read-write.
  if (part != 0 || (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) return refuse(EBADF);
  if (request == kFormat) {
    // The block count travels in the pointer argument itself, not in memory it points to.
    const uintptr_t units = reinterpret_cast<uintptr_t>(record);
    if (size != sizeof(uint32_t) || units != kBlocks) return refuse(EINVAL);
    requests_.push_back("format " + std::to_string(units));
    if (!Fill(0xFF)) return refuse(EIO);
    // A format clears every reported data length.
    data_length_.assign(kParts, 0);
    return 0;
  }
  if (request == kPartition) {
    if (size != kPartitionRecord || record == nullptr) return refuse(EFAULT);
    uint32_t blocks[kParts];
    memcpy(blocks, record, sizeof blocks);
    uint64_t sum = 0;
    std::string text = "partition ";
    for (int i = 0; i < kParts; ++i) {
      sum += blocks[i];
      text += (i ? "," : "") + std::to_string(blocks[i]);
    }
    // The sum is kept in 64 bits and checked before any window moves, so an oversized layout
    // changes nothing.
    if (sum > kBlocks) return refuse(EINVAL);
    requests_.push_back(text);
    if (!SetBlocks(std::vector<uint32_t>(blocks, blocks + kParts))) return refuse(EIO);
    data_length_.assign(kParts, 0);
    return 0;
  }
  if (size != kLayoutRecord || record == nullptr) return refuse(EFAULT);
  requests_.push_back("layout");
  unsigned char reply[kLayoutRecord] = {};
  std::vector<Window> windows = Windows();
  for (int i = 0; i < kParts; ++i) {
    // In each 8-byte slot, the window size comes first and then the data length. A device whose
    // window cannot be read reports -1, which is ~0 cut to 32 bits.
    int32_t length = static_cast<int32_t>(windows[i].size);
    memcpy(reply + 8 * i, &length, 4);
    memcpy(reply + 8 * i + 4, &data_length_[i], 4);
  }
  memcpy(record, reply, sizeof reply);
  return 0;
}

}  // namespace flash_sim
