#include "support/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "support/credentials.h"
#include "support/internal/argv.h"
#include "support/internal/child.h"
#include "support/internal/init_order.h"
#include "support/internal/sigchld.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"

namespace {

struct PopenRecord {
  FILE *fp;
  pid_t pid;      // the program
  pid_t waiter;   // the process that waits for the program
  int status_fd;  // read end of the waiter's report
  int fd;         // descriptor of fp, read by children without touching the stream
  PopenRecord *next;
};

// The process-wide list of open streams and its spin lock (0 free, 1 held).
PopenRecord *g_list = nullptr;
std::atomic<int> g_lock{0};

enum class Capture { kStdout, kBoth, kStderr };

struct Mode {
  bool read = false;
  bool write = false;
  bool keep_cloexec = false;
  bool as_owner = false;
  Capture capture = Capture::kStdout;
};

bool ParseMode(const char *text, Mode *mode) noexcept {
  for (const char *c = text; *c; ++c) {
    switch (*c) {
      case 'r':
        mode->read = true;
        break;
      case 'w':
        mode->write = true;
        break;
      case 'e':
        mode->keep_cloexec = true;
        break;
      case 'B':
        mode->capture = Capture::kBoth;
        break;
      case 'E':
        mode->capture = Capture::kStderr;
        break;
      case 'p':
        mode->as_owner = true;
        break;
      default:
        return false;
    }
  }
  return mode->read != mode->write;
}

pid_t WaitChild(pid_t pid, int *status) noexcept {
  pid_t r;
  do {
    r = waitpid(pid, status, 0);
  } while (r == -1 && errno == EINTR);
  return r;
}

// One fixed-size message of the waiter's report; false when the report ends
// first (the waiter is gone without saying it).
template <typename T>
bool ReadReport(int fd, T *value) noexcept {
  char *p = reinterpret_cast<char *>(value);
  size_t got = 0;
  while (got < sizeof(T)) {
    const ssize_t n = read(fd, p + got, sizeof(T) - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

template <typename T>
void WriteReport(int fd, const T &value) noexcept {
  const char *p = reinterpret_cast<const char *>(&value);
  size_t done = 0;
  while (done < sizeof(T)) {
    const ssize_t n = write(fd, p + done, sizeof(T) - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

// The waiter has ended or is about to: collect it unless the system or the
// caller already did.
void ReapWaiter(pid_t waiter) noexcept {
  const int saved = errno;
  int status;
  WaitChild(waiter, &status);
  errno = saved;
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(const char *path, const Mode &mode, int child_fd, char *const argv[],
                           const quelb::SigchldSaved &sigchld) noexcept {
  QUELB_LOG_NAME("proc_popen.c");
  unsigned piped;  // bit (1 << fd) for each standard descriptor on the pipe
  if (mode.write)
    piped = 1u << 0;
  else if (mode.capture == Capture::kBoth)
    piped = (1u << 1) | (1u << 2);
  else if (mode.capture == Capture::kStderr)
    piped = 1u << 2;
  else
    piped = 1u << 1;

  for (int target = 0; target <= 2; ++target) {
    if (!(piped & (1u << target))) continue;
    if (child_fd == target) {
      if (fcntl(target, F_SETFD, 0) == -1) QUELB_LOG(LOG_ERR, "fcntl failed, %m");
    } else {
      dup2(child_fd, target);
    }
  }
  quelb::ChildNullStdio(~piped & 0x7u);

  // The list was copied under the lock: no other thread changed it mid-way.
  for (PopenRecord *r = g_list; r; r = r->next) {
    if (r->fd > 2) close(r->fd);
  }
  quelb::SigchldRestore(sigchld);
  if (mode.as_owner && !CredByExecutableCore(path, true)) _exit(127);
  execv(path, argv);
  _exit(127);
}

// The waiter: a child of the caller whose only work is to start the program
// as its own child, wait for it and report its raw wait status. The caller's
// SIGCHLD action (ignored, SA_NOCLDWAIT) would let the system reap the
// program and lose its status; here the action is the waiter's own, so the
// caller's is never changed, not even while the stream is open.
//
// Report on report_fd: the program's pid (or -1 when it could not be
// started), then, once it has ended, its raw wait status.
//
// A child of a possibly multi-threaded caller: async-signal-safe calls only.
[[noreturn]] void RunWaiter(const char *path, const Mode &mode, int child_fd, int report_fd,
                            char *const argv[]) noexcept {
  // The caller's handlers are not run in a process that is not the caller.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
    sa.sa_handler = SIG_DFL;
    sa.sa_flags &= ~SA_SIGINFO;
    sigaction(sig, &sa, nullptr);
  }
  const quelb::SigchldSaved sigchld = quelb::SigchldMakeWaitable();

  // _Fork: no fork handlers; this process has a single thread.
  const pid_t pid = _Fork();
  if (pid == 0) RunChild(path, mode, child_fd, argv, sigchld);
  WriteReport(report_fd, pid < 0 ? pid_t{-1} : pid);
  if (pid < 0) _exit(1);

  // Hold nothing of the caller's while the program runs: no pipe end that
  // would keep the program's input or the caller's reading open, no lock.
  if (report_fd != 3) {
    dup2(report_fd, 3);
    report_fd = 3;
  }
  quelb::ChildCloseFrom(4);
  quelb::ChildNullStdio(0x7);

  int status = 0;
  if (WaitChild(pid, &status) != pid) _exit(1);
  WriteReport(report_fd, status);
  _exit(0);
}

}  // namespace

void PopenListLock() noexcept {
  for (;;) {
    for (int i = 0; i < 65536; ++i) {
      if (g_lock.exchange(1, std::memory_order_acquire) == 0) return;
    }
    sched_yield();
  }
}

void PopenListUnlock() noexcept { g_lock.store(0, std::memory_order_release); }

__attribute__((constructor(QUELB_INIT_PRIORITY_POPEN_LIST))) void PopenListAtforkInit() noexcept {
  pthread_atfork(nullptr, nullptr, PopenListUnlock);
}

FILE *QUELBProcPopenArgv(const char *path, const char *mode_text, char *const argv[]) noexcept {
  QUELB_LOG_NAME("proc_popen.c");
  Mode mode;
  if (!path || !mode_text || !argv || !ParseMode(mode_text, &mode))
    return QUELB_FAIL(QUELB_ERR_BAD_ARG, nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return QUELB_FAIL(QUELB_ERR_SYSTEM, nullptr);
  quelb::UniqueFd read_end(fds[0]), write_end(fds[1]);
  quelb::UniqueFd &ours = mode.read ? read_end : write_end;
  quelb::UniqueFd &theirs = mode.read ? write_end : read_end;
  if (pipe2(fds, O_CLOEXEC) != 0) return QUELB_FAIL(QUELB_ERR_SYSTEM, nullptr);
  quelb::UniqueFd report(fds[0]), report_write(fds[1]);

  quelb::UniqueMalloc<PopenRecord> record(
      static_cast<PopenRecord *>(calloc(1, sizeof(PopenRecord))));
  if (!record.get()) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, nullptr);

  PopenListLock();
  const pid_t waiter = fork();
  if (waiter == 0) RunWaiter(path, mode, theirs.get(), report_write.get(), argv);
  PopenListUnlock();

  theirs.reset();
  report_write.reset();
  if (waiter < 0) return QUELB_FAIL(QUELB_ERR_FORK, nullptr);
  pid_t pid = -1;
  if (!ReadReport(report.get(), &pid) || pid <= 0) {
    const int saved = errno;
    ReapWaiter(waiter);
    errno = saved;
    return QUELB_FAIL(QUELB_ERR_FORK, nullptr);
  }

  if (!mode.keep_cloexec) {
    int flags = fcntl(ours.get(), F_GETFD);
    if (flags == -1 || fcntl(ours.get(), F_SETFD, flags & ~FD_CLOEXEC) == -1)
      QUELB_LOG(LOG_ERR, "fcntl failed, %m");
  }
  FILE *fp = fdopen(ours.get(), mode.read ? "r" : "w");
  if (!fp) {
    // No stream, no caller to close it: end the program and collect it now.
    ours.reset();
    kill(pid, SIGKILL);
    int status;
    ReadReport(report.get(), &status);
    ReapWaiter(waiter);
    return QUELB_FAIL(QUELB_ERR_OPEN, nullptr);
  }
  ours.release();

  PopenRecord *r = record.release();
  r->fp = fp;
  r->fd = fileno(fp);
  r->pid = pid;
  r->waiter = waiter;
  r->status_fd = report.release();
  PopenListLock();
  r->next = g_list;
  g_list = r;
  PopenListUnlock();
  return fp;
}

FILE *QUELBProcPopen(const char *path, const char *mode, const char *arg, ...) noexcept {
  QUELB_LOG_NAME("proc_popen.c");
  if (!path || !mode) return QUELB_FAIL(QUELB_ERR_BAD_ARG, nullptr);
  va_list ap;
  va_start(ap, arg);
  quelb::UniqueMalloc<char *> argv = quelb::ArgvFromVarargs(path, arg, ap);
  va_end(ap);
  if (!argv.get()) return nullptr;
  return QUELBProcPopenArgv(path, mode, argv.get());
}

int QUELBProcPclose(FILE *fp) noexcept {
  QUELB_LOG_NAME("proc_popen.c");
  if (!fp) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);

  pid_t waiter = -1;
  int status_fd = -1;
  PopenListLock();
  for (PopenRecord **link = &g_list; *link; link = &(*link)->next) {
    PopenRecord *r = *link;
    if (r->fp != fp) continue;
    fclose(fp);
    *link = r->next;
    waiter = r->waiter;
    status_fd = r->status_fd;
    free(r);
    break;
  }
  PopenListUnlock();
  if (waiter == -1) return QUELB_FAIL(QUELB_ERR_NOT_PIPE, -1);

  // The report arrives once the program has ended.
  quelb::UniqueFd report(status_fd);
  int status = 0;
  const bool reported = ReadReport(report.get(), &status);
  report.reset();
  ReapWaiter(waiter);
  // A waiter that ended without reporting leaves the status unknown.
  if (!reported) return QUELB_FAIL(QUELB_ERR_NOT_PIPE, -1);
  return status;
}
