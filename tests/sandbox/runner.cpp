// Runs the updater (or any program) inside the sandbox and collects what it
// leaves: exit status, output, every progress record, status files, update
// log and syslog records.
//
// Progress records are written over the start of "/tmp/update.progress", so
// the file alone only shows the last one. The runner therefore traces the
// program and all its descendants with ptrace and copies the buffer of every
// write(2)-family call whose descriptor names that file.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/audit.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/internal/unique.h"
#include "tests/sandbox/internal.h"

namespace sandbox {
namespace {

using quelb::UniqueFd;

// IsProgressFd compares a descriptor's target against this exact path.
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kMessage[] = "/tmp/update.message";
constexpr char kUpdateLog[] = "/var/log/varkupdate.log";
// Caps each copy of tracee memory at 1 MiB, whatever length a write asks for.
constexpr size_t kMaxCopy = 1 << 20;

std::string Env(const char *name) {
  const char *v = ::getenv(name);
  // An unset variable reads as an empty string.
  return v ? v : "";
}

// The program gets a fresh environment rather than the test's: PATH, sanitizer options taken from
// the test, then o.env in order. Under tracing detect_leaks=0 is appended, e.g. "abort_on_error=1"
// becomes "abort_on_error=1:detect_leaks=0" and an unset value becomes "detect_leaks=0", since the
// leak check cannot run in a process that is already traced.
std::vector<std::string> Environment(const RunOptions &o) {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  std::string asan = Env("ASAN_OPTIONS");
  if (o.trace) asan += std::string(asan.empty() ? "" : ":") + "detect_leaks=0";
  if (!asan.empty()) env.push_back("ASAN_OPTIONS=" + asan);
  for (const char *name : {"UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (::getenv(name)) env.push_back(std::string(name) + "=" + Env(name));
  }
  env.insert(env.end(), o.env.begin(), o.env.end());
  return env;
}

// The pointers point into v's strings and stay valid only while v is alive and unchanged; the
// trailing null is what execve expects.
std::vector<char *> CStrings(const std::vector<std::string> &v) {
  std::vector<char *> out;
  for (const std::string &s : v) out.push_back(const_cast<char *>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Appends what process_vm_readv copied, which may be shorter than asked when part of the range is
// unmapped; on failure nothing is appended and false is returned.
bool ReadMemory(pid_t pid, unsigned long long addr, size_t len, std::string *out) {
  len = std::min(len, kMaxCopy);
  std::string buf(len, '\0');
  struct iovec local = {buf.data(), len};
  struct iovec remote = {reinterpret_cast<void *>(addr), len};
  ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (n < 0) return false;
  buf.resize(static_cast<size_t>(n));
  out->append(buf);
  return true;
}

bool IsProgressFd(pid_t pid, unsigned long long fd) {
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  // readlink does not null-terminate, so the length is checked before the bytes.
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n == static_cast<ssize_t>(strlen(kProgress)) && memcmp(target, kProgress, n) == 0;
}

// Reads the "pos:" line of fdinfo, -1 when it is missing or unreadable. Called at syscall entry,
// it gives the position before the write.
long long FilePosition(pid_t pid, unsigned long long fd) {
  std::string info;
  if (!internal::ReadAll("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd), &info)) {
    return -1;
  }
  size_t at = info.find("pos:");
  return at == std::string::npos ? -1 : atoll(info.c_str() + at + 4);
}

// Follows one traced process tree. Everything here runs in the thread that
// forked the program: ptrace requests must come from the tracer thread.
class Tracer {
 public:
  // The main process counts as alive from the start; others join through Track.
  explicit Tracer(pid_t pid) : main_(pid) { alive_.insert(pid); }

  // Completed writes to the progress file, in the order their syscall exits were seen.
  std::vector<ProgressWrite> writes;
  // Raw wait status of the main process, -1 until it ends.
  int main_status = -1;

  // Kills every known process of the tree, and from now on every new one
  // (called by the watchdog).
  void KillAll() {
    std::lock_guard<std::mutex> lock(mu_);
    killing_ = true;
    for (pid_t p : alive_) ::kill(p, SIGKILL);
  }

  void Loop() {
    // The main process's first stop was already consumed by Execute, so it must not be treated as
    // the stop of a new attach.
    started_.insert(main_);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Loop ends once every tracked process has ended, or when waitpid reports no children
        // left.
        if (alive_.empty()) return;
      }
      int st;
      // __WALL also reports cloned threads, which would otherwise be missed.
      pid_t t = ::waitpid(-1, &st, __WALL);
      if (t < 0) {
        if (errno == EINTR) continue;
        return;  // ECHILD: nothing left
      }
      if (WIFEXITED(st) || WIFSIGNALED(st)) {
        if (t == main_) main_status = st;
        std::lock_guard<std::mutex> lock(mu_);
        alive_.erase(t);
        // A write whose exit stop never came is dropped, not recorded.
        pending_.erase(t);
        continue;
      }
      if (!WIFSTOPPED(st)) continue;
      int sig = WSTOPSIG(st);
      // For ptrace event stops the event number sits in bits 16 and up of the status.
      unsigned event = static_cast<unsigned>(st) >> 16;
      if (!started_.count(t)) {
        // A new process or thread: its first stop is the SIGSTOP of the
        // automatic attach, which must not be delivered.
        started_.insert(t);
        // Tracking at the first stop covers a child whose stop arrives before its parent's fork
        // event.
        Track(t);
        if (sig == SIGSTOP) {
          Resume(t, 0);
          continue;
        }
      }
      // PTRACE_O_TRACESYSGOOD sets bit 0x80 on syscall stops, telling them apart from a real
      // SIGTRAP.
      if (sig == (SIGTRAP | 0x80)) {
        OnSyscall(t);
        Resume(t, 0);
      } else if (sig == SIGTRAP && event != 0) {
        if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
            event == PTRACE_EVENT_CLONE) {
          unsigned long child = 0;
          if (::ptrace(PTRACE_GETEVENTMSG, t, nullptr, &child) == 0) {
            // The child is tracked at once, so KillAll reaches it even before its first stop is
            // seen.
            Track(static_cast<pid_t>(child));
          }
        }
        Resume(t, 0);
      } else {
        siginfo_t si;
        // GETSIGINFO fails on a group-stop, which is resumed without a signal; otherwise the
        // stopping signal is passed on.
        if (::ptrace(PTRACE_GETSIGINFO, t, nullptr, &si) != 0) {
          Resume(t, 0);  // group-stop
        } else {
          Resume(t, sig);  // deliver the signal
        }
      }
    }
  }

 private:
  void Track(pid_t t) {
    std::lock_guard<std::mutex> lock(mu_);
    alive_.insert(t);
    // Once KillAll has run, each newly seen process is killed as soon as it is tracked.
    if (killing_) ::kill(t, SIGKILL);
  }

  void Resume(pid_t t, int sig) {
    ::ptrace(PTRACE_SYSCALL, t, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
  }

  // At entry a candidate write is copied into pending_ under its thread id; at the matching exit
  // it is kept or dropped by the result.
  void OnSyscall(pid_t t) {
    struct __ptrace_syscall_info info = {};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, t, reinterpret_cast<void *>(sizeof info), &info) <= 0) {
      return;
    }
    if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      auto it = pending_.find(t);
      if (it == pending_.end()) return;
      // Only successful writes are kept, cut to the bytes written: 20 bytes copied with rval 12
      // keeps the first 12.
      if (!info.exit.is_error && info.exit.rval > 0) {
        ProgressWrite w = std::move(it->second);
        if (w.data.size() > static_cast<size_t>(info.exit.rval)) {
          w.data.resize(static_cast<size_t>(info.exit.rval));
        }
        writes.push_back(std::move(w));
      }
      pending_.erase(it);
      return;
    }
    // Only the x86-64 ABI is decoded; other syscall numbering is ignored.
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY || info.arch != AUDIT_ARCH_X86_64) return;
    const auto &a = info.entry.args;
    unsigned long long nr = info.entry.nr;
    bool vector = nr == SYS_writev || nr == SYS_pwritev || nr == SYS_pwritev2;
    if (nr != SYS_write && nr != SYS_pwrite64 && !vector) return;
    if (!IsProgressFd(t, a[0])) return;
    ProgressWrite w;
    w.pid = t;
    // pwrite64 and pwritev carry their offset in the fourth argument; pwritev2 with -1 writes at
    // the current position like write, which FilePosition reads.
    if (nr == SYS_pwrite64 || nr == SYS_pwritev ||
        (nr == SYS_pwritev2 && static_cast<long long>(a[3]) != -1)) {
      w.offset = static_cast<long long>(a[3]);
    } else {
      w.offset = FilePosition(t, a[0]);
    }
    if (!vector) {
      ReadMemory(t, a[1], static_cast<size_t>(a[2]), &w.data);
    } else {
      // At most 1024 iovecs are read; the buffers are concatenated in order.
      size_t count = std::min<unsigned long long>(a[2], 1024);
      std::vector<struct iovec> iov(count);
      std::string raw;
      // If the iovec array cannot be copied whole, the record keeps empty data.
      if (count && ReadMemory(t, a[1], count * sizeof(struct iovec), &raw) &&
          raw.size() == count * sizeof(struct iovec)) {
        memcpy(iov.data(), raw.data(), raw.size());
        for (const struct iovec &v : iov) {
          ReadMemory(t, reinterpret_cast<unsigned long long>(v.iov_base), v.iov_len, &w.data);
        }
      }
    }
    // A newer entry of the same thread replaces one whose exit never came.
    pending_[t] = std::move(w);
  }

  pid_t main_;
  std::mutex mu_;
  // alive_ and killing_ are shared with the watchdog thread; started_ and pending_ are touched
  // only by the tracer thread.
  std::set<pid_t> alive_;  // guarded by mu_
  bool killing_ = false;   // guarded by mu_
  std::set<pid_t> started_;
  std::map<pid_t, ProgressWrite> pending_;
};

// Kills the run at its deadline unless finished first.
class Watchdog {
 public:
  // The thread sleeps until the deadline or Finish; the done_ predicate also covers a Finish
  // before the wait starts. kill runs with mu_ held, so Finish waits for it to return.
  template <typename F>
  Watchdog(int timeout_ms, F kill)
      : thread_([this, timeout_ms, kill] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done_; })) {
            fired_ = true;
            kill();
          }
        }) {}
  // The thread is always joined; after Finish it is no longer joinable, so a second call only sets
  // done_.
  ~Watchdog() { Finish(); }
  // Stops the watchdog; true when it had fired.
  bool Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Read after the join, so fired_ is final.
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

std::optional<std::string> ReadIfPresent(const char *path) { return ReadFile(path); }

}  // namespace

// Forks and runs argv[0] with a fresh environment, stdin on /dev/null and stdout/stderr in memory
// files, optionally under the Tracer, then gathers status, output and the sandbox's files.
RunResult Execute(const std::vector<std::string> &argv, const RunOptions &options) {
  RunResult r;
  r.argv = argv;
  if (!internal::InBody()) {
    ADD_FAILURE() << "sandbox::Execute/RunUpdater must be called inside sandbox::Run";
    return r;
  }
  if (argv.empty()) {
    ADD_FAILURE() << "sandbox::Execute: empty argv";
    return r;
  }
  std::vector<std::string> env = Environment(options);
  std::vector<char *> c_argv = CStrings(argv), c_env = CStrings(env);
  const char *file = argv[0].c_str();
  // Only what the program sees as argv[0] changes; the file executed stays argv[0].
  if (!options.argv0.empty()) c_argv[0] = const_cast<char *>(options.argv0.c_str());
  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Memory files need no reader during the run; they are read back once it ends.
  UniqueFd out(::memfd_create("stdout", MFD_CLOEXEC));
  UniqueFd err(::memfd_create("stderr", MFD_CLOEXEC));
  if (!devnull || !out || !err) {
    ADD_FAILURE() << internal::Errno("sandbox::Execute: cannot prepare standard streams");
    return r;
  }
  const char *cwd = options.cwd.c_str();
  const bool trace = options.trace;
  // Syslog records from before this mark are left out of the result.
  size_t mark = SyslogMark();
  // An ignored SIGCHLD or SA_NOCLDWAIT (the library sets it) would make the
  // kernel reap the program before its status is read.
  struct sigaction default_chld = {}, saved_chld;
  default_chld.sa_handler = SIG_DFL;
  sigemptyset(&default_chld.sa_mask);
  ::sigaction(SIGCHLD, &default_chld, &saved_chld);
  // Restores the caller's SIGCHLD action on every return from here on.
  struct RestoreChld {
    struct sigaction *saved;
    ~RestoreChld() { ::sigaction(SIGCHLD, saved, nullptr); }
  } restore_chld{&saved_chld};

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << internal::Errno("sandbox::Execute: fork");
    return r;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    // The child clears the mask and SIGPIPE disposition inherited from the test process.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Its own process group lets the untraced watchdog kill the whole group with -pid.
    setpgid(0, 0);
    // 126 marks a setup failure in the child, 127 a failed execve.
    if (dup2(devnull.get(), 0) < 0 || dup2(out.get(), 1) < 0 || dup2(err.get(), 2) < 0) _exit(126);
    // Descriptors inherited from the test process, above the three standard ones, are closed
    // before exec.
    close_range(3, ~0U, 0);
    if (chdir(cwd) != 0) {
      static const char msg[] = "sandbox: cannot change to the working directory\n";
      (void)!write(2, msg, sizeof msg - 1);
      _exit(126);
    }
    if (trace) {
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
      // The stop lets the parent set ptrace options before execve runs.
      raise(SIGSTOP);
    }
    execve(file, c_argv.data(), c_env.data());
    static const char msg[] = "sandbox: cannot execute the program\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }

  int status = -1;
  if (trace) {
    Tracer tracer(pid);
    int st;
    pid_t w;
    while ((w = ::waitpid(pid, &st, __WALL)) < 0 && errno == EINTR) {
    }
    // Without this first stop no tracing is set up and the stop status stands as the result.
    if (w != pid || !WIFSTOPPED(st)) {
      ADD_FAILURE() << "sandbox::Execute: the program did not stop for tracing";
      status = st;
    } else {
      // PTRACE_O_EXITKILL kills the tracees if the tracer dies; the fork, vfork and clone options
      // make descendants traced automatically.
      long opts = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                  PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
      if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(opts)) != 0) {
        ADD_FAILURE() << internal::Errno("PTRACE_SETOPTIONS");
        ::kill(pid, SIGKILL);
      }
      ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
      // The deadline counts from here, after tracing is set up.
      Watchdog dog(options.timeout_ms, [&tracer] { tracer.KillAll(); });
      tracer.Loop();
      r.timed_out = dog.Finish();
      status = tracer.main_status;
      r.progress_writes = std::move(tracer.writes);
    }
  } else {
    Watchdog dog(options.timeout_ms, [pid] {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    });
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.timed_out = dog.Finish();
  }
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);

  // The memory files were written at their own offset, so they are rewound before reading.
  for (auto [fd, text] : {std::pair{out.get(), &r.stdout_text}, {err.get(), &r.stderr_text}}) {
    ::lseek(fd, 0, SEEK_SET);
    internal::ReadFd(fd, text);
  }
  // Read only after the run, these show each file's final state.
  r.progress = ReadIfPresent(kProgress);
  r.message = ReadIfPresent(kMessage);
  r.update_log = ReadIfPresent(kUpdateLog);
  r.syslog = SyslogSince(mark);
  return r;
}

RunResult RunUpdater(const std::vector<std::string> &args, const RunOptions &options) {
  if (!internal::InBody()) {
    ADD_FAILURE() << "sandbox::RunUpdater must be called inside sandbox::Run";
    return {};
  }
  // Copies the binary to path unless binary is empty or already path.
  if (!options.binary.empty() && options.binary != options.path) {
    std::string err;
    if (!internal::CopyFile(options.binary, options.path, 0755, &err)) {
      ADD_FAILURE() << "sandbox::RunUpdater: " << err;
      return {};
    }
  }
  std::vector<std::string> argv = {options.path};
  argv.insert(argv.end(), args.begin(), args.end());
  return Execute(argv, options);
}

// Data of each write in order, unlike the progress file, which shows only the last overwrite.
std::vector<std::string> RunResult::Progress() const {
  std::vector<std::string> out;
  for (const ProgressWrite &w : progress_writes) out.push_back(w.data);
  return out;
}

// Trailing spaces, then one trailing colon, are removed: "Verifying:  " becomes "Verifying".
std::vector<std::string> RunResult::ShortProgress() const {
  std::vector<std::string> out = Progress();
  for (std::string &s : out) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (!s.empty() && s.back() == ':') s.pop_back();
  }
  return out;
}

// Each line's text after its first tab, or the whole line without one; "t\tstart\nt\tdone\n" gives
// {"start", "done"}, with no empty entry for the final newline.
std::vector<std::string> RunResult::LogTexts() const {
  std::vector<std::string> out;
  if (!update_log) return out;
  size_t pos = 0;
  while (pos < update_log->size()) {
    size_t end = update_log->find('\n', pos);
    if (end == std::string::npos) end = update_log->size();
    std::string line = update_log->substr(pos, end - pos);
    size_t tab = line.find('\t');
    out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> RunResult::SyslogTexts() const {
  std::vector<std::string> out;
  for (const SyslogRecord &s : syslog) out.push_back(s.text);
  return out;
}

namespace {
// Absent prints unquoted as (absent), unlike an empty string; newline and tab become \n and \t,
// other bytes below 0x20 \xNN, everything else unchanged.
void Quote(std::ostream &os, const std::optional<std::string> &s) {
  if (!s) {
    os << "(absent)";
    return;
  }
  os << '"';
  for (char c : *s) {
    if (c == '\n') {
      os << "\\n";
    } else if (c == '\t') {
      os << "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      os << buf;
    } else {
      os << c;
    }
  }
  os << '"';
}
}  // namespace

// Prints every part of a run on its own line between separators, for failure messages.
std::ostream &operator<<(std::ostream &os, const RunResult &r) {
  os << "\n--- run:";
  for (const std::string &a : r.argv) os << ' ' << a;
  os << "\nexit status " << r.exit_status;
  if (r.signal) os << ", killed by signal " << r.signal << " (" << strsignal(r.signal) << ")";
  if (r.timed_out) os << ", timed out";
  os << "\nprogress writes:";
  for (const ProgressWrite &w : r.progress_writes) {
    os << ' ';
    Quote(os, w.data);
  }
  os << "\nprogress file: ";
  Quote(os, r.progress);
  os << "\nmessage file: ";
  Quote(os, r.message);
  os << "\nupdate log: ";
  Quote(os, r.update_log);
  os << "\nstdout: ";
  Quote(os, r.stdout_text);
  os << "\nstderr: ";
  Quote(os, r.stderr_text);
  os << "\nsyslog:";
  for (const SyslogRecord &s : r.syslog) {
    os << "\n  <" << s.priority << "> ";
    Quote(os, s.text);
  }
  return os << "\n---";
}

}  // namespace sandbox
