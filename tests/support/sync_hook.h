// Failed syncs for tests: a program that includes this header (in one source
// only) has fsync(2) and syncfs(2) replaced by versions that make the call
// and then, while a FailSync object is armed for it, report EIO, as the
// kernel does when a write-back failed: fsync of the file or directory at
// path (the same inode, by any descriptor), syncfs of any descriptor on the
// file system that holds path. Only calls made in this process fail.
//
//   sync_hook::FailSync fail(sync_hook::kFsync, "/volume2");
//   ... the code under test syncs the directory /volume2 ...
//   EXPECT_EQ(fail.failed(), 1);
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace sync_hook {

enum Call { kFsync, kSyncfs };

class FailSync;

// The armed object, or null. Nothing else here has a constructor or a
// destructor of its own, so the calls may be made before main and after
// exit.
inline std::atomic<FailSync *> g_armed{nullptr};

// While the object lives, every `call` that reaches path's inode (kFsync) or
// its file system (kSyncfs) fails with EIO after it was made. A newer object
// takes the place of the one armed before it.
class FailSync {
 public:
  FailSync(Call call, const std::string &path) : call_(call) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    g_armed = this;
  }
  ~FailSync() {
    FailSync *self = this;
    g_armed.compare_exchange_strong(self, nullptr);
  }
  FailSync(const FailSync &) = delete;
  FailSync &operator=(const FailSync &) = delete;

  // Whether path could be looked at (nothing is armed otherwise).
  bool armed() const { return dev_ != 0 || ino_ != 0; }
  // The calls made to fail so far.
  int failed() const { return failed_; }

  // After `call` on fd: whether it is to report EIO.
  static bool Fails(Call call, int fd) {
    FailSync *armed = g_armed.load();
    struct stat st;
    if (armed == nullptr || armed->call_ != call || fstat(fd, &st) != 0 ||
        st.st_dev != armed->dev_ || (call == kFsync && st.st_ino != armed->ino_)) {
      return false;
    }
    ++armed->failed_;
    return true;
  }

 private:
  Call call_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::atomic<int> failed_{0};
};

}  // namespace sync_hook

extern "C" int fsync(int fd) {
  const int r = static_cast<int>(syscall(SYS_fsync, fd));
  if (r != 0 || !sync_hook::FailSync::Fails(sync_hook::kFsync, fd)) return r;
  errno = EIO;
  return -1;
}

extern "C" int syncfs(int fd) noexcept {
  const int r = static_cast<int>(syscall(SYS_syncfs, fd));
  if (r != 0 || !sync_hook::FailSync::Fails(sync_hook::kSyncfs, fd)) return r;
  errno = EIO;
  return -1;
}
