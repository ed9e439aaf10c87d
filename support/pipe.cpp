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
  pid_t pid;
  int fd;  // descriptor of fp, read by children without touching the stream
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

// Waits for pid, again after an interruption.
pid_t WaitChild(pid_t pid, int *status) noexcept {
  pid_t r;
  do {
    r = waitpid(pid, status, 0);
  } while (r == -1 && errno == EINTR);
  return r;
}

// SIGCHLD made waitable from before the program can end on our account (the
// close of its pipe, a kill) until it has been waited for; the caller's
// action is back afterwards. A program that ended earlier while the caller
// had SIGCHLD ignored was reaped by the system: its status is lost and the
// wait fails with ECHILD.
class WaitableSigchld {
 public:
  WaitableSigchld() noexcept : saved_(quelb::SigchldMakeWaitable()) {}
  ~WaitableSigchld() {
    const int e = errno;
    quelb::SigchldRestore(saved_);
    errno = e;
  }
  WaitableSigchld(const WaitableSigchld &) = delete;
  WaitableSigchld &operator=(const WaitableSigchld &) = delete;

 private:
  quelb::SigchldSaved saved_;
};

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(const char *path, const Mode &mode, int child_fd,
                           char *const argv[]) noexcept {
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
  if (mode.as_owner && !CredByExecutableCore(path, true)) _exit(127);
  execv(path, argv);
  _exit(127);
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

  quelb::UniqueMalloc<PopenRecord> record(
      static_cast<PopenRecord *>(calloc(1, sizeof(PopenRecord))));
  if (!record.get()) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, nullptr);

  PopenListLock();
  pid_t pid = fork();
  record.get()->pid = pid;
  PopenListUnlock();
  if (pid == 0) RunChild(path, mode, theirs.get(), argv);

  theirs.reset();
  if (pid < 0) return QUELB_FAIL(QUELB_ERR_FORK, nullptr);
  if (!mode.keep_cloexec) {
    int flags = fcntl(ours.get(), F_GETFD);
    if (flags == -1 || fcntl(ours.get(), F_SETFD, flags & ~FD_CLOEXEC) == -1)
      QUELB_LOG(LOG_ERR, "fcntl failed, %m");
  }
  FILE *fp = fdopen(ours.get(), mode.read ? "r" : "w");
  if (!fp) {
    // No stream, no caller to close it: end the program and reap it now.
    WaitableSigchld waitable;
    ours.reset();
    kill(pid, SIGKILL);
    int status;
    WaitChild(pid, &status);
    return QUELB_FAIL(QUELB_ERR_OPEN, nullptr);
  }
  ours.release();

  PopenRecord *r = record.release();
  r->fp = fp;
  r->fd = fileno(fp);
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

  // Closing the pipe may end the program at once.
  WaitableSigchld waitable;
  pid_t pid = -1;
  PopenListLock();
  for (PopenRecord **link = &g_list; *link; link = &(*link)->next) {
    PopenRecord *r = *link;
    if (r->fp != fp) continue;
    fclose(fp);
    *link = r->next;
    pid = r->pid;
    free(r);
    break;
  }
  PopenListUnlock();
  if (pid == -1) return QUELB_FAIL(QUELB_ERR_NOT_PIPE, -1);

  int status = 0;
  // ECHILD too is a failure: the status was taken by someone else, or by the
  // system while the caller had SIGCHLD ignored. It is never reported as 0.
  if (WaitChild(pid, &status) == -1) return QUELB_FAIL(QUELB_ERR_NOT_PIPE, -1);
  return status;
}
