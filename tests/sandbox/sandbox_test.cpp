// Tests of the sandbox appliance itself.
#include "tests/sandbox/sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using sandbox::Appliance;
using sandbox::FsType;
using sandbox::RunResult;

// Reads a whole file, or returns the text "(absent)" when ReadFile has no value, so checks can
// compare contents and absence with one string comparison.
std::string Slurp(const std::string &path) { return sandbox::ReadFile(path).value_or("(absent)"); }

// Returns the type and permission bits, or 0 when lstat fails; lstat does not follow symbolic
// links, so a link reports S_IFLNK rather than its target's mode.
mode_t Mode(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Loop devices of the whole machine whose backing file carries `tag`.
std::vector<std::string> LoopsHolding(const std::string &tag) {
  // Returns an empty list when /sys/block cannot be opened, the same answer as when no loop device
  // holds the tag.
  std::vector<std::string> held;
  DIR *d = opendir("/sys/block");
  if (!d) return held;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    // Only entries named loop* are loop devices; every other block device is skipped.
    if (name.compare(0, 4, "loop") != 0) continue;
    auto backing = sandbox::ReadFile("/sys/block/" + name + "/loop/backing_file");
    // A device counts as held when the tag appears anywhere in its backing file path; each hit is
    // kept as "loopN: path" for the failure message.
    if (backing && backing->find(tag) != std::string::npos) held.push_back(name + ": " + *backing);
  }
  closedir(d);
  return held;
}

// Runs a case whose failure is the point, in a forked child so that the
// failures it reports stay out of this test; returns what the child saw.
struct Nested {
  // False when the child ended before writing its RESULT line, for example when it died inside
  // Run.
  bool returned = false;  // Run() returned
  bool ok = false;        // and said the case passed
  sandbox::RunInfo info;
  // Everything the child's Collector wrote before the RESULT line, or the child's whole output
  // when no RESULT line came.
  std::string failures;  // "file:line: message" of every failure reported
};

// Listener installed only in the forked child; it sends each non-success part result down the pipe
// as one text line, so the parent can inspect failures without them counting against its own test.
class Collector : public ::testing::EmptyTestEventListener {
 public:
  explicit Collector(int fd) : fd_(fd) {}
  void OnTestPartResult(const ::testing::TestPartResult &r) override {
    if (r.type() == ::testing::TestPartResult::kSuccess) return;
    // A null file name becomes "?"; the fatal or nonfatal tag is what the callers search for with
    // ":fatal: " and ":nonfatal: ".
    std::string s = std::string(r.file_name() ? r.file_name() : "?") + ":" +
                    std::to_string(r.line_number()) + ":" +
                    (r.fatally_failed() ? "fatal" : "nonfatal") + ": " + r.message() + "\n";
    (void)!write(fd_, s.data(), s.size());
  }

 private:
  int fd_;
};

// `before` runs in the child just before Run, so it can change process state such as the user id
// or thread count that Run then sees.
Nested RunNested(const Appliance &a, const std::function<void()> &body,
                 const std::function<void()> &before = nullptr) {
  Nested n;
  int p[2];
  // O_CLOEXEC keeps programs executed in the child from inheriting the pipe, so they cannot hold
  // the write end open and delay the parent's end of file.
  if (pipe2(p, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return n;
  }
  // Flushing every stdio stream before fork keeps buffered output from being written once by the
  // parent and again by the child.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    auto &listeners = ::testing::UnitTest::GetInstance()->listeners();
    // Releasing and deleting the default printer keeps the child's failures off the terminal; the
    // Collector then becomes the only listener that reports them.
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new Collector(p[1]));
    if (before) before();
    sandbox::RunInfo info;
    // The summary line is written after Run returns; if Run does not return, no RESULT line
    // appears and the parent treats the output as the failures.
    bool ok = sandbox::Run(a, body, &info);
    std::string summary = std::string("\nRESULT ") + (ok ? "ok" : "failed") + " " + info.image_tag +
                          " " + (info.timed_out ? "timeout" : "-") + " " +
                          std::to_string(info.loops.size()) + "\n";
    (void)!write(p[1], summary.data(), summary.size());
    // _exit skips the child's exit handlers, so the copied test framework state does not run its
    // own end-of-program work a second time.
    _exit(0);
  }
  // The parent closes its copy of the write end, otherwise read would never see end of file.
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t got;
  while ((got = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  close(p[0]);
  int st;
  // Reaps the child; its exit status is not used, since the RESULT line carries the outcome.
  waitpid(pid, &st, 0);
  // rfind takes the last RESULT marker, so failure text that happens to contain the same words
  // earlier does not get parsed as the summary.
  size_t at = out.rfind("\nRESULT ");
  if (at == std::string::npos) {
    n.failures = out;
    return n;
  }
  n.returned = true;
  n.failures = out.substr(0, at);
  // The widths leave one byte for the terminator: %15s fills at most 15 of 16 chars, %31s at most
  // 31 of 32.
  char ok[16] = {}, tag[32] = {}, timeout[16] = {};
  size_t loops = 0;
  // Skips the 8 characters of "\nRESULT " (newline, six letters, space) and reads, for example,
  // "ok tag - 2" as ok, tag, no timeout and 2 loops.
  sscanf(out.c_str() + at + 8, "%15s %31s %15s %zu", ok, tag, timeout, &loops);
  n.ok = std::string(ok) == "ok";
  n.info.image_tag = tag;
  n.info.timed_out = std::string(timeout) == "timeout";
  // Only the count of loop devices crosses the pipe; the entries are default-constructed, which is
  // enough for the size checks.
  n.info.loops.resize(loops);
  return n;
}

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

TEST(SandboxLayout, FilesDirectoriesLinksAndModes) {
  Appliance a;
  // Each call returns the appliance, so one chain lays out files, directories, a link, a FIFO, a
  // script, a copy, a removal and key files.
  a.AddFile("/etc.defaults/extra/deep/file.txt", "hello\n", 0640)
      .AddFile("/usr/vark/bin/tool", "#!/bin/sh\n", 04755)
      .AddFile("/tmp/in-tmp", "x", 0600)
      .AddDir("/var/packages/pkg", 0700)
      .AddSymlink("/usr/vark/link", "/etc.defaults/extra/deep/file.txt")
      .AddFifo("/tmp/fifo", 0620)
      .AddScript("/sbin/fake", "#!/bin/sh\nexit 7\n")
      .AddCopy("/usr/bin/copied", "/etc.defaults/extra/deep/file.txt", 0604)
      .Remove("/bin/true")
      .AddFile("/etc.defaults/VERSION", "# comment line\n")
      .AddFile("/etc/mtab", "replaces the host's symbolic link\n")
      .SetVersion("buildnumber", "7321")
      .SetVersion("majorversion", "6")
      .SetVersion("buildnumber", "7393")
      .SetVarkinfo("unique", "vark_x86_test")
      .SetVarkinfo("supportraid", "yes")
      .SetEtcVarkinfo("usbkelvane", "no");
  sandbox::Run(a, [] {
    EXPECT_EQ(Slurp("/etc.defaults/extra/deep/file.txt"), "hello\n");
    EXPECT_EQ(Mode("/etc.defaults/extra/deep/file.txt"), S_IFREG | 0640);
    // Parent directories created for a deeper file get mode 0755.
    EXPECT_EQ(Mode("/etc.defaults/extra/deep"), S_IFDIR | 0755);
    EXPECT_EQ(Mode("/usr/vark/bin/tool"), S_IFREG | 04755);
    EXPECT_EQ(Mode("/tmp/in-tmp"), S_IFREG | 0600);
    EXPECT_EQ(Mode("/var/packages/pkg"), S_IFDIR | 0700);
    EXPECT_EQ(Mode("/usr/vark/link") & S_IFMT, static_cast<mode_t>(S_IFLNK));
    EXPECT_EQ(Slurp("/usr/vark/link"), "hello\n");
    EXPECT_EQ(Mode("/tmp/fifo"), S_IFIFO | 0620);
    // A script is laid out executable, 0755, without any mode being passed.
    EXPECT_EQ(Mode("/sbin/fake"), S_IFREG | 0755);
    EXPECT_EQ(Mode("/usr/bin/copied"), S_IFREG | 0604);
    EXPECT_EQ(Slurp("/usr/bin/copied"), "hello\n");
    EXPECT_FALSE(sandbox::Exists("/bin/true"));
    // The host's symbolic link is replaced by a regular file with the default mode 0644.
    EXPECT_EQ(Mode("/etc/mtab"), S_IFREG | 0644);
    // Paths the appliance does not change still come from the host, so /bin/sh is present.
    EXPECT_TRUE(sandbox::Exists("/bin/sh"));
    // Key files: keys in the order first set, a key set again replaced in
    // place, appended to a file given with AddFile.
    EXPECT_EQ(Slurp("/etc.defaults/VERSION"),
              "# comment line\nbuildnumber=\"7393\"\nmajorversion=\"6\"\n");
    // Keys set with SetVarkinfo go to /etc.defaults/varkinfo.conf and those set with
    // SetEtcVarkinfo go to /etc/varkinfo.conf, each as key="value" lines.
    EXPECT_EQ(Slurp("/etc.defaults/varkinfo.conf"),
              "unique=\"vark_x86_test\"\nsupportraid=\"yes\"\n");
    EXPECT_EQ(Slurp("/etc/varkinfo.conf"), "usbkelvane=\"no\"\n");
    EXPECT_EQ(Mode("/etc/varkinfo.conf"), S_IFREG | 0644);
  });
  // The host keeps its own /bin/true.
  EXPECT_TRUE(sandbox::Exists("/bin/true"));
}

TEST(SandboxLayout, InitrdMarksTheNormalEnvironment) {
  struct Case {
    const char *label;
    bool installer;
  } cases[] = {{"normal", false}, {"installer", true}};
  // Each case builds its own appliance, so one run's installer setting cannot carry into the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Appliance a;
    a.Installer(c.installer);
    // The flag is copied into a local so the body lambda captures a plain bool by value.
    bool installer = c.installer;
    sandbox::Run(a, [installer] {
      struct stat st;
      if (installer) {
        EXPECT_NE(lstat("/initrd", &st), 0);
      } else {
        ASSERT_EQ(lstat("/initrd", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
      }
    });
  }
}

TEST(SandboxLayout, KernelFilesArePlainFiles) {
  Appliance a;
  // HwVersion returns something with an install_flag member, set here to "0"; the hardware version
  // file gets a trailing newline, the flag file does not.
  a.HwVersion("VS-TEST").install_flag = "0";
  sandbox::Run(a, [] {
    EXPECT_EQ(Slurp("/proc/sys/kernel/vark_hw_version"), "VS-TEST\n");
    EXPECT_EQ(Slurp("/proc/sys/kernel/vark_install_flag"), "0");
    // Written like the kernel's reference count: "1" over the start.
    int fd = open("/proc/sys/kernel/vark_install_flag", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "1", 1), 1);
    close(fd);
    EXPECT_EQ(Slurp("/proc/sys/kernel/vark_install_flag"), "1");
    // Kernel files the appliance does not lay out still read from the real kernel.
    EXPECT_NE(Slurp("/proc/sys/kernel/osrelease"), "(absent)");
  });
  Appliance bare;
  // With install_flag reset and no HwVersion call, neither kernel file exists.
  bare.install_flag.reset();
  sandbox::Run(bare, [] {
    EXPECT_FALSE(sandbox::Exists("/proc/sys/kernel/vark_install_flag"));
    EXPECT_FALSE(sandbox::Exists("/proc/sys/kernel/vark_hw_version"));
  });
}

TEST(SandboxLayout, FreshMountsDevicesAndProcesses) {
  sandbox::Run(Appliance(), [] {
    // Fresh, empty tmpfs on /tmp and /var/log; a fresh tmpfs on /run.
    for (const char *dir : {"/tmp", "/var/log"}) {
      SCOPED_TRACE(dir);
      struct statfs sf;
      ASSERT_EQ(statfs(dir, &sf), 0);
      // Comparing f_type proves the directory is a tmpfs mount, not a host directory.
      EXPECT_EQ(sf.f_type, 0x01021994u);  // TMPFS_MAGIC
      DIR *d = opendir(dir);
      ASSERT_NE(d, nullptr);
      int entries = 0;
      while (struct dirent *e = readdir(d)) {
        // The . and .. entries are always listed, so they are left out of the count.
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++entries;
      }
      closedir(d);
      EXPECT_EQ(entries, 0);
    }
    // /tmp carries the sticky bit with world write, mode 01777.
    EXPECT_EQ(Mode("/tmp"), S_IFDIR | 01777);
    struct statfs sf;
    ASSERT_EQ(statfs("/run", &sf), 0);
    EXPECT_EQ(sf.f_type, 0x01021994u);
    // Device nodes.
    struct Node {
      const char *path;
      unsigned major, minor;
    } nodes[] = {{"/dev/null", 1, 3},   {"/dev/zero", 1, 5},    {"/dev/full", 1, 7},
                 {"/dev/random", 1, 8}, {"/dev/urandom", 1, 9}, {"/dev/tty", 5, 0}};
    // Each node must be a character device with the Linux major and minor numbers listed above.
    for (const Node &n : nodes) {
      SCOPED_TRACE(n.path);
      struct stat st;
      ASSERT_EQ(stat(n.path, &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode));
      EXPECT_EQ(major(st.st_rdev), n.major);
      EXPECT_EQ(minor(st.st_rdev), n.minor);
    }
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // Writing to /dev/full fails with ENOSPC, which shows the node reaches the kernel's full
    // device rather than being a plain file.
    EXPECT_EQ(write(full, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(full);
    // Own PID namespace: the body runs under the sandbox's init, and proc
    // shows this namespace.
    EXPECT_EQ(getppid(), 1);
    EXPECT_LT(getpid(), 10);
    // The first field of /proc/self/stat is the pid; comparing it plus the following space keeps,
    // say, pid 3 from matching a line that starts "31 ".
    EXPECT_EQ(Slurp("/proc/self/stat").substr(0, std::to_string(getpid()).size() + 1),
              std::to_string(getpid()) + " ");
    EXPECT_NE(Slurp("/proc/1/cmdline"), "(absent)");
  });
}

// The build and source trees are reachable, read-only, at the sandbox's own
// directories, and the files the build names are there.
TEST(SandboxLayout, TreesAreBoundReadOnlyAtTheSandboxsOwnPlace) {
  sandbox::Run(Appliance(), [] {
    // The paths are build-time macros; each file must be readable inside the appliance.
    for (const char *path : {UPDATER_BINARY, STANDINS_DIR "/sfdisk", TEST_PROGRAM, PROGRESS_WRITER,
                             PROJECT_SOURCE_DIR "/CMakeLists.txt"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(access(path, R_OK), 0) << strerror(errno);
    }
    for (const char *path : {UPDATER_BINARY, TEST_PROGRAM, PROGRESS_WRITER}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(access(path, X_OK), 0) << strerror(errno);
    }
    std::string mounts = Slurp("/proc/mounts");
    for (const char *dir : {PROJECT_BINARY_DIR, PROJECT_SOURCE_DIR}) {
      SCOPED_TRACE(dir);
      // Exactly one mount sits at each tree's directory.
      EXPECT_EQ(sandbox::MountCount(dir), 1);
      size_t at = mounts.find(std::string(" ") + dir + " ");
      ASSERT_NE(at, std::string::npos) << mounts;
      // From the space before the mount point, skipping its length plus two spaces lands on the
      // file system type; the next space precedes the options, which must begin with "ro,".
      size_t options = mounts.find(' ', at + strlen(dir) + 2);
      EXPECT_EQ(mounts.compare(options, 4, " ro,"), 0) << mounts;
      std::string probe = std::string(dir) + "/sandbox-write-probe";
      // errno is cleared so the EROFS check reflects this open alone.
      errno = 0;
      EXPECT_EQ(open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
      EXPECT_EQ(errno, EROFS);
    }
    // Nothing else of the host is bound into the appliance: every mount
    // point is the root, a kernel or tmpfs mount of the sandbox, or in one
    // of the two trees.
    std::istringstream lines(mounts);
    std::string device, point;
    while (lines >> device >> point) {
      // Each /proc/mounts line has more fields after the mount point; they are skipped so the next
      // read starts on the next line.
      lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      bool known = point == "/" || point == "/proc" || point == "/sys" || point == "/tmp" ||
                   point == "/var/log" || point == "/run" || point == "/dev" ||
                   point == "/proc/sys/kernel";
      for (const char *dir : {PROJECT_BINARY_DIR, PROJECT_SOURCE_DIR}) {
        // Appending "/" to the prefix keeps a sibling such as "<dir>-other" from counting as
        // inside the tree.
        known = known || point == dir || point.rfind(std::string(dir) + "/", 0) == 0;
      }
      EXPECT_TRUE(known) << point << " in\n" << mounts;
    }
  });
}

TEST(SandboxLayout, PrivateIpcNamespace) {
  const key_t kKey = 0x9335808;  // the boot lock's semaphore
  // Records whether the host already has the key, since the leak check below only means something
  // when it did not.
  bool host_had = semget(kKey, 1, 0) >= 0;
  sandbox::Run(Appliance(), [kKey] {
    EXPECT_LT(semget(kKey, 1, 0), 0) << "a fresh IPC namespace has no semaphores";
    // IPC_EXCL makes creation fail if the key already exists, so success shows the body's
    // namespace starts without it.
    int id = semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(id, 0);
  });
  if (!host_had) {
    EXPECT_LT(semget(kKey, 1, 0), 0) << "the semaphore leaked to the host";
  }
}

// The appliance's accounts are its own: none of the host's, and a case's
// own files replace them.
TEST(SandboxLayout, AccountsAreTheAppliancesOwn) {
  sandbox::Run(Appliance(), [] {
    // The appliance's test user must resolve to the uid and gid the sandbox header names.
    struct passwd *pw = getpwnam(sandbox::kTestUser);
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, sandbox::kTestUid);
    EXPECT_EQ(pw->pw_gid, sandbox::kTestGid);
    int n = 8;
    gid_t groups[8];
    // getgrouplist returns the number of groups, here two, and updates n from its capacity of 8 to
    // that count.
    ASSERT_EQ(getgrouplist(sandbox::kTestUser, sandbox::kTestGid, groups, &n), 2);
    EXPECT_EQ(std::vector<gid_t>(groups, groups + n),
              (std::vector<gid_t>{sandbox::kTestGid, sandbox::kTestExtraGid}));
    pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, sandbox::kNobodyUid);
    EXPECT_EQ(pw->pw_gid, sandbox::kNobodyGid);
    pw = getpwuid(0);
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "root");
    // Accounts every host has are not there.
    EXPECT_EQ(getpwnam("daemon"), nullptr);
    EXPECT_EQ(getpwuid(1), nullptr);
    EXPECT_EQ(getgrnam("daemon"), nullptr);
  });
  // A case that lays out its own /etc/passwd replaces the generated one entirely, so the test user
  // is gone.
  sandbox::Run(
      Appliance().AddFile("/etc/passwd", "root:x:0:0::/:/bin/sh\nother:x:7:7::/:/bin/sh\n"), [] {
        struct passwd *pw = getpwnam("other");
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(pw->pw_uid, 7u);
        EXPECT_EQ(getpwnam(sandbox::kTestUser), nullptr);
      });
}

// ---------------------------------------------------------------------------
// Volumes and partitions
// Serial ports: pseudo-terminals of a devpts instance of the body's own,
// bound at the ports' paths; what is written there comes out on the other
// side in order, and the settings made there are the terminal's.
TEST(SandboxSerialPorts, PseudoTerminalsAtThePortsPaths) {
  sandbox::Run(Appliance(), [] {
    // The port path exists only while a Pty object for it is alive.
    EXPECT_FALSE(sandbox::Exists("/dev/ttyS1"));
    {
      // Two Pty objects create terminals at two port paths; each reports its own setup error
      // through error().
      sandbox::Pty one("/dev/ttyS1");
      sandbox::Pty two("/dev/ttyACM0");
      ASSERT_TRUE(one.ok()) << one.error();
      ASSERT_TRUE(two.ok()) << two.error();
      struct stat st;
      ASSERT_EQ(stat("/dev/ttyS1", &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode));
      struct statfs sf;
      ASSERT_EQ(statfs("/dev/pts", &sf), 0);
      EXPECT_EQ(sf.f_type, 0x1CD1u);  // devpts
      // Only the body's own terminals are there.
      EXPECT_FALSE(sandbox::Exists("/dev/pts/2"));

      EXPECT_EQ(one.Drain(), "");
      for (int i = 0; i < 2; ++i) {
        int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The write includes an embedded NUL; two separate opens and writes must arrive on the
        // other side as eight bytes in order.
        ASSERT_EQ(write(fd, "ab\0c", 4), 4);
        close(fd);
      }
      EXPECT_EQ(one.Drain(), std::string("ab\0cab\0c", 8));
      // Writes to one port never show up on the other.
      EXPECT_EQ(two.Drain(), "");

      int fd = open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      struct termios t;
      ASSERT_EQ(tcgetattr(fd, &t), 0);
      cfsetospeed(&t, B9600);
      // Clearing every local flag turns off canonical mode and echo, so the "x" below comes out on
      // the other side unchanged.
      t.c_lflag = 0;
      ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
      ASSERT_EQ(write(fd, "x", 1), 1);
      close(fd);
      // The settings made through the port path are read back on the Pty's own terminal
      // descriptor, proving both are one terminal.
      ASSERT_EQ(tcgetattr(two.terminal(), &t), 0);
      EXPECT_EQ(cfgetospeed(&t), B9600);
      EXPECT_EQ(t.c_lflag, 0u);
      EXPECT_EQ(two.Drain(), "x");
    }
    // Leaving the scope destroys both Pty objects, and their port paths vanish with them.
    EXPECT_FALSE(sandbox::Exists("/dev/ttyS1"));
    EXPECT_FALSE(sandbox::Exists("/dev/ttyACM0"));
  });
}

// ---------------------------------------------------------------------------

TEST(SandboxVolumes, TmpfsFreeSpaceIsExact) {
  Appliance a;
  // A volume given only a path and a size is a tmpfs, here 64 << 20, that is 67108864 bytes, all
  // free.
  a.AddVolume({"/volume1", 64 << 20})
      .AddVolume({"/volume2", 1 << 20, FsType::kTmpfs, false, "/dev/md2"})
      .AddFile("/volume2/one-page", std::string(100, 'x'))
      .AddFile("/volume2/two-pages", std::string(4097, 'x'))
      .AddDir("/volume2/dir");
  sandbox::Run(a, [] {
    EXPECT_EQ(sandbox::FreeBytes("/volume1"), 64ll << 20);
    // Tmpfs counts whole 4096-byte pages: 100 bytes take one, 4097 bytes take two, the directory
    // none, so free space is 1048576 - 12288 = 1036288.
    EXPECT_EQ(sandbox::FreeBytes("/volume2"), (1ll << 20) - 3 * 4096);
    struct statfs sf;
    ASSERT_EQ(statfs("/volume2", &sf), 0);
    EXPECT_EQ(static_cast<long long>(sf.f_blocks) * sf.f_bsize, 1ll << 20);
    std::string mounts = Slurp("/proc/mounts");
    // The device field given for the volume becomes the mount's source; without one the source is
    // "tmpfs".
    EXPECT_NE(mounts.find("/dev/md2 /volume2 tmpfs "), std::string::npos) << mounts;
    EXPECT_NE(mounts.find("tmpfs /volume1 tmpfs "), std::string::npos) << mounts;
  });
}

TEST(SandboxVolumes, LoopVolumesAndReadOnly) {
  Appliance a;
  // Ext2 and ext4 volumes are backed by loop devices; the read-only flag is applied after the
  // files are laid out.
  a.AddVolume({"/volume1", 32 << 20, FsType::kExt4, false, "/dev/vg1000/lv"})
      .AddVolume({"/volume2", 16 << 20, FsType::kExt2})
      .AddVolume({"/volume3", 1 << 20, FsType::kTmpfs, true})
      .AddVolume({"/volume4", 8 << 20, FsType::kExt2, true})
      .AddFile("/volume3/kept", "laid out before the remount")
      .AddFile("/volume4/kept", "also");
  sandbox::RunInfo info;
  sandbox::Run(
      a,
      [] {
        std::string mounts = Slurp("/proc/mounts");
        EXPECT_NE(mounts.find("/dev/vg1000/lv /volume1 ext4 rw"), std::string::npos) << mounts;
        EXPECT_NE(mounts.find(" /volume2 ext2 rw"), std::string::npos) << mounts;
        EXPECT_NE(mounts.find(" /volume4 ext2 ro"), std::string::npos) << mounts;
        long long free1 = sandbox::FreeBytes("/volume1");
        // File system metadata takes some space, so free space lies between half and all of the 32
        // MiB.
        EXPECT_GT(free1, 16ll << 20);
        EXPECT_LT(free1, 32ll << 20);
        long long free2 = sandbox::FreeBytes("/volume2");
        EXPECT_GT(free2, 14ll << 20);
        EXPECT_LT(free2, 16ll << 20);
        // No reserved blocks: what the caller may use is all that is free.
        struct statfs sf;
        ASSERT_EQ(statfs("/volume2", &sf), 0);
        EXPECT_EQ(sf.f_bavail, sf.f_bfree);
        EXPECT_TRUE(sandbox::WriteFile("/volume2/new", std::string(1 << 20, 'y')));
        // After writing 1 MiB, free space must have fallen by at least 1 MiB.
        EXPECT_LT(sandbox::FreeBytes("/volume2"), free2 - (1ll << 20) + 1);
        for (const char *ro : {"/volume3", "/volume4"}) {
          SCOPED_TRACE(ro);
          EXPECT_NE(Slurp(std::string(ro) + "/kept"), "(absent)");
          EXPECT_FALSE(sandbox::WriteFile(std::string(ro) + "/new", "x"));
          // WriteFile must leave errno from the failing write, EROFS on a read-only volume.
          EXPECT_EQ(errno, EROFS);
        }
      },
      &info);
  // Three loop devices: volumes 1, 2 and 4 are ext file systems, while tmpfs volume 3 needs none.
  EXPECT_EQ(info.loops.size(), 3u);
  // After Run returns, no loop device still has a backing file carrying this run's image tag.
  EXPECT_TRUE(LoopsHolding(info.image_tag).empty());
}

TEST(SandboxPartitions, MountableWithTheirFilesAndNumbers) {
  Appliance a;
  // Files may be named with or without a leading slash; both land at the partition's root, and a
  // third field gives the mode.
  a.AddPartition(
       {"/dev/varkboot2",
        8 << 20,
        {{"zImage", "kernel image"}, {"rd.gz", "ramdisk", 0600}, {"grub/grub.cfg", "cfg"}}})
      .AddPartition({"/dev/varkboot1", 4 << 20, {{"/zImage", "factory kernel"}}})
      .AddPartition({"/dev/md0", 2 << 20, {}, false})
      .AddPartition({"/dev/sda1", 2 << 20});
  sandbox::RunInfo info;
  sandbox::Run(
      a,
      [] {
        {
          sandbox::PartitionMount m("/dev/varkboot2");
          ASSERT_TRUE(m.ok()) << m.error();
          EXPECT_EQ(Slurp(m / "zImage"), "kernel image");
          EXPECT_EQ(Slurp(m / "rd.gz"), "ramdisk");
          EXPECT_EQ(Mode(m / "rd.gz"), S_IFREG | 0600);
          EXPECT_EQ(Slurp(m / "grub/grub.cfg"), "cfg");
          struct statfs sf;
          ASSERT_EQ(statfs(m.dir().c_str(), &sf), 0);
          EXPECT_EQ(sf.f_type, 0xEF53u);
          // ext2 leaves its metadata out of f_blocks.
          EXPECT_LT(static_cast<long long>(sf.f_blocks) * sf.f_bsize, 8ll << 20);
          EXPECT_GT(static_cast<long long>(sf.f_blocks) * sf.f_bsize, 7ll << 20);
        }
        {
          // With false the partition is mounted writable, as the write below shows.
          sandbox::PartitionMount m("/dev/varkboot1", false);
          ASSERT_TRUE(m.ok()) << m.error();
          EXPECT_EQ(Slurp(m / "zImage"), "factory kernel");
          EXPECT_TRUE(sandbox::WriteFile(m / "written", "w"));
        }
        {
          sandbox::PartitionMount m("/dev/varkboot1");
          ASSERT_TRUE(m.ok()) << m.error();
          // Unmounting and mounting again keeps the written file, so writes go to the backing
          // image.
          EXPECT_EQ(Slurp(m / "written"), "w") << "written data stays on the image";
        }
        {
          sandbox::PartitionMount m("/dev/sda1");
          EXPECT_TRUE(m.ok()) << m.error();
        }
        // The all-zero partition is no file system.
        EXPECT_NE(mount("/dev/md0", "/mnt", "ext2", MS_SILENT, nullptr), 0);
        std::string zeros;
        int fd = open("/dev/md0", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char buf[4096];
        bool all_zero = true;
        ssize_t n, total = 0;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
          total += n;
          for (ssize_t i = 0; i < n; ++i) all_zero = all_zero && buf[i] == 0;
        }
        close(fd);
        EXPECT_TRUE(all_zero);
        // The whole device reads back as zeros, 2 << 20, that is 2097152 bytes, the partition's
        // size.
        EXPECT_EQ(total, 2 << 20);
        // Every node is a block device with its loop device's numbers.
        for (const char *dev : {"/dev/varkboot2", "/dev/varkboot1", "/dev/md0", "/dev/sda1"}) {
          SCOPED_TRACE(dev);
          struct stat st;
          ASSERT_EQ(stat(dev, &st), 0);
          EXPECT_TRUE(S_ISBLK(st.st_mode));
          // Major 7 is the Linux loop block device; the node shares the minor of the /dev/loopN it
          // stands for.
          EXPECT_EQ(major(st.st_rdev), 7u);
          std::string loop = "/dev/loop" + std::to_string(minor(st.st_rdev));
          struct stat lst;
          ASSERT_EQ(stat(loop.c_str(), &lst), 0) << loop;
          EXPECT_EQ(lst.st_rdev, st.st_rdev);
          // The kernel's /sys record for that loop device reports the same major:minor pair.
          std::string sys = Slurp("/sys/block/loop" + std::to_string(minor(st.st_rdev)) + "/dev");
          EXPECT_EQ(sys, std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev)) + "\n");
          // What the test process checks after the run to see it released.
          std::string backing =
              Slurp("/sys/block/loop" + std::to_string(minor(st.st_rdev)) + "/loop/backing_file");
          EXPECT_NE(backing.find("updater-sandbox-"), std::string::npos) << backing;
        }
      },
      &info);
  // One loop device per partition, four in all.
  EXPECT_EQ(info.loops.size(), 4u);
  EXPECT_TRUE(LoopsHolding(info.image_tag).empty());
}

// The body leaves a partition mounted and a descriptor open: the namespace's
// end releases the loop device all the same.
TEST(SandboxPartitions, ReleasedWhenTheBodyLeavesThemBusy) {
  Appliance a;
  a.AddPartition({"/dev/varkboot2", 4 << 20, {{"zImage", "k"}}});
  sandbox::RunInfo info;
  bool ok = sandbox::Run(
      a,
      [] {
        mkdir("/tmp/bootmnt", 0755);
        ASSERT_EQ(mount("/dev/varkboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr), 0);
        int fd = open("/tmp/bootmnt/zImage", O_RDONLY);  // deliberately left open
        EXPECT_GE(fd, 0);
      },
      &info);
  EXPECT_TRUE(ok);
  // One partition, one loop device; the mount and open descriptor left behind do not keep it held
  // after Run.
  ASSERT_EQ(info.loops.size(), 1u);
  EXPECT_TRUE(LoopsHolding(info.image_tag).empty());
}

// A flash chip: every partition's node reads and writes its own window of the
// one image, stops at the window's end, and is released after the run.
TEST(SandboxFlash, PartitionsAreWindowsOfOneImage) {
  Appliance a;
  // One 64 KiB image filled with 0xFF, carved into windows given as path, offset and size: mtd0
  // covers 0 to 16 KiB, mtd1 16 to 48 KiB, mtd2 is empty.
  a.AddFlash(
      {64 << 10,
       0xFF,
       {{"/dev/mtd0", 0, 16 << 10}, {"/dev/mtd1", 16 << 10, 32 << 10}, {"/dev/mtd2", 0, 0}}});
  sandbox::RunInfo info;
  sandbox::Run(
      a,
      [] {
        std::string image = sandbox::FlashImage();
        ASSERT_NE(image, "");
        EXPECT_EQ(Slurp(image), std::string(64 << 10, '\xFF'));
        struct Case {
          const char *dev;
          long long size;
        } cases[] = {{"/dev/mtd0", 16 << 10}, {"/dev/mtd1", 32 << 10}, {"/dev/mtd2", 0}};
        for (const Case &c : cases) {
          SCOPED_TRACE(c.dev);
          struct stat st;
          ASSERT_EQ(stat(c.dev, &st), 0);
          EXPECT_TRUE(S_ISBLK(st.st_mode));
          // Reading a node returns exactly its window's size, zero for mtd2.
          EXPECT_EQ(static_cast<long long>(Slurp(c.dev).size()), c.size);
        }
        int fd = open("/dev/mtd1", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Offset 0 of mtd1 is byte 16384 of the image, as the check below confirms.
        EXPECT_EQ(pwrite(fd, "window", 6, 0), 6);
        // A write past the partition's end fails as on flash.
        EXPECT_LT(pwrite(fd, "x", 1, 32 << 10), 1);
        // Syncing pushes the write through to the image file before it is read back.
        EXPECT_EQ(fsync(fd), 0);
        close(fd);
        std::string bytes = Slurp(image);
        EXPECT_EQ(bytes.substr(16 << 10, 6), "window");
        // Bytes from 48 KiB, the end of mtd1 (16 + 32), to the image's end stay 0xFF, 16 KiB of
        // them.
        EXPECT_EQ(bytes.substr(48 << 10), std::string(16 << 10, '\xFF'));
      },
      &info);
  // Each window, the empty one included, takes its own loop device.
  EXPECT_EQ(info.loops.size(), 3u);
  EXPECT_TRUE(LoopsHolding(info.image_tag).empty());
}

// ---------------------------------------------------------------------------
// Syslog capture
// ---------------------------------------------------------------------------

TEST(SandboxSyslog, PrioritiesTextsAndOrder) {
  sandbox::Run(Appliance(), [] {
    // The mark is a position in the captured records; SyslogSince returns only records logged from
    // there on.
    size_t mark = sandbox::SyslogMark();
    syslog(LOG_ERR, "%s:%d first", "updater.c", 12);
    syslog(LOG_DEBUG, "second");
    syslog(LOG_INFO, "third");
    syslog(LOG_AUTH | LOG_ERR, "ERROR: auth error");
    syslog(LOG_AUTH | LOG_INFO, "WARNING: auth info");
    syslog(LOG_ERR, "VARKBootSemGet fail\n");
    std::vector<sandbox::SyslogRecord> r = sandbox::SyslogSince(mark);
    ASSERT_EQ(r.size(), 6u);
    struct Want {
      int priority;
      const char *text;
    } want[] = {{11, "updater.c:12 first"},
                {15, "second"},
                {14, "third"},
                {35, "ERROR: auth error"},
                {38, "WARNING: auth info"},
                {11, "VARKBootSemGet fail\n"}};
    for (size_t i = 0; i < r.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r[i].priority, want[i].priority);
      EXPECT_EQ(r[i].text, want[i].text);
      // The raw record starts with "<priority>", four characters for these two-digit values, for
      // example "<11>".
      EXPECT_EQ(r[i].raw.substr(0, 4), "<" + std::to_string(want[i].priority) + ">");
      EXPECT_EQ(r[i].ident, "sandbox_sandbox_test");
    }
    EXPECT_TRUE(sandbox::HasSyslog(r, LOG_ERR, "first"));
    EXPECT_TRUE(sandbox::HasSyslog(r, LOG_AUTH | LOG_INFO, "auth info"));
    EXPECT_FALSE(sandbox::HasSyslog(r, LOG_INFO, "first"));
    // Exactly six records came after the mark, so none follow them.
    EXPECT_EQ(sandbox::SyslogSince(mark + 6).size(), 0u);

    // A header with its own identity and pid, from another process.
    pid_t child = fork();
    if (child == 0) {
      // LOG_PID adds "[pid]" after the identity, and LOG_AUTHPRIV becomes the default facility for
      // this child's messages.
      openlog("myident", LOG_PID, LOG_AUTHPRIV);
      syslog(LOG_WARNING, "text: with colon");
      _exit(0);
    }
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    r = sandbox::SyslogSince(mark + 6);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].priority, LOG_AUTHPRIV | LOG_WARNING);
    EXPECT_EQ(r[0].ident, "myident");
    // Only the first ": " after the header separates it from the text, so a colon inside the
    // message is kept.
    EXPECT_EQ(r[0].text, "text: with colon");
    EXPECT_NE(r[0].raw.find("myident[" + std::to_string(child) + "]: text"), std::string::npos)
        << r[0].raw;
  });
}

// A sender blocked on a full datagram queue would never return: the body
// would end at its deadline.
TEST(SandboxSyslog, ManyMessagesNeverBlockTheSender) {
  sandbox::Run(Appliance(), [] {
    // Far more than the kernel's datagram queue (10): the drain keeps up.
    for (int i = 0; i < 500; ++i) syslog(LOG_ERR, "message %d", i);
    // A child process logs too.
    pid_t child = fork();
    if (child == 0) {
      for (int i = 0; i < 50; ++i) syslog(LOG_INFO, "child %d", i);
      _exit(0);
    }
    int st;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    std::vector<sandbox::SyslogRecord> r = sandbox::Syslog();
    // 500 from the body plus 50 from the child; any dropped or blocked message would break the
    // count or the order below.
    ASSERT_EQ(r.size(), 550u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(r[i].text, "message " + std::to_string(i));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(r[500 + i].text, "child " + std::to_string(i));
  });
}

// Bodies fork while records keep arriving; the children allocate and log.
// Every fork passes the reader thread's fork handlers: a child that
// inherited the reader halfway through storing a record (an allocator lock
// held), or a handler that left its lock taken, would hang here, and no
// record may be lost on the way.
TEST(SandboxSyslog, ForkWhileRecordsArrive) {
  sandbox::Run(Appliance(), [] {
    pid_t flood = fork();
    if (flood == 0) {
      // Message lengths vary from 0 to 299 extra characters while the rounds below fork.
      for (int i = 0; i < 20000; ++i) {
        syslog(LOG_INFO, "flood %d %s", i, std::string(i % 300, 'f').c_str());
      }
      _exit(0);
    }
    int hung = 0, failed = 0;
    for (int round = 0; round < 300; ++round) {
      pid_t child = fork();
      if (child == 0) {
        alarm(30);  // a child that hangs ends by SIGALRM
        std::vector<std::string> v;
        // Allocations of sizes from 0 to 1999 bytes in the child exercise the allocator right
        // after fork.
        for (int i = 0; i < 64; ++i) v.emplace_back(static_cast<size_t>(i * 37 % 2000), 'c');
        syslog(LOG_ERR, "child %d %zu", round, v.size());
        _exit(0);
      }
      ASSERT_GT(child, 0);
      int st = -1;
      ASSERT_EQ(waitpid(child, &st, 0), child);
      // Death by SIGALRM means the child hung; any other abnormal end or nonzero status counts as
      // failed.
      if (WIFSIGNALED(st) && WTERMSIG(st) == SIGALRM) {
        ++hung;
      } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        ++failed;
      }
    }
    int st;
    ASSERT_EQ(waitpid(flood, &st, 0), flood);
    EXPECT_EQ(hung, 0) << "forked children hung";
    EXPECT_EQ(failed, 0);
    std::vector<sandbox::SyslogRecord> r = sandbox::Syslog();
    // 20000 flood messages plus one from each of the 300 children.
    EXPECT_EQ(r.size(), 20300u);
  });
}

// ---------------------------------------------------------------------------
// Running programs
// ---------------------------------------------------------------------------

TEST(SandboxRun, CapturesEveryProgressRecordOfEveryProcess) {
  sandbox::Run(Appliance(), [] {
    sandbox::RunOptions o;
    // Runs the progress writer program instead of the default updater binary.
    o.binary = PROGRESS_WRITER;
    RunResult r = sandbox::RunUpdater({}, o);
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(r.stdout_text, "done\n");
    // Progress() returns each record as written, padding included; ShortProgress keeps only the
    // first two fields.
    EXPECT_EQ(r.Progress(),
              (std::vector<std::string>{"A:10:      ", "P:0:      ", "P:50:      ", "C:0:      "}))
        << r;
    EXPECT_EQ(r.ShortProgress(), (std::vector<std::string>{"A:10", "P:0", "P:50", "C:0"}));
    ASSERT_EQ(r.progress_writes.size(), 4u);
    // Every record was written at offset 0, overwriting the previous one.
    for (const sandbox::ProgressWrite &w : r.progress_writes) EXPECT_EQ(w.offset, 0);
    EXPECT_EQ(r.progress_writes[0].pid, r.progress_writes[2].pid);
    EXPECT_NE(r.progress_writes[3].pid, r.progress_writes[0].pid) << "written by the child";
    // The file keeps the tail of the longer records.
    EXPECT_EQ(r.progress, "C:0:       ");
    // Writes to other paths are not captured as progress but still land in the file system.
    EXPECT_EQ(sandbox::ReadFile("/tmp/not.progress"), "X:1:      ");
    // RunUpdater places the binary at the package path.
    EXPECT_EQ(sandbox::ReadFile("/volume1/upd@te/updater").has_value(), true);
  });
}

TEST(SandboxRun, ScriptOutputsStatusFilesAndSyslog) {
  Appliance a;
  // The script opens the progress file with 1<>, read-write without truncation, so each record
  // overwrites the start of the last.
  a.AddScript("/volume1/upd@te/updater",
              "#!/bin/sh\n"
              "printf 'A:10:      ' 1<>/tmp/update.progress\n"
              "/usr/bin/printf 'P:100:      ' 1<>/tmp/update.progress\n"
              "printf 'R:0:      ' 1<>/tmp/update.progress\n"
              "printf 'extramsg=\"Please upgrade\"\\n' > /tmp/update.message\n"
              "printf '2024/01/02 03:04:05\\tStart of the update...\\n' >> "
              "/var/log/varkupdate.log\n"
              "logger -p user.err 'from the script'\n"
              "echo \"argv: $0 $*\"\n"
              "echo \"cwd: $(pwd) path: $PATH extra: $EXTRA\"\n"
              "echo oops >&2\n"
              "exit 3\n");
  sandbox::Run(a, [] {
    sandbox::RunOptions o;
    o.binary.clear();  // run the script laid out at the path
    o.env = {"EXTRA=yes"};
    o.cwd = "/volume1";
    RunResult r = sandbox::RunUpdater({"-x", "two words"}, o);
    EXPECT_EQ(r.exit_status, 3) << r;
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.ShortProgress(), (std::vector<std::string>{"A:10", "P:100", "R:0"})) << r;
    // "R:0:      " (10 chars) over "P:100:      " (12 chars) leaves the last two spaces, giving
    // "R:0:" followed by eight spaces.
    EXPECT_EQ(r.progress, "R:0:        ");
    EXPECT_EQ(r.message, "extramsg=\"Please upgrade\"\n");
    // LogTexts strips the date and tab from each log line, leaving the message.
    EXPECT_EQ(r.LogTexts(), std::vector<std::string>{"Start of the update..."});
    // $0 is the script's path, the arguments keep "two words" as one argument, and PATH is the
    // sandbox's own.
    EXPECT_EQ(r.stdout_text,
              "argv: /volume1/upd@te/updater -x two words\n"
              "cwd: /volume1 path: /usr/sbin:/usr/bin:/sbin:/bin extra: yes\n");
    EXPECT_EQ(r.stderr_text, "oops\n");
    EXPECT_TRUE(sandbox::HasSyslog(r.syslog, LOG_ERR, "from the script")) << r;
    // Records logged before the run are not part of its result.
    syslog(LOG_ERR, "after the run");
    // A second run's syslog covers only records from its own run, so the message logged in between
    // is not part of it.
    RunResult again = sandbox::RunUpdater({}, o);
    EXPECT_FALSE(sandbox::HasSyslog(again.syslog, LOG_ERR, "after the run"));
  });
}

TEST(SandboxRun, TimeoutsKillTheProgramAndItsDescendants) {
  Appliance a;
  // Programs that never end on their own: were they not killed at the
  // deadline, the body would end at its own.
  a.AddScript("/usr/bin/hang", "#!/bin/sh\nsleep infinity\n")
      .AddScript("/usr/bin/leave-child", "#!/bin/sh\nsleep infinity &\nexit 0\n")
      .AddScript("/usr/bin/quick", "#!/bin/sh\nexit 0\n");
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      const char *program;
      bool trace;
      int exit_status;
      int signal;
    } cases[] = {
        {"traced hang", "/usr/bin/hang", true, -1, SIGKILL},
        {"untraced hang", "/usr/bin/hang", false, -1, SIGKILL},
        {"traced background child", "/usr/bin/leave-child", true, 0, 0},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      sandbox::RunOptions o;
      o.timeout_ms = 300;
      o.trace = c.trace;
      RunResult r = sandbox::Execute({c.program}, o);
      EXPECT_TRUE(r.timed_out) << r;
      EXPECT_EQ(r.exit_status, c.exit_status) << r;
      EXPECT_EQ(r.signal, c.signal) << r;
    }
    sandbox::RunOptions o;
    RunResult r = sandbox::Execute({"/usr/bin/quick"}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);
    // The body's own SIGCHLD setting neither loses the status nor changes.
    struct sigaction nocldwait = {}, seen;
    // SA_NOCLDWAIT would normally let the kernel reap children without a status; Execute must
    // still report exit 4.
    nocldwait.sa_handler = SIG_IGN;
    nocldwait.sa_flags = SA_NOCLDWAIT;
    ASSERT_EQ(sigaction(SIGCHLD, &nocldwait, nullptr), 0);
    r = sandbox::Execute({"/bin/sh", "-c", "exit 4"}, o);
    EXPECT_EQ(r.exit_status, 4) << r;
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &seen), 0);
    EXPECT_EQ(seen.sa_handler, SIG_IGN);
    EXPECT_TRUE(seen.sa_flags & SA_NOCLDWAIT);
    // Restores default SIGCHLD handling for the runs that follow.
    signal(SIGCHLD, SIG_DFL);
    o.argv0 = "kitty";
    r = sandbox::Execute({"/bin/cat", "/proc/self/cmdline"}, o);
    // cmdline holds NUL-terminated arguments: "kitty" (5+1) and "/proc/self/cmdline" (18+1), 25
    // bytes, with argv0 replacing the program's own name.
    EXPECT_EQ(r.stdout_text, std::string("kitty\0/proc/self/cmdline\0", 25)) << r;
    o.argv0.clear();
    r = sandbox::Execute({"/no/such/program"}, o);
    // A program that cannot be executed yields status 127 and a fixed message on stderr.
    EXPECT_EQ(r.exit_status, 127);
    EXPECT_EQ(r.stderr_text, "sandbox: cannot execute the program\n");
  });
}

TEST(SandboxRun, RealUpdaterRunsFromThePackageDirectory) {
  sandbox::Run(Appliance(), [] {
    for (bool trace : {true, false}) {
      SCOPED_TRACE(trace ? "traced" : "untraced");
      sandbox::RunOptions o;
      o.trace = trace;
      RunResult r = sandbox::RunUpdater({"-h"}, o);
      EXPECT_EQ(r.signal, 0) << r;
      EXPECT_FALSE(r.timed_out) << r;
      // Only that the updater ran to an exit is checked; any status is accepted, with no signal or
      // timeout.
      EXPECT_GE(r.exit_status, 0) << r;
      // The updater is placed at the package path with mode 0755, traced or not.
      EXPECT_EQ(Mode("/volume1/upd@te/updater"), S_IFREG | 0755);
    }
  });
}

// ---------------------------------------------------------------------------
// Failures and cleanup
// ---------------------------------------------------------------------------

TEST(SandboxFailures, BodyFailuresReachTheTest) {
  Nested n = RunNested(Appliance(), [] {
    EXPECT_EQ(1 + 1, 3) << "nonfatal marker";
    // The fatal assertion returns from the body lambda, so the ADD_FAILURE after it never runs.
    ASSERT_TRUE(false) << "fatal marker";
    ADD_FAILURE() << "never reached";
  });
  ASSERT_TRUE(n.returned) << n.failures;
  EXPECT_FALSE(n.ok);
  // Reported failures carry this file's name and their fatal or nonfatal tag.
  EXPECT_NE(n.failures.find("sandbox_test.cpp"), std::string::npos) << n.failures;
  EXPECT_NE(n.failures.find(":nonfatal: "), std::string::npos) << n.failures;
  EXPECT_NE(n.failures.find("nonfatal marker"), std::string::npos) << n.failures;
  EXPECT_NE(n.failures.find(":fatal: "), std::string::npos) << n.failures;
  EXPECT_NE(n.failures.find("fatal marker"), std::string::npos) << n.failures;
  EXPECT_EQ(n.failures.find("never reached"), std::string::npos) << n.failures;

  // A passing body yields ok and no failure text at all.
  Nested passing = RunNested(Appliance(), [] { EXPECT_EQ(1 + 1, 2); });
  EXPECT_TRUE(passing.ok) << passing.failures;
  EXPECT_EQ(passing.failures, "");
}

TEST(SandboxFailures, HasFailureWorksInsideTheBody) {
  Nested n = RunNested(Appliance(), [] {
    EXPECT_FALSE(::testing::Test::HasFailure());
    ADD_FAILURE() << "first";
    // The second failure is added only if HasFailure sees the first inside the body.
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "HasFailure saw it";
  });
  EXPECT_NE(n.failures.find("HasFailure saw it"), std::string::npos) << n.failures;
}

// A body that dies or hangs fails the case, and its loop devices are
// released all the same.
TEST(SandboxFailures, CrashedKilledOrHungBodiesFailAndReleaseLoops) {
  struct Case {
    const char *label;
    void (*body)();
    int timeout;
    const char *expect;
  } cases[] = {
      {"killed", [] { kill(getpid(), SIGKILL); }, 60, "killed by signal 9"},
      {"exits", [] { _exit(5); }, 60, "exited with status 5"},
      {"crash", [] { __builtin_trap(); }, 60, "the sandbox body did not return"},
      {"hangs", [] { pause(); }, 1, "did not end within 1 s"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Appliance a;
    a.AddPartition({"/dev/varkboot2", 2 << 20}).AddVolume({"/volume1", 2 << 20, FsType::kExt2});
    a.timeout_seconds = c.timeout;
    // A hung body that were not ended at its deadline would hang the case.
    Nested n = RunNested(a, c.body);
    ASSERT_TRUE(n.returned) << n.failures;
    EXPECT_FALSE(n.ok);
    EXPECT_NE(n.failures.find(c.expect), std::string::npos) << n.failures;
    // Two loop devices: the partition and the ext2 volume.
    EXPECT_EQ(n.info.loops.size(), 2u);
    EXPECT_TRUE(LoopsHolding(n.info.image_tag).empty());
    // timed_out is set only for the hang case, the one with a 1 s timeout.
    EXPECT_EQ(n.info.timed_out, c.timeout == 1);
  }
}

TEST(SandboxFailures, SandboxThatCannotBeBuiltFailsLoudly) {
  struct Case {
    const char *label;
    Appliance appliance;
    std::function<void()> before;
    const char *expect;
  } cases[] = {
      {"not root", Appliance(), [] { (void)!setresuid(65534, 65534, 65534); }, "needs root"},
      {"bad volume", Appliance().AddVolume({"/volume1", 1000}), nullptr,
       "size must be a multiple of 4096"},
      {"bad copy", Appliance().AddCopy("/usr/bin/x", "/no/such/file"), nullptr, "/no/such/file"},
      {"missing stand-in", Appliance().AddStandin("/sbin/sfdisk", "no-such-standin"), nullptr,
       STANDINS_DIR "/no-such-standin"},
      {"bad partition", Appliance().AddPartition({"dev/varkboot2", 1 << 20}), nullptr,
       "absolute device path"},
      {"second thread", Appliance(), [] { static std::thread t([] { pause(); }); },
       "single-threaded"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    bool ran = false;
    Nested n = RunNested(
        c.appliance, [&ran] { ran = true; }, c.before);
    ASSERT_TRUE(n.returned) << n.failures;
    EXPECT_FALSE(n.ok);
    // In every case the body is not expected to pass, and the failure text must name the cause.
    EXPECT_NE(n.failures.find(c.expect), std::string::npos) << n.failures;
  }
}

// After the updater and a script writing every status path ran in the
// sandbox, none of those paths appeared on the host.
TEST(SandboxHost, HostIsUntouched) {
  const char *paths[] = {"/tmp/update.progress",
                         "/tmp/update.message",
                         "/var/log/varkupdate.log",
                         "/etc.defaults",
                         "/initrd",
                         "/volume1",
                         "/tmp/bootmnt",
                         "/dev/varkboot2",
                         "/tmpRoot",
                         "/etc/varkinfo.conf",
                         "/run/sandbox-mnt"};
  std::vector<bool> before;
  // Records which paths existed before, since only those absent on the host before the run must
  // still be absent after it.
  for (const char *p : paths) before.push_back(sandbox::Exists(p));
  Appliance a;
  a.SetVarkinfo("unique", "vark_x86_test")
      .SetEtcVarkinfo("unique", "vark_x86_test")
      .SetVersion("buildnumber", "7321")
      .AddPartition({"/dev/varkboot2", 2 << 20, {{"zImage", "k"}}})
      .AddScript("/usr/bin/writer",
                 "#!/bin/sh\n"
                 "printf 'A:10:      ' > /tmp/update.progress\n"
                 "echo x > /tmp/update.message\n"
                 "echo x >> /var/log/varkupdate.log\n"
                 "mkdir -p /tmp/bootmnt /tmpRoot && mount /dev/varkboot2 /tmp/bootmnt\n"
                 "echo y > /tmp/bootmnt/new\n");
  // Runs the real updater with two arguments and a script that writes status files and mounts the
  // partition.
  bool ok = sandbox::Run(a, [] {
    for (const char *arg : {"-h", "-z"}) {
      RunResult r = sandbox::RunUpdater({arg});
      EXPECT_EQ(r.signal, 0) << r;
    }
    RunResult w = sandbox::Execute({"/usr/bin/writer"});
    EXPECT_EQ(w.exit_status, 0) << w;
    // Mounted read-write at /tmp/bootmnt, so it can only be mounted again
    // read-write.
    sandbox::PartitionMount m("/dev/varkboot2", false);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(sandbox::ReadFile(m / "new"), "y\n");
  });
  EXPECT_TRUE(ok);
  for (size_t i = 0; i < std::size(paths); ++i) {
    SCOPED_TRACE(paths[i]);
    if (!before[i]) {
      EXPECT_FALSE(sandbox::Exists(paths[i]));
    }
  }
}

// A program in the appliance that chroots into a subdirectory without
// changing its working directory still stands at the appliance's root; ".."
// from there must not climb out of it to the host's file systems.
TEST(SandboxHost, DotDotNeverLeavesTheAppliance) {
  sandbox::Run(Appliance(), [] {
    struct stat root;
    // The appliance root's device and inode, recorded before the child chroots.
    ASSERT_EQ(stat("/", &root), 0);
    ASSERT_EQ(mkdir("/tmp/jail", 0755), 0);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
      // 0: stayed in the appliance's root; 1: climbed elsewhere; 2: error.
      char verdict = 2;
      // chroot without chdir leaves the working directory outside the new root; sixteen ".." steps
      // try to climb from there.
      if (chroot("/tmp/jail") == 0) {
        for (int i = 0; i < 16; ++i) (void)!chdir("..");
        struct stat here;
        if (stat(".", &here) == 0) {
          // 0 when the directory reached is the appliance's root, 1 when it is anywhere else.
          verdict = here.st_dev == root.st_dev && here.st_ino == root.st_ino ? 0 : 1;
        }
      }
      (void)!write(fds[1], &verdict, 1);
      _exit(0);
    }
    close(fds[1]);
    // Starts at 3, a value the child never writes, so a missing byte is visible.
    char verdict = 3;
    EXPECT_EQ(read(fds[0], &verdict, 1), 1);
    close(fds[0]);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(verdict, 0) << "0: stays at the appliance's root, 1: left it, 2: error";
    // The root is the overlay and nothing of the host is mounted above it.
    std::string mounts = Slurp("/proc/self/mountinfo");
    // Mount info lists root and mount point as "/" for the root mount, and the file system type
    // after " - " must be overlay.
    EXPECT_NE(mounts.find(" / / "), std::string::npos) << mounts;
    EXPECT_NE(mounts.find(" - overlay overlay "), std::string::npos) << mounts;
  });
}

// Whatever a test runs (the host's own modprobe, reboot or hwclock
// included), no process of the appliance holds the capabilities that act on
// the host's kernel, nor can any program it executes gain them.
TEST(SandboxHost, NoCapabilityReachesTheHostKernel) {
  sandbox::Run(Appliance(), [] {
    const struct {
      const char *name;
      int cap;
    } caps[] = {{"CAP_SYS_MODULE", CAP_SYS_MODULE},
                {"CAP_SYS_BOOT", CAP_SYS_BOOT},
                {"CAP_SYS_TIME", CAP_SYS_TIME},
                {"CAP_SYS_RAWIO", CAP_SYS_RAWIO}};
    // "CapEff:\t<hex>" and the like of a /proc/<pid>/status text.
    auto mask = [](const std::string &status, const char *key) {
      size_t at = status.find(std::string("\n") + key + ":\t");
      // The value starts after "\n", the key, ":" and a tab, that is key length plus 3; for
      // "CapEff" that is 9 characters past the match.
      return at == std::string::npos ? ~0ull
                                     : strtoull(status.c_str() + at + strlen(key) + 3, nullptr, 16);
    };
    std::string own = Slurp("/proc/self/status");
    RunResult shell = sandbox::Execute({"/bin/sh", "-c", "cat /proc/self/status"});
    ASSERT_EQ(shell.exit_status, 0) << shell;
    for (const auto &c : caps) {
      SCOPED_TRACE(c.name);
      const unsigned long long bit = 1ull << c.cap;
      // PR_CAPBSET_READ returns 0 when the capability is not in the bounding set.
      EXPECT_EQ(prctl(PR_CAPBSET_READ, c.cap, 0, 0, 0), 0);
      for (const char *key : {"CapEff", "CapPrm", "CapBnd"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(mask(own, key) & bit, 0u) << own;
        // The shell's status shows the sets of a program the body executes, which must lack the
        // same bits.
        EXPECT_EQ(mask(shell.stdout_text, key) & bit, 0u) << shell.stdout_text;
      }
    }
    // Still root with the rest: mounts and device nodes work.
    EXPECT_NE(mask(own, "CapEff") & (1ull << CAP_SYS_ADMIN), 0u);
    // CAP_MKNOD stays effective, so device nodes can still be created.
    EXPECT_NE(mask(own, "CapEff") & (1ull << CAP_MKNOD), 0u);
    // A kernel built without modules answers ENOSYS before it asks.
    errno = 0;
    // Loading a null module image is refused with EPERM or ENOSYS.
    EXPECT_EQ(syscall(SYS_init_module, nullptr, 0ul, ""), -1);
    EXPECT_TRUE(errno == EPERM || errno == ENOSYS) << strerror(errno);
  });
}

}  // namespace
