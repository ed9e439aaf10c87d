// Pseudo-terminals standing in for the appliance's serial ports.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/sandbox/internal.h"

namespace sandbox {
namespace {

// Mount point of the private devpts instance; kPtmx is the multiplexer inside it, so its presence
// means the instance is already mounted.
constexpr char kPts[] = "/dev/pts";
constexpr char kPtmx[] = "/dev/pts/ptmx";
// Written to the terminal side by Drain and searched for on the controller side, marking how far
// the output read so far reaches.
constexpr char kDrainMarker[] = "[DRAIN]";

// A devpts instance of the body's own on /dev/pts.
bool MountPts(std::string *err) {
  struct stat st;
  // A second Pty in the same body finds ptmx already there and reuses the mounted instance.
  if (::stat(kPtmx, &st) == 0) return true;
  if (!internal::MakeDirs(kPts, 0755, err)) return false;
  // newinstance keeps these terminals apart from the host's; ptmxmode=0666 makes the instance's
  // own ptmx openable.
  if (::mount("devpts", kPts, "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") != 0) {
    *err = internal::Errno("mount devpts on /dev/pts");
    return false;
  }
  return true;
}

}  // namespace

Pty::Pty(const std::string &path) : path_(path) {
  if (!MountPts(&error_)) return;
  controller_ = ::open(kPtmx, O_RDWR | O_NOCTTY | O_CLOEXEC);
  int unlock = 0;
  unsigned number = 0;
  // Unlocking with 0 lets the terminal side be opened; TIOCGPTN yields N for the path /dev/pts/N.
  if (controller_ < 0 || ::ioctl(controller_, TIOCSPTLCK, &unlock) != 0 ||
      ::ioctl(controller_, TIOCGPTN, &number) != 0) {
    error_ = internal::Errno("open a pseudo-terminal");
    return;
  }
  const std::string terminal = std::string(kPts) + "/" + std::to_string(number);
  terminal_ = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_ < 0) {
    error_ = internal::Errno("open " + terminal);
    return;
  }
  // A bind mount needs an existing target, so an empty file is created at path_ first and removed
  // again if binding fails.
  if (!internal::PutFile(path_, "", 0600, false, &error_)) return;
  if (::mount(terminal.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = internal::Errno("bind " + terminal + " on " + path_);
    ::unlink(path_.c_str());
    return;
  }
  bound_ = true;
  ok_ = true;
}

Pty::~Pty() {
  // MNT_DETACH unmounts even while a program still holds the port open.
  if (bound_) {
    ::umount2(path_.c_str(), MNT_DETACH);
    ::unlink(path_.c_str());
  }
  if (terminal_ >= 0) ::close(terminal_);
  if (controller_ >= 0) ::close(controller_);
}

std::optional<std::string> Pty::Drain() {
  // Whatever reached the terminal before the marker comes out of the controller ahead of it, so
  // the text before the first marker is what had been written until now.
  if (!ok_ || !internal::WriteAll(terminal_, kDrainMarker)) return std::nullopt;
  const std::string marker = kDrainMarker;
  std::string got;
  for (;;) {
    // The whole buffer is searched each pass, so a marker split across two reads is still found.
    size_t at = got.find(marker);
    if (at != std::string::npos) return got.substr(0, at);
    struct pollfd p = {controller_, POLLIN, 0};
    // No data for 10 s, a poll error or end of file gives nullopt; EINTR only retries.
    int ready = ::poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(controller_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace sandbox
