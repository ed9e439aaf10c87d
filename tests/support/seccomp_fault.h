// System-call faults for tests that must see a kernel call fail where the
// kernel never fails it on its own: a read error in the middle of a file, a
// semctl(SETVAL) that is refused. Both install a seccomp filter on the
// calling thread for the rest of its life, so they belong in a forked child.
#pragma once

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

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

// read(2) on the file `path` (compared with the link in /proc/PID/fd) by
// the calling thread, or by the programs it starts, succeeds `okReads` times
// and then fails with EIO. A helper thread answers the kernel's
// notifications; `failed` counts the reads it made fail.
class ReadFault {
 public:
  ReadFault(std::string path, int okReads) : path_(std::move(path)), ok_reads_(okReads) {}
  ~ReadFault() {
    // The notifying filter lives as long as the process; the helper thread
    // is left to it and ends with the process.
    if (helper_.joinable()) helper_.detach();
  }

  // Returns "" or what went wrong.
  std::string Install() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    // Started before the filter, so the helper's own calls are not caught.
    helper_ = std::thread([this, in = fds[0]] {
      int listener = -1;
      if (::read(in, &listener, sizeof listener) != sizeof listener) return;
      ::close(in);
      Serve(listener);
    });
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
    if (listener < 0) {
      std::string err = std::string("seccomp: ") + strerror(errno);
      ::close(fds[1]);
      helper_.join();
      return err;
    }
    int l = static_cast<int>(listener);
    // write(2) is not filtered.
    bool sent = ::write(fds[1], &l, sizeof l) == sizeof l;
    ::close(fds[1]);
    return sent ? "" : "cannot hand the listener over";
  }

  int failed() const { return failed_.load(); }

 private:
  void Serve(int listener) {
    for (;;) {
      struct seccomp_notif req;
      memset(&req, 0, sizeof req);
      if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
        if (errno == EINTR || errno == ENOENT) continue;
        return;
      }
      struct seccomp_notif_resp resp;
      memset(&resp, 0, sizeof resp);
      resp.id = req.id;
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      char link[64];
      char target[4096];
      snprintf(link, sizeof link, "/proc/%u/fd/%llu", req.pid,
               static_cast<unsigned long long>(req.data.args[0]));
      ssize_t n = readlink(link, target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path_ && reads_++ >= ok_reads_) {
        resp.flags = 0;
        resp.error = -EIO;
        ++failed_;
      }
      ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
  }

  std::string path_;
  int ok_reads_;
  int reads_ = 0;
  std::atomic<int> failed_{0};
  std::thread helper_;
};

}  // namespace fault
