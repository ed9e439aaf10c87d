// System-call faults for tests that must see a kernel call fail where the
// kernel never fails it on its own: a read error in the middle of a file, a
// semctl(SETVAL) that is refused, a directory that cannot be read, a fork or
// a wait that fails. Each installs a seccomp filter on the calling thread for
// the rest of its life, so they belong in a forked child.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <new>
#include <string>
#include <vector>

namespace fault {

inline long InstallFilter(struct sock_filter *code, unsigned short len, unsigned flags) {
  struct sock_fprog prog = {len, code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
}

// semctl(..., SETVAL, ...) fails with EPERM in the calling thread from now
// on. Returns "" or what went wrong.
inline std::string RefuseSemSetval() {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_semctl, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The command is the third argument; the C library may or the IPC_64
      // bit into it.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xFF),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SETVAL, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  if (InstallFilter(code, sizeof code / sizeof code[0], 0) < 0)
    return std::string("seccomp: ") + strerror(errno);
  return "";
}

// Each of the `n` system calls `nrs` (at most eight) fails with `err` in the
// calling thread, and in the processes it starts, from now on. Makes plain
// system calls only (no allocation), so a fork handler may call it. Returns
// 0, or -1 with errno set.
inline long RefuseSyscallArray(const long *nrs, size_t n, int err) {
  constexpr size_t kMax = 8;
  if (n == 0 || n > kMax) {
    errno = EINVAL;
    return -1;
  }
  struct sock_filter code[kMax + 6] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  size_t at = 4;
  for (size_t i = 0; i < n; ++i) {
    // A match jumps over the remaining tests and the ALLOW to the refusal.
    code[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nrs[i]),
                          static_cast<unsigned char>(n - i), 0);
  }
  code[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  code[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & 0xFFFF));
  return InstallFilter(code, static_cast<unsigned short>(at), 0);
}

// RefuseSyscallArray for a list of calls. Returns "" or what went wrong.
inline std::string RefuseSyscalls(const std::vector<long> &nrs, int err) {
  if (RefuseSyscallArray(nrs.data(), nrs.size(), err) < 0)
    return std::string("seccomp: ") + strerror(errno);
  return "";
}

// The calls that start a process.
inline constexpr long kForkCalls[] = {SYS_clone, SYS_clone3, SYS_fork, SYS_vfork};

// fork(2) and every clone fail with EAGAIN in the calling thread from now on,
// as they do for a user at the process limit. Returns "" or what went wrong.
inline std::string RefuseForks() {
  return RefuseSyscalls({std::begin(kForkCalls), std::end(kForkCalls)}, EAGAIN);
}

// From now on every child that the calling process forks through fork(3)
// starts with its own forks refused (RefuseForks): the caller's forks still
// succeed, its children's fail, as with room for one more process only.
// A child that cannot refuse them ends at once with status 97. For a forked
// test child: the fork handler stays for the life of the process.
inline std::string RefuseForksOfChildren() {
  const int r = pthread_atfork(nullptr, nullptr, [] {
    if (RefuseSyscallArray(kForkCalls, std::size(kForkCalls), EAGAIN) < 0) _exit(97);
  });
  if (r != 0) return std::string("pthread_atfork: ") + strerror(r);
  return "";
}

// getdents(2) fails with EIO in the calling thread from now on: a directory
// opens, but reading its entries fails as on a damaged file system. Returns
// "" or what went wrong.
inline std::string RefuseDirectoryReads() {
  return RefuseSyscalls({SYS_getdents64, SYS_getdents}, EIO);
}

// read(2) of the file `path` (the same file through any descriptor) by the
// calling thread, or by the programs it starts, succeeds `okReads` times and
// then fails with EIO.
//
// The kernel's notifications are answered by a helper process forked once
// the filter is in place. It makes plain system calls only: no allocation,
// no lock, no read(2) (the filter holds for it too). A process that forked
// from a multi-threaded one (a sandbox body has its syslog thread) may have
// inherited allocator or stdio locks in the held state; a helper thread of
// it that allocated could wait on such a lock for ever while the thread it
// serves waits in read(2) for its answer.
//
// Once the object is destroyed, every read(2) of the thread fails (ENOSYS:
// nobody listens any more), so it belongs at the end of a forked child.
class ReadFault {
 public:
  ReadFault(std::string path, int okReads) : path_(std::move(path)), ok_reads_(okReads) {}
  ReadFault(const ReadFault &) = delete;
  ReadFault &operator=(const ReadFault &) = delete;
  ~ReadFault() {
    if (helper_ > 0) {
      ::kill(helper_, SIGKILL);
      while (::waitpid(helper_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (counters_ != nullptr) ::munmap(counters_, sizeof(Counters));
  }

  // Returns "" or what went wrong.
  std::string Install() {
    if (counters_ != nullptr) return "installed twice";
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) return "stat " + path_ + ": " + strerror(errno);
    void *shared = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return std::string("mmap: ") + strerror(errno);
    counters_ = new (shared) Counters;

    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_read, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    long listener =
        InstallFilter(code, sizeof code / sizeof code[0], SECCOMP_FILTER_FLAG_NEW_LISTENER);
    if (listener < 0) return std::string("seccomp: ") + strerror(errno);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
      Serve(static_cast<int>(listener), parent, st.st_dev, st.st_ino, ok_reads_, counters_);
    const int saved = errno;
    ::close(static_cast<int>(listener));  // the helper holds it
    if (pid < 0) return std::string("fork: ") + strerror(saved);
    helper_ = pid;
    return "";
  }

  // Reads of the file seen, and those made to fail.
  int reads() const { return counters_ ? counters_->reads.load() : 0; }
  int failed() const { return counters_ ? counters_->failed.load() : 0; }

 private:
  struct Counters {
    std::atomic<int> reads{0};
    std::atomic<int> failed{0};
  };

  // "/proc/<pid>/fd/<fd>" without the formatting functions.
  static void FdLink(char (&out)[64], unsigned pid, unsigned long long fd) {
    char digits[2][24];
    int len[2] = {0, 0};
    unsigned long long v[2] = {pid, fd};
    for (int k = 0; k < 2; ++k) {
      do {
        digits[k][len[k]++] = static_cast<char>('0' + v[k] % 10);
        v[k] /= 10;
      } while (v[k] != 0);
    }
    size_t n = 0;
    for (const char *s = "/proc/"; *s; ++s) out[n++] = *s;
    while (len[0] > 0) out[n++] = digits[0][--len[0]];
    for (const char *s = "/fd/"; *s; ++s) out[n++] = *s;
    while (len[1] > 0) out[n++] = digits[1][--len[1]];
    out[n] = '\0';
  }

  // The helper process: answers every notification until it is killed.
  [[noreturn]] static void Serve(int listener, pid_t parent, dev_t dev, ino_t ino, int okReads,
                                 Counters *counters) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    for (;;) {
      struct seccomp_notif req;
      memset(&req, 0, sizeof req);
      if (::syscall(SYS_ioctl, listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
        if (errno == EINTR || errno == ENOENT) continue;
        ::_exit(0);
      }
      struct seccomp_notif_resp resp;
      memset(&resp, 0, sizeof resp);
      resp.id = req.id;
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      char link[64];
      FdLink(link, req.pid, static_cast<unsigned long long>(req.data.args[0]));
      struct stat st;
      if (::syscall(SYS_newfstatat, AT_FDCWD, link, &st, 0) == 0 && st.st_dev == dev &&
          st.st_ino == ino && counters->reads.fetch_add(1) >= okReads) {
        resp.flags = 0;
        resp.error = -EIO;
        counters->failed.fetch_add(1);
      }
      ::syscall(SYS_ioctl, listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
  }

  std::string path_;
  int ok_reads_;
  Counters *counters_ = nullptr;
  pid_t helper_ = -1;
};

}  // namespace fault
