// Syslog capture: a datagram socket bound at "/dev/log" in the body process,
// drained by a thread so that senders never block (the kernel queues only a
// few datagrams per socket).
//
// Sync works with sentinels: a datagram that starts with a NUL byte (syslog
// messages start with '<') is sent after everything the caller wants to see;
// datagrams are queued in sending order, so once the drain thread has seen
// the sentinel, every earlier message is stored.
//
// A fork() in the body process (the test's own, or one of the library's)
// waits until the drain thread has finished storing the datagram at hand: a
// child never inherits that thread halfway through an allocation, with an
// allocator lock that nobody in the child would ever release (the
// sanitizer's allocator has no fork handler of its own).
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "support/internal/unique.h"
#include "tests/sandbox/internal.h"

namespace sandbox {
namespace {

using quelb::UniqueFd;

constexpr char kLogPath[] = "/dev/log";
constexpr char kSync[] = "sync";
constexpr char kStop[] = "stop";

struct Capture {
  int fd = -1;
  pid_t owner = 0;
  std::thread thread;
  std::mutex busy;  // held by the drain thread while it handles a datagram
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SyslogRecord> records;
  unsigned long long synced = 0;
  unsigned long long next = 0;
};

Capture *g_capture = nullptr;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "<PRI>Mmm dd hh:mm:ss ident[pid]: text" as glibc's syslog() sends it.
SyslogRecord Parse(std::string raw) {
  SyslogRecord r;
  size_t pos = 0;
  if (raw.size() > 2 && raw[0] == '<') {
    size_t end = raw.find('>');
    if (end != std::string::npos && end > 1 && end < 5) {
      int pri = 0;
      bool ok = true;
      for (size_t i = 1; i < end; ++i) {
        if (!IsDigit(raw[i])) ok = false;
        pri = pri * 10 + (raw[i] - '0');
      }
      if (ok) {
        r.priority = pri;
        pos = end + 1;
      }
    }
  }
  // Time stamp "Mmm dd hh:mm:ss ".
  if (raw.size() >= pos + 16 && raw[pos + 3] == ' ' && raw[pos + 6] == ' ' && raw[pos + 9] == ':' &&
      raw[pos + 12] == ':' && raw[pos + 15] == ' ') {
    pos += 16;
  }
  size_t colon = raw.find(": ", pos);
  if (colon != std::string::npos && raw.find(' ', pos) >= colon) {
    std::string header = raw.substr(pos, colon - pos);
    size_t bracket = header.find('[');
    r.ident = header.substr(0, bracket);
    pos = colon + 2;
  }
  r.text = raw.substr(pos);
  r.raw = std::move(raw);
  return r;
}

void Drain(Capture *c) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::recv(c->fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard<std::mutex> handling(c->busy);
    std::string data(buf.data(), static_cast<size_t>(n));
    if (!data.empty() && data[0] == '\0') {
      std::string what = data.substr(1, 4);
      if (what == kStop) return;
      if (what == kSync) {
        std::lock_guard<std::mutex> lock(c->mu);
        c->synced = std::max(c->synced, std::stoull(data.substr(5)));
        c->cv.notify_all();
      }
      continue;
    }
    std::lock_guard<std::mutex> lock(c->mu);
    c->records.push_back(Parse(std::move(data)));
    c->cv.notify_all();
  }
}

bool SendSentinel(const std::string &payload) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kLogPath);
  std::string data = std::string(1, '\0') + payload;
  return ::sendto(fd.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                  sizeof addr) == static_cast<ssize_t>(data.size());
}

// fork() handlers: the forking thread holds `busy` across the fork.
thread_local Capture *t_forking = nullptr;

void BeforeFork() {
  Capture *c = g_capture;
  if (!c || c->owner != ::getpid()) return;
  c->busy.lock();
  t_forking = c;
}

void AfterFork() {
  if (Capture *c = std::exchange(t_forking, nullptr)) c->busy.unlock();
}

Capture *Current() {
  if (!g_capture || g_capture->owner != ::getpid()) {
    ADD_FAILURE() << "syslog capture is only available in the body process of sandbox::Run";
    return nullptr;
  }
  return g_capture;
}

}  // namespace

namespace internal {

bool StartSyslog(std::string *err) {
  static const int registered = ::pthread_atfork(BeforeFork, AfterFork, AfterFork);
  if (registered != 0) {
    errno = registered;
    *err = Errno("register the syslog capture's fork handlers");
    return false;
  }
  auto *c = new Capture;
  c->owner = ::getpid();
  ::unlink(kLogPath);
  c->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kLogPath);
  if (c->fd < 0 || ::bind(c->fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::chmod(kLogPath, 0666) != 0) {
    *err = Errno("bind /dev/log");
    if (c->fd >= 0) ::close(c->fd);
    delete c;
    return false;
  }
  c->thread = std::thread(Drain, c);
  g_capture = c;
  // Return only once the reader thread is up and idle in recv(): a body
  // that forks right away must not copy a thread caught in its start-up
  // (holding allocator locks that the child would never see released).
  SyslogSync();
  return true;
}

void StopSyslog() {
  Capture *c = g_capture;
  if (!c || c->owner != ::getpid()) return;
  if (SendSentinel(kStop)) {
    c->thread.join();
  } else {
    ::shutdown(c->fd, SHUT_RDWR);
    c->thread.join();
  }
  ::close(c->fd);
  ::unlink(kLogPath);
  g_capture = nullptr;
  delete c;
}

}  // namespace internal

void SyslogSync() {
  Capture *c = Current();
  if (!c) return;
  unsigned long long seq;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    seq = ++c->next;
  }
  if (!SendSentinel(kSync + std::to_string(seq))) {
    ADD_FAILURE() << internal::Errno("cannot reach /dev/log");
    return;
  }
  std::unique_lock<std::mutex> lock(c->mu);
  if (!c->cv.wait_for(lock, std::chrono::seconds(10), [&] { return c->synced >= seq; })) {
    ADD_FAILURE() << "syslog capture did not catch up within 10 s";
  }
}

void SyslogSettle() {
  if (g_capture && g_capture->owner == ::getpid()) SyslogSync();
}

std::vector<SyslogRecord> Syslog() { return SyslogSince(0); }

size_t SyslogMark() {
  SyslogSync();
  Capture *c = g_capture;
  if (!c || c->owner != ::getpid()) return 0;
  std::lock_guard<std::mutex> lock(c->mu);
  return c->records.size();
}

std::vector<SyslogRecord> SyslogSince(size_t mark) {
  SyslogSync();
  Capture *c = g_capture;
  if (!c || c->owner != ::getpid()) return {};
  std::lock_guard<std::mutex> lock(c->mu);
  if (mark >= c->records.size()) return {};
  return std::vector<SyslogRecord>(c->records.begin() + static_cast<long>(mark), c->records.end());
}

int CountSyslog(const std::vector<SyslogRecord> &records, int priority, const std::string &part) {
  if ((priority & ~LOG_PRIMASK) == 0) priority |= LOG_USER;
  int n = 0;
  for (const SyslogRecord &r : records)
    if (r.priority == priority && r.text.find(part) != std::string::npos) ++n;
  return n;
}

bool HasSyslog(const std::vector<SyslogRecord> &records, int priority, const std::string &part) {
  return CountSyslog(records, priority, part) > 0;
}

}  // namespace sandbox
