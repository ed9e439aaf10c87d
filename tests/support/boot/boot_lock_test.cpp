// The boot lock and the boot-partition mounts, in the sandbox appliance with
// ext2 loop images as "/dev/varkboot2" and "/dev/varkboot1", its own IPC
// namespace (so the semaphore starts absent) and a plain file as the kernel
// install flag.
#include "support/boot/boot_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "tests/sandbox/pattern.h"
#include "tests/sandbox/planted.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/seccomp_fault.h"

namespace {

using sandbox::Appliance;

constexpr key_t kKey = 0x9335808;
constexpr char kFlag[] = "/proc/sys/kernel/vark_install_flag";
constexpr char kMnt[] = "/tmp/bootmnt";

Appliance TwoPartitions() {
  Appliance a;
  a.AddPartition({"/dev/varkboot2", 4 << 20, {{"zImage", "second"}}})
      .AddPartition({"/dev/varkboot1", 4 << 20, {{"zImage", "first"}}});
  return a;
}

// Processes waiting for the semaphore.
int SemWaiters() {
  int id = semget(kKey, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

std::string Flag() { return sandbox::ReadFile(kFlag).value_or("(absent)"); }

// Records of boot/boot_lock.c and the semaphore messages, text only.
std::vector<std::string> LockLogs(size_t mark = 0) {
  std::vector<std::string> out;
  for (const auto &r : sandbox::SyslogSince(mark)) {
    EXPECT_EQ(r.priority, LOG_USER | LOG_ERR) << r.text;
    out.push_back(r.text);
  }
  return out;
}

// True when a text matches pat whole (tests/sandbox/pattern.h: '%' digits,
// '*' anything).
bool AnyMatches(const std::vector<std::string> &texts, const std::string &pat) {
  for (const std::string &t : texts) {
    if (pattern::Like(t, pat)) return true;
  }
  return false;
}

std::string Join(const std::vector<std::string> &texts) {
  std::string s;
  for (const std::string &t : texts) s += "[" + t + "]\n";
  return s;
}

// A child process running fn; its exit status is fn's result. The body's
// syslog thread is made idle first: a fork while it holds an allocator lock
// would leave the lock held for ever in the child.
pid_t Spawn(const std::function<int()> &fn) {
  sandbox::SyslogSync();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    _exit(fn());
  }
  return pid;
}

// Exit status, or 100 + the signal.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// One byte through a pipe, to order two processes.
struct Signal {
  int fd[2];
  Signal() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Signal() {
    close(fd[0]);
    close(fd[1]);
  }
  void Post(char c = 'x') { EXPECT_EQ(write(fd[1], &c, 1), 1); }
  char Wait() {
    char c = 0;
    while (read(fd[0], &c, 1) < 0 && errno == EINTR) {
    }
    return c;
  }
  // True when a byte has arrived (none is taken).
  bool Posted() {
    struct pollfd p = {fd[0], POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
};

// Returns once pred holds: a state of another process that no event
// announces (the body's timeout ends a wait that never does).
template <typename Pred>
void WaitUntil(Pred pred) {
  while (!pred()) sched_yield();
}

TEST(BootLock, MountAndUnmountEachPartition) {
  sandbox::Run(TwoPartitions(), [] {
    EXPECT_EQ(VARKBootRefcntSupported(), 1);
    EXPECT_EQ(VARKBootSemGet(nullptr), 0);
    struct Case {
      const char *label;
      std::function<int()> mount;
      std::function<int()> unmount;
      const char *dir;
      const char *content;
    } cases[] = {
        {"second partition", VARKBoot2Mount, VARKBoot2Umount, kMnt, "second"},
        {"first partition", VARKBoot1Mount, VARKBoot1Umount, kMnt, "first"},
        {"no device: the second", [] { return VARKBootPartMount(nullptr, 1); },
         [] { return VARKBootPartMount(nullptr, 0); }, kMnt, "second"},
        {"flag 2 unmounts", [] { return VARKBootPartMount("/dev/varkboot1", 1); },
         [] { return VARKBootPartMount("/dev/varkboot1", 2); }, kMnt, "first"},
        {"the device plays no part in an unmount",
         [] { return VARKBootPartMount("/dev/varkboot2", 1); },
         [] { return VARKBootPartMount("/dev/varkboot1", 0); }, kMnt, "second"},
        {"EFI mount", [] { return VARKBootEfiMount(1); }, [] { return VARKBootEfiMount(0); },
         "/boot/efi", "first"},
    };
    bool first = true;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      // The first mount on the machine creates the set, at 1, and takes it.
      EXPECT_EQ(sandbox::BootSemValue(), first ? -1 : 1);
      first = false;
      ASSERT_EQ(c.mount(), 0);
      EXPECT_EQ(sandbox::BootSemValue(), 0);
      EXPECT_EQ(Flag(), "1");
      EXPECT_EQ(sandbox::MountCount(c.dir), 1);
      EXPECT_EQ(sandbox::ReadFile(std::string(c.dir) + "/zImage"), c.content);
      EXPECT_EQ(c.unmount(), 0);
      EXPECT_EQ(sandbox::BootSemValue(), 1);
      EXPECT_EQ(Flag(), "0");
      EXPECT_EQ(sandbox::MountCount(c.dir), 0);
    }
    // The set is created with permissions 0666.
    struct semid_ds ds;
    union {
      int val;
      struct semid_ds *buf;
    } arg;
    arg.buf = &ds;
    ASSERT_EQ(semctl(semget(kKey, 1, 0), 0, IPC_STAT, arg), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u);
    EXPECT_EQ(ds.sem_nsems, 1u);
    EXPECT_EQ(LockLogs(), std::vector<std::string>{});
  });
}

TEST(BootLock, AlreadyMountedDeviceFailsQuietlyAndReleases) {
  sandbox::Run(TwoPartitions(), [] {
    ASSERT_EQ(mkdir(kMnt, 0755), 0);
    ASSERT_EQ(mount("/dev/varkboot2", kMnt, "ext2", MS_SILENT, nullptr), 0);
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(VARKBoot2Mount(), -1);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
    EXPECT_EQ(Flag(), "0");
    EXPECT_EQ(sandbox::MountCount(kMnt), 1);
    EXPECT_EQ(LockLogs(mark), std::vector<std::string>{});
    ASSERT_EQ(umount(kMnt), 0);
  });
}

TEST(BootLock, UnmountableImageLogsTheErrno) {
  Appliance a;
  a.AddPartition({"/dev/varkboot2", 2 << 20, {}, false});
  sandbox::Run(a, [] {
    // What the second attempt meets on this machine.
    ASSERT_EQ(mkdir("/run/probe", 0755), 0);
    ASSERT_NE(mount("/dev/varkboot2", "/run/probe", "vfat", MS_SILENT, nullptr), 0);
    const int vfatErrno = errno;
    EXPECT_EQ(VARKBoot2Mount(), -1);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
    EXPECT_EQ(Flag(), "0");
    EXPECT_EQ(sandbox::MountCount(kMnt), 0);
    const auto logs = LockLogs();
    EXPECT_TRUE(AnyMatches(logs,
                           "boot/boot_lock.c(%): failed to mount boot device "
                           "/dev/varkboot2 /tmp/bootmnt (errno:" +
                               std::to_string(vfatErrno) + ")"))
        << Join(logs);
  });
}

TEST(BootLock, SecondProcessWaitsUntilTheFirstUnmounts) {
  sandbox::Run(TwoPartitions(), [] {
    Signal mounted, release, secondDone;
    pid_t first = Spawn([&] {
      if (VARKBoot2Mount() != 0) return 1;
      mounted.Post();
      release.Wait();
      return VARKBoot2Umount();
    });
    ASSERT_EQ(mounted.Wait(), 'x');
    pid_t second = Spawn([&] {
      int rc = VARKBoot1Mount();
      secondDone.Post(rc == 0 ? 'y' : 'n');
      if (rc != 0) return 1;
      // It holds the lock now, with the first partition mounted.
      bool ok = sandbox::ReadFile("/tmp/bootmnt/zImage") == std::optional<std::string>("first");
      return VARKBoot1Umount() == 0 && ok ? 0 : 2;
    });
    // The second waits on the semaphore, so it cannot have reported yet.
    WaitUntil([] { return SemWaiters() == 1; });
    EXPECT_FALSE(secondDone.Posted());
    EXPECT_EQ(sandbox::BootSemValue(), 0);
    release.Post();
    EXPECT_EQ(Reap(first), 0);
    EXPECT_EQ(secondDone.Wait(), 'y');
    EXPECT_EQ(Reap(second), 0);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
    EXPECT_EQ(Flag(), "0");
    EXPECT_EQ(sandbox::MountCount(kMnt), 0);
  });
}

TEST(BootLock, HolderKilledWhileHoldingReleasesTheSemaphore) {
  sandbox::Run(TwoPartitions(), [] {
    Signal mounted;
    pid_t holder = Spawn([&] {
      if (VARKBoot2Mount() != 0) return 1;
      mounted.Post();
      pause();
      return 0;
    });
    ASSERT_EQ(mounted.Wait(), 'x');
    EXPECT_EQ(sandbox::BootSemValue(), 0);
    kill(holder, SIGKILL);
    EXPECT_EQ(Reap(holder), 100 + SIGKILL);
    // The kernel undid the wait; the partition stays mounted and the flag
    // was not written.
    EXPECT_EQ(sandbox::BootSemValue(), 1);
    EXPECT_EQ(Flag(), "1");
    EXPECT_EQ(sandbox::MountCount(kMnt), 1);
    // Another process can take the lock at once.
    EXPECT_EQ(VARKBootLock(), 1);
    EXPECT_EQ(sandbox::BootSemValue(), 0);
    EXPECT_EQ(VARKBootUnlock(), 1);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
    ASSERT_EQ(umount(kMnt), 0);
  });
}

// Several processes mounting and unmounting, with unmatched unmounts and
// releases in between: never two holders at once, and the semaphore never
// above 1.
TEST(BootLock, ContendingProcessesNeverHoldTogether) {
  sandbox::Run(TwoPartitions(), [] {
    struct Shared {
      std::atomic<int> holders;
      std::atomic<int> most;
      std::atomic<int> mounts;
    };
    void *mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Shared *shared = new (mem) Shared{{0}, {0}, {0}};
    constexpr int kProcesses = 4, kRounds = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      children.push_back(Spawn([shared, p] {
        for (int round = 0; round < kRounds; ++round) {
          if ((round + p) % 2 == 0) {
            // Not holding: none of these may release anything.
            VARKBoot2Umount();
            VARKBootUnlock();
            VARKBootSemSignal();
          }
          if ((p % 2 == 0 ? VARKBoot2Mount() : VARKBoot1Mount()) != 0) return 1;
          int now = shared->holders.fetch_add(1) + 1;
          int most = shared->most.load();
          while (now > most && !shared->most.compare_exchange_weak(most, now)) {
          }
          shared->mounts.fetch_add(1);
          if (sandbox::MountCount(kMnt) != 1) return 2;
          sched_yield();  // let the others try while this one holds
          shared->holders.fetch_sub(1);
          if (VARKBoot2Umount() != 0) return 3;
        }
        return 0;
      }));
    }
    // Watch the value until every child has ended.
    int highest = -1;
    std::vector<int> results(children.size(), -1);
    for (size_t left = children.size(); left > 0;) {
      highest = std::max(highest, sandbox::BootSemValue());
      for (size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        if (results[i] == -1 && waitpid(children[i], &status, WNOHANG) == children[i]) {
          results[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
          --left;
        }
      }
      sched_yield();
    }
    EXPECT_EQ(results, std::vector<int>(children.size(), 0));
    EXPECT_LE(highest, 1);
    EXPECT_EQ(shared->most.load(), 1);
    EXPECT_EQ(shared->mounts.load(), kProcesses * kRounds);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
    EXPECT_EQ(Flag(), "0");
    EXPECT_EQ(sandbox::MountCount(kMnt), 0);
    munmap(mem, sizeof(Shared));
  });
}

// When the lock cannot be taken, nothing is mounted and no semaphore that
// was never taken is signalled.
TEST(BootLock, FailedLockMountsNothingAndSignalsNothing) {
  struct Case {
    const char *label;
    std::function<void(Appliance &)> setup;
    const char *message;
  } cases[] = {
      {"install flag missing", [](Appliance &a) { a.install_flag.reset(); },
       "boot/boot_lock.c(%): failed to open /proc/sys/kernel/vark_install_flag"},
      {"install flag refuses the write",
       [](Appliance &a) {
         a.install_flag.reset();
         a.AddSymlink(kFlag, "/dev/full");
       },
       "boot/boot_lock.c(%): failed to inc refcnt on /proc/sys/kernel/vark_install_flag"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Appliance a = TwoPartitions();
    c.setup(a);
    const std::string message = c.message;
    sandbox::Run(a, [message] {
      EXPECT_EQ(VARKBoot2Mount(), -1);
      EXPECT_EQ(sandbox::MountCount(kMnt), 0);
      EXPECT_EQ(sandbox::BootSemValue(), 1);
      // The unmount that a careless caller might still make changes nothing.
      EXPECT_EQ(VARKBoot2Umount(), 0);
      EXPECT_EQ(sandbox::BootSemValue(), 1);
      const auto logs = LockLogs();
      EXPECT_TRUE(AnyMatches(logs, message)) << Join(logs);
    });
  }
}

// A wait that a signal interrupts fails the mount; the holder keeps the
// partition to itself.
TEST(BootLock, InterruptedWaitMountsNothing) {
  sandbox::Run(TwoPartitions(), [] {
    Signal mounted, release;
    pid_t holder = Spawn([&] {
      if (VARKBoot2Mount() != 0) return 1;
      mounted.Post();
      release.Wait();
      return VARKBoot2Umount();
    });
    ASSERT_EQ(mounted.Wait(), 'x');
    const size_t mark = sandbox::SyslogMark();
    pid_t waiter = Spawn([] {
      struct sigaction sa = {};
      sa.sa_handler = [](int) {};
      sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART
      return VARKBoot1Mount() == -1 ? 0 : 1;
    });
    // Interrupted once it waits on the semaphore.
    WaitUntil([] { return SemWaiters() == 1; });
    kill(waiter, SIGUSR1);
    EXPECT_EQ(Reap(waiter), 0);
    EXPECT_EQ(sandbox::BootSemValue(), 0);
    EXPECT_EQ(sandbox::MountCount(kMnt), 1);
    EXPECT_EQ(sandbox::ReadFile("/tmp/bootmnt/zImage"), "second");
    const auto logs = LockLogs(mark);
    EXPECT_TRUE(AnyMatches(logs, "semop fail semid % errno 4\n")) << Join(logs);
    EXPECT_TRUE(AnyMatches(logs, "Wait fail")) << Join(logs);
    release.Post();
    EXPECT_EQ(Reap(holder), 0);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
  });
}

// Only the process that holds the lock unmounts and releases it.
TEST(BootLock, UnmatchedUnmountLeavesTheLockAlone) {
  Appliance a = TwoPartitions();
  a.install_flag = "7";
  sandbox::Run(a, [] {
    // Nobody holds it.
    int id = 0;
    ASSERT_EQ(VARKBootSemGet(&id), 1);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
    EXPECT_EQ(VARKBoot2Umount(), 0);
    EXPECT_EQ(VARKBootUnlock(), 0);
    EXPECT_EQ(VARKBootSemSignal(), 0);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
    EXPECT_EQ(Flag(), "7");

    // Another process holds it.
    Signal mounted, release;
    pid_t holder = Spawn([&] {
      if (VARKBoot2Mount() != 0) return 1;
      mounted.Post();
      release.Wait();
      // Still mounted and held when it unmounts.
      if (sandbox::MountCount(kMnt) != 1 || sandbox::BootSemValue() != 0) return 2;
      return VARKBoot2Umount();
    });
    ASSERT_EQ(mounted.Wait(), 'x');
    EXPECT_EQ(VARKBoot2Umount(), 0);
    EXPECT_EQ(sandbox::MountCount(kMnt), 1);
    EXPECT_EQ(sandbox::BootSemValue(), 0);
    EXPECT_EQ(Flag(), "1");
    release.Post();
    EXPECT_EQ(Reap(holder), 0);
    EXPECT_EQ(sandbox::BootSemValue(), 1);

    // This process holds it: a forked child does not.
    ASSERT_EQ(VARKBoot2Mount(), 0);
    pid_t child =
        Spawn([] { return VARKBoot2Umount() == 0 && sandbox::MountCount(kMnt) == 1 ? 0 : 1; });
    EXPECT_EQ(Reap(child), 0);
    EXPECT_EQ(sandbox::MountCount(kMnt), 1);
    EXPECT_EQ(sandbox::BootSemValue(), 0);
    EXPECT_EQ(VARKBoot2Umount(), 0);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
    EXPECT_EQ(sandbox::MountCount(kMnt), 0);
  });
}

// A second mount before the unmount would wait on itself for ever.
TEST(BootLock, SecondMountInTheSameProcessFails) {
  sandbox::Run(TwoPartitions(), [] {
    pid_t child = Spawn([] {
      if (VARKBoot2Mount() != 0) return 1;
      if (VARKBoot1Mount() != -1) return 2;
      if (sandbox::MountCount(kMnt) != 1 || sandbox::BootSemValue() != 0) return 3;
      if (VARKBoot2Umount() != 0 || sandbox::BootSemValue() != 1 || sandbox::MountCount(kMnt) != 0)
        return 4;
      return 0;
    });
    EXPECT_EQ(Reap(child), 0);
    EXPECT_TRUE(AnyMatches(LockLogs(), "boot/boot_lock.c(%): boot lock already held*"));
  });
}

// A set whose value cannot be set is removed, so that nobody waits on it.
TEST(BootLock, FailedSetvalRemovesTheNewSet) {
  sandbox::Run(TwoPartitions(), [] {
    pid_t child = Spawn([] {
      if (!fault::RefuseSemSetval().empty()) return 1;
      int id = -5;
      if (VARKBootSemGet(&id) != 0 || id != -5) return 2;
      return VARKBoot2Mount() == -1 ? 0 : 3;
    });
    EXPECT_EQ(Reap(child), 0);
    ASSERT_EQ(semget(kKey, 1, 0), -1);
    ASSERT_EQ(errno, ENOENT);
    EXPECT_EQ(sandbox::MountCount(kMnt), 0);
    // The next caller creates it afresh.
    EXPECT_EQ(VARKBoot2Mount(), 0);
    EXPECT_EQ(VARKBoot2Umount(), 0);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
  });
}

TEST(BootLock, OverlongDevicePathIsRefused) {
  sandbox::Run(TwoPartitions(), [] {
    // 4095 characters naming the partition; cut to the buffer, the longer
    // path would name it too.
    std::string device = std::string(4095 - strlen("/dev/varkboot2"), '/') + "/dev/varkboot2";
    EXPECT_EQ(VARKBootPartMount(device.c_str(), 1), 0);
    EXPECT_EQ(VARKBootPartMount(device.c_str(), 0), 0);
    EXPECT_EQ(VARKBootPartMount((device + "/x").c_str(), 1), -1);
    EXPECT_EQ(sandbox::MountCount(kMnt), 0);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
    EXPECT_EQ(Flag(), "0");
  });
}

TEST(BootLock, FailedUmountIsLoggedAndTheLockReleased) {
  sandbox::Run(TwoPartitions(), [] {
    ASSERT_EQ(VARKBoot2Mount(), 0);
    ASSERT_EQ(umount(kMnt), 0);  // someone else took it away
    EXPECT_EQ(VARKBoot2Umount(), 0);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
    EXPECT_EQ(Flag(), "0");
    const auto logs = LockLogs();
    EXPECT_TRUE(AnyMatches(logs,
                           "boot/boot_lock.c(%): failed to umount /tmp/bootmnt "
                           "(errno:22)"))
        << Join(logs);
  });
}

// The mount point lies in /tmp, where every account may put names: what
// another account put there is taken away and the mount point made afresh,
// root's own; a directory of theirs that holds something is moved aside,
// whole, to a fresh name beside it. What root itself put there is taken as it
// always was: its directory is the mount point, its file or link is refused.
// Elsewhere ("/boot/efi") the mount point is never taken from anybody.
// Nothing is ever mounted through a link.
// What stands at path: "dir", "file", "link" or "none".
std::string Kind(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return "none";
  return S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "link" : "file";
}

TEST(BootLock, PlantedMountPointIsReplaced) {
  constexpr char kNotOurs[] = "boot/boot_lock.c(%): mount point * is not a directory of this user";
  constexpr char kNoMkdir[] = "boot/boot_lock.c(%): failed to mkdir.";
  constexpr char kMovedAside[] =
      "fixed_name.c:% /tmp/bootmnt is a directory of uid 65534 that holds something: moved aside "
      "to ";
  struct Case {
    const char *label;
    const char *dir;
    std::function<void()> plant;
    const char *refusal;  // the line of a refused mount, null when it mounts
    const char *kind;     // what stands at dir afterwards
    uid_t owner;
    mode_t mode;
    bool movedAside = false;  // what stood there is kept under a new name
  } cases[] = {
      {"another account's link to a directory of theirs", kMnt,
       [] {
         ASSERT_TRUE(planted::Dir("/tmp/elsewhere"));
         ASSERT_TRUE(planted::Symlink(kMnt, "/tmp/elsewhere"));
       },
       nullptr, "dir", 0, 0700},
      {"another account's link to a directory of root's", kMnt,
       [] {
         ASSERT_EQ(mkdir("/tmp/elsewhere", 0755), 0);
         ASSERT_TRUE(planted::Symlink(kMnt, "/tmp/elsewhere"));
       },
       nullptr, "dir", 0, 0700},
      {"another account's empty directory", kMnt, [] { ASSERT_TRUE(planted::Dir(kMnt, 0777)); },
       nullptr, "dir", 0, 0700},
      {"another account's file", kMnt, [] { ASSERT_TRUE(planted::File(kMnt, "x")); }, nullptr,
       "dir", 0, 0700},
      {"root's own directory", kMnt, [] { ASSERT_EQ(mkdir(kMnt, 0755), 0); }, nullptr, "dir", 0,
       0755},
      {"root's file", kMnt, [] { ASSERT_TRUE(sandbox::WriteFile(kMnt, "", 0644)); }, kNoMkdir,
       "file", 0, 0644},
      {"root's link to a directory of root's", kMnt,
       [] {
         ASSERT_EQ(mkdir("/tmp/elsewhere", 0755), 0);
         ASSERT_EQ(symlink("/tmp/elsewhere", kMnt), 0);
       },
       kNotOurs, "link", 0, 0777},
      {"another account's directory holding a file", kMnt,
       [] {
         ASSERT_TRUE(planted::Dir(kMnt));
         ASSERT_TRUE(planted::File(std::string(kMnt) + "/theirs", "x"));
       },
       nullptr, "dir", 0, 0700, true},
      {"another account's empty directory outside /tmp", "/boot/efi",
       [] {
         ASSERT_EQ(mkdir("/boot/efi", 0777), 0);
         ASSERT_EQ(chmod("/boot/efi", 0777), 0);
         ASSERT_EQ(chown("/boot/efi", planted::kOther, planted::kOther), 0);
       },
       kNotOurs, "dir", planted::kOther, 0777},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(TwoPartitions(), [&c, kMovedAside] {
      c.plant();
      const size_t mark = sandbox::SyslogMark();
      const bool efi = strcmp(c.dir, "/boot/efi") == 0;
      const int result = efi ? VARKBootEfiMount(1) : VARKBoot2Mount();
      EXPECT_EQ(result, c.refusal ? -1 : 0);
      EXPECT_EQ(sandbox::MountCount("/tmp/elsewhere"), 0);
      if (!c.refusal) {
        EXPECT_EQ(sandbox::MountCount(c.dir), 1);
        EXPECT_EQ(sandbox::ReadFile(std::string(c.dir) + "/zImage"), "second");
        EXPECT_EQ(VARKBoot2Umount(), 0);
        const auto logs = LockLogs(mark);
        if (c.movedAside) {
          // Theirs, with what it holds, under the name the line gives.
          ASSERT_EQ(logs.size(), 1u) << Join(logs);
          EXPECT_TRUE(AnyMatches(logs, std::string(kMovedAside) + "/tmp/bootmnt.*")) << Join(logs);
          const std::string aside = logs[0].substr(logs[0].rfind(' ') + 1);
          struct stat st;
          ASSERT_EQ(lstat(aside.c_str(), &st), 0) << aside;
          EXPECT_TRUE(S_ISDIR(st.st_mode));
          EXPECT_EQ(st.st_uid, planted::kOther);
          EXPECT_EQ(sandbox::ReadFile(aside + "/theirs"), "x");
        } else {
          EXPECT_EQ(logs, std::vector<std::string>{});
        }
      } else {
        EXPECT_EQ(sandbox::MountCount(c.dir), 0);
        const auto logs = LockLogs(mark);
        EXPECT_EQ(logs.size(), 1u) << Join(logs);
        EXPECT_TRUE(AnyMatches(logs, c.refusal)) << Join(logs);
      }
      EXPECT_EQ(Kind(c.dir), c.kind);
      struct stat st;
      ASSERT_EQ(lstat(c.dir, &st), 0);
      EXPECT_EQ(st.st_uid, c.owner);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(sandbox::BootSemValue(), 1);
      EXPECT_EQ(Flag(), "0");
    });
  }
}

// A release never raises a set other than the one that was waited on.
TEST(BootLock, ReplacedSetIsNotRaised) {
  sandbox::Run(TwoPartitions(), [] {
    ASSERT_EQ(VARKBoot2Mount(), 0);
    ASSERT_EQ(semctl(semget(kKey, 1, 0), 0, IPC_RMID), 0);
    int id = 0;
    ASSERT_EQ(VARKBootSemGet(&id), 1);  // a new set, at 1
    EXPECT_EQ(VARKBoot2Umount(), 0);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
    EXPECT_EQ(sandbox::MountCount(kMnt), 0);
    EXPECT_EQ(Flag(), "0");
    const auto logs = LockLogs();
    EXPECT_TRUE(AnyMatches(logs,
                           "boot/boot_lock.c(%): boot semaphore % was replaced "
                           "by %, not released"))
        << Join(logs);
  });
}

}  // namespace
