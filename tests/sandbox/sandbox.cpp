// sandbox::Run: the process tree of a sandboxed case.
//
//   test process            waits, reads reports, re-raises failures, checks
//    └ middle               unshare(mount, IPC, PID); mounts made private
//       └ init (pid 1)      builds the appliance, reaps, cleans up
//          └ body           syslog capture, then the test's body
//
// Every process below the test reports through one pipe with small framed
// messages: a tag byte, a 4-byte length and the payload.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/internal/unique.h"
#include "tests/sandbox/internal.h"

namespace sandbox {
namespace {

using internal::Errno;
using quelb::UniqueFd;

enum Tag : char {
  kInitPid = 'P',  // middle: host pid of init
  kLoop = 'L',     // init: a loop device number taken
  kError = 'E',    // any: the sandbox could not be built or run
  kFailure = 'F',  // body: a GoogleTest failure
  kBodyEnd = 'B',  // init: the body's wait status
  kDone = 'D',     // body: the body returned and everything was reported
};

int g_report_fd = -1;

void Send(Tag tag, const std::string &payload) {
  std::string msg(1, tag);
  uint32_t len = static_cast<uint32_t>(payload.size());
  msg.append(reinterpret_cast<const char *>(&len), sizeof len);
  msg += payload;
  internal::WriteAll(g_report_fd, msg);
}

void SendLoop(int number) { Send(kLoop, std::to_string(number)); }

// Forwards the body's GoogleTest results to the test process.
class Forwarder : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult &r) override {
    if (r.type() == ::testing::TestPartResult::kSuccess) return;
    std::string message = r.message();
    char type = static_cast<char>('0' + static_cast<int>(r.type()));
    if (r.type() == ::testing::TestPartResult::kSkip) {
      type = static_cast<char>('0' + static_cast<int>(::testing::TestPartResult::kNonFatalFailure));
      message = "GTEST_SKIP inside a sandbox body; cases never skip: " + message;
    }
    std::string payload(1, type);
    payload += r.file_name() ? r.file_name() : "";
    payload += '\0';
    payload += std::to_string(r.line_number());
    payload += '\0';
    payload += message;
    Send(kFailure, payload);
  }
};

// Capabilities that act on the host's kernel whatever the namespaces:
// loading modules, rebooting or loading a kernel, setting the clock, raw I/O
// ports and memory. Every process of the appliance goes without them, so
// that no program run in a test (the host's own modprobe or reboot
// included) can reach the host's kernel.
constexpr int kHostKernelCaps[] = {CAP_SYS_MODULE, CAP_SYS_BOOT, CAP_SYS_TIME, CAP_SYS_RAWIO};

bool DropHostKernelCaps(std::string *err) {
  for (int cap : kHostKernelCaps) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      *err = Errno("drop capability " + std::to_string(cap) + " from the bounding set");
      return false;
    }
  }
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    *err = Errno("capget");
    return false;
  }
  for (int cap : kHostKernelCaps) {
    const uint32_t bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  if (::syscall(SYS_capset, &header, data) != 0) {
    *err = Errno("capset");
    return false;
  }
  return true;
}

[[noreturn]] void BodyMain(const std::function<void()> &body, internal::Layout *layout) {
  for (internal::Loop &l : layout->loops) {
    ::close(l.fd);
    l.fd = -1;
  }
  internal::SetInBody(true);
  ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new Forwarder);
  // A connection to the host's syslog inherited from the test process must
  // not be reused.
  closelog();
  std::string err;
  if (!internal::StartSyslog(&err)) {
    Send(kError, err);
    _exit(2);
  }
  try {
    body();
  } catch (const std::exception &e) {
    ADD_FAILURE() << "the sandbox body threw: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "the sandbox body threw an exception";
  }
  internal::StopSyslog();
  fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check() != 0) {
    ADD_FAILURE() << "LeakSanitizer found leaks in the sandbox body (report above)";
  }
#endif
  Send(kDone, "");
  _exit(0);
}

[[noreturn]] void InitMain(const Appliance &a, const std::string &tag,
                           const std::function<void()> &body) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  internal::Layout layout;
  std::string err;
  if (!internal::BuildAppliance(a, tag, SendLoop, &layout, &err) || !DropHostKernelCaps(&err)) {
    Send(kError, err);
    internal::ReleaseAppliance(&layout);
    _exit(2);
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    Send(kError, Errno("fork the body"));
    internal::ReleaseAppliance(&layout);
    _exit(2);
  }
  if (pid == 0) BodyMain(body, &layout);
  // As pid 1, reap every orphan until the body ends, then end the rest.
  int body_status = -1;
  for (;;) {
    int st;
    pid_t p = ::waitpid(-1, &st, 0);
    if (p == pid) {
      body_status = st;
      break;
    }
    if (p < 0 && errno != EINTR) break;
  }
  ::kill(-1, SIGKILL);
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  Send(kBodyEnd, std::to_string(body_status));
  internal::ReleaseAppliance(&layout);
  _exit(0);
}

[[noreturn]] void MiddleMain(pid_t parent, const Appliance &a, const std::string &tag,
                             const std::function<void()> &body) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) _exit(1);
  if (::unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID) != 0) {
    Send(kError, Errno("unshare mount, IPC and PID namespaces"));
    _exit(2);
  }
  std::string err;
  if (!MakeMountsPrivate(&err)) {
    Send(kError, err);
    _exit(2);
  }
  pid_t init = ::fork();
  if (init < 0) {
    Send(kError, Errno("fork init"));
    _exit(2);
  }
  if (init == 0) InitMain(a, tag, body);
  Send(kInitPid, std::to_string(init));
  ::close(g_report_fd);
  int st;
  while (::waitpid(init, &st, 0) < 0 && errno == EINTR) {
  }
  _exit(0);
}

std::string RandomTag() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    memcpy(bytes, &now, sizeof bytes);
  }
  char hex[17];
  for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  return hex;
}

int ThreadCount() {
  std::string status;
  if (!internal::ReadAll("/proc/self/status", &status)) return -1;
  size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : atoi(status.c_str() + at + 9);
}

std::string DescribeStatus(int st) {
  if (st == -1) return "no status";
  if (WIFEXITED(st)) return "exited with status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    return "killed by signal " + std::to_string(WTERMSIG(st)) + " (" + strsignal(WTERMSIG(st)) +
           ")";
  }
  return "wait status " + std::to_string(st);
}

// True when loop device `number` is still attached to one of this run's
// images.
bool LoopHeld(int number, const std::string &tag) {
  std::string backing;
  if (!internal::ReadAll("/sys/block/loop" + std::to_string(number) + "/loop/backing_file",
                         &backing)) {
    return false;
  }
  return backing.find("updater-sandbox-" + tag + "-") != std::string::npos;
}

}  // namespace

bool Run(const Appliance &appliance, const std::function<void()> &body, RunInfo *info) {
  RunInfo local;
  RunInfo &ri = info ? *info : local;
  ri = RunInfo();
  if (internal::InBody()) {
    ADD_FAILURE() << "sandbox::Run cannot be nested inside a sandbox body";
    return false;
  }
  if (::geteuid() != 0) {
    ADD_FAILURE() << "sandbox::Run needs root (mount, PID and IPC namespaces, loop devices); "
                     "run the tests as root";
    return false;
  }
  int threads = ThreadCount();
  if (threads != 1) {
    ADD_FAILURE() << "sandbox::Run must be called from a single-threaded process (" << threads
                  << " threads)";
    return false;
  }
  ri.image_tag = RandomTag();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    ADD_FAILURE() << Errno("sandbox::Run: pipe");
    return false;
  }
  UniqueFd reader(p[0]);
  fflush(nullptr);
  pid_t parent = ::getpid();
  pid_t middle = ::fork();
  if (middle < 0) {
    ::close(p[1]);
    ADD_FAILURE() << Errno("sandbox::Run: fork");
    return false;
  }
  if (middle == 0) {
    reader.reset();
    g_report_fd = p[1];
    MiddleMain(parent, appliance, ri.image_tag, body);
  }
  ::close(p[1]);

  // Read reports until every writer is gone; kill the tree at the deadline.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(appliance.timeout_seconds);
  std::string buf;
  pid_t init = -1;
  bool killed = false;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    int wait_ms = -1;
    if (!killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = left <= 0 ? 0 : static_cast<int>(left) + 1;
    }
    struct pollfd pfd = {reader.get(), POLLIN, 0};
    int n = ::poll(&pfd, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      killed = true;
      ri.timed_out = true;
      if (init > 0) ::kill(init, SIGKILL);
      ::kill(middle, SIGKILL);
      continue;
    }
    char chunk[65536];
    ssize_t got = ::read(reader.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buf.append(chunk, static_cast<size_t>(got));
    // Pick up init's pid early so that a timeout can kill the namespace.
    if (init < 0 && buf.size() >= 5 && buf[0] == kInitPid) {
      uint32_t len;
      memcpy(&len, buf.data() + 1, sizeof len);
      if (buf.size() >= 5 + len) init = atoi(buf.substr(5, len).c_str());
    }
  }
  int middle_status = -1;
  while (::waitpid(middle, &middle_status, 0) < 0 && errno == EINTR) {
  }

  bool ok = true;
  int body_status = -1;
  bool built = true;
  for (size_t pos = 0; pos + 5 <= buf.size();) {
    char tag = buf[pos];
    uint32_t len;
    memcpy(&len, buf.data() + pos + 1, sizeof len);
    if (pos + 5 + len > buf.size()) break;
    std::string payload = buf.substr(pos + 5, len);
    pos += 5 + len;
    switch (tag) {
      case kInitPid:
        init = atoi(payload.c_str());
        break;
      case kLoop:
        ri.loops.push_back(atoi(payload.c_str()));
        break;
      case kError:
        ok = built = false;
        ADD_FAILURE() << "the sandbox appliance could not be built or run: " << payload;
        break;
      case kFailure: {
        ok = false;
        auto type = static_cast<::testing::TestPartResult::Type>(payload[0] - '0');
        size_t z1 = payload.find('\0', 1);
        size_t z2 = payload.find('\0', z1 + 1);
        std::string file = payload.substr(1, z1 - 1);
        int line = atoi(payload.c_str() + z1 + 1);
        std::string message = payload.substr(z2 + 1);
        ::testing::internal::AssertHelper(type, file.empty() ? nullptr : file.c_str(),
                                          file.empty() ? -1 : line, message.c_str()) =
            ::testing::Message();
        break;
      }
      case kBodyEnd:
        body_status = atoi(payload.c_str());
        break;
      case kDone:
        ri.body_finished = true;
        break;
    }
  }
  if (ri.timed_out) {
    ok = false;
    ADD_FAILURE() << "the sandboxed case did not end within " << appliance.timeout_seconds
                  << " s and was killed";
  } else if (built && !ri.body_finished) {
    ok = false;
    ADD_FAILURE() << "the sandbox body did not return: "
                  << (body_status != -1 ? "it " + DescribeStatus(body_status)
                                        : "sandbox " + DescribeStatus(middle_status));
  }

  // The namespace is gone with its mounts, so the loop devices clear
  // themselves; give the kernel a moment, then insist.
  auto loop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int number : ri.loops) {
    while (LoopHeld(number, ri.image_tag) && std::chrono::steady_clock::now() < loop_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (LoopHeld(number, ri.image_tag)) {
      ok = false;
      ADD_FAILURE() << "loop device " << number << " is still attached to a sandbox image";
    }
  }
  return ok;
}

}  // namespace sandbox
