// The sandbox appliance: runs test code and the real `updater` executable
// against a fake appliance that has the appliance's real absolute paths,
// without touching the host.
//
// A case describes the appliance, then runs a body inside it:
//
//   TEST(Startup, InvalidOptionWritesProgress) {
//     sandbox::Appliance a;
//     a.SetVarkinfo("unique", "vark_x86_test")      // /etc.defaults/varkinfo.conf
//      .SetVersion("buildnumber", "7321")           // /etc.defaults/VERSION
//      .AddVolume({"/volume1", 64 << 20})           // tmpfs of exactly 64 MiB
//      .AddPartition({"/dev/varkboot2", 8 << 20, {{"zImage", "kernel"}}});
//     sandbox::Run(a, [] {
//       sandbox::RunResult r = sandbox::RunUpdater({"-z"});
//       EXPECT_EQ(r.exit_status, 255) << r;
//       EXPECT_EQ(r.ShortProgress(), std::vector<std::string>{"A:-21"}) << r;
//       EXPECT_TRUE(sandbox::HasSyslog(r.syslog, LOG_ERR, "invalid option")) << r;
//     });
//   }
//
// What Run() builds, in a child process (the test process itself is never
// changed):
// - private mount, IPC and PID namespaces; the body runs in a process of its
//   own under a small init (pid 1) that reaps orphans and kills what is left
//   at the end;
// - an overlay over the host's root file system whose upper layer is a tmpfs,
//   made the root of the mount namespace (pivot_root) with the host's own
//   root detached: every path can be created, replaced or removed, and no
//   "..", chroot or mount inside reaches a file system of the host (but the
//   read-only binds below). Run from a chroot (a package builder's), the
//   overlay lies over the chroot's root and still replaces the namespace's
//   top, not the chroot's root, which hangs inside a file system of the host;
// - the build tree bound read-only at "/.sandbox/build" and the source tree
//   at "/.sandbox/source", directories of the sandbox's own that no path of
//   the appliance uses, wherever the checkout and the build are (under /tmp,
//   /run or /var/log, which the appliance covers with fresh tmpfs, or in a
//   chroot): nothing of the host appears at its own path. Tests name the
//   build's files by their paths inside, which the build defines:
//     PROJECT_BINARY_DIR   "/.sandbox/build"
//     PROJECT_SOURCE_DIR   "/.sandbox/source"
//     UPDATER_BINARY       the `updater` executable
//     STANDINS_DIR         the stand-ins ("/.sandbox/build/standins")
//     TEST_PROGRAM         the running test program itself
//     PROGRESS_WRITER      a program of tests/sandbox/ (<name>_main.cpp is
//                          <NAME>), for the sandbox's own tests; likewise
//                          UPDATER_FACTORY_MODEL, a program of tests/updater/
//   These paths exist only inside a body (and while the appliance is laid
//   out, for Copy sources); never ask /proc/self/exe inside, which names the
//   program from outside the appliance's root;
// - fresh proc and read-only sysfs; fresh tmpfs on /tmp, /var/log and /run;
//   a private tmpfs /dev holding null, zero, full, random, urandom, tty, the
//   fd/stdin/stdout/stderr links, shm/, the syslog socket "/dev/log" and the
//   partitions' block nodes (a body adds serial ports with Pty);
// - a tmpfs over /proc/sys/kernel, where "vark_install_flag" and
//   "vark_hw_version" are plain files (a few kernel values such as
//   osrelease, pid_max and cap_last_cap are copied there as well; nothing
//   else under /proc/sys/kernel exists);
// - umask 022, RLIMIT_CORE 0, working directory "/";
// - root with every capability but CAP_SYS_MODULE, CAP_SYS_BOOT,
//   CAP_SYS_TIME and CAP_SYS_RAWIO, which are also out of the bounding set:
//   no process in the appliance loads kernel modules, reboots, sets the
//   clock or does raw I/O on the host, whatever it runs.
// /proc/mounts inside lists the overlay "/", proc, sysfs, the tmpfs mounts
// above, the read-only binds of the two trees (the host's device names,
// types and options) and the appliance's volumes.
//
// Results of the body reach the test: every GoogleTest failure in the body
// (EXPECT_*, ASSERT_*, ADD_FAILURE, also from helpers; HasFailure() works as
// usual inside) is reported again in the test process with its file and line.
// A body that crashes, exits, is killed or outlives Appliance::timeout_seconds
// fails the test, and so does a sandbox that cannot be built (not root, no
// overlay, no loop device): the reason is printed, nothing is ever skipped.
// In sanitizer builds the body process runs LeakSanitizer before it ends.
//
// Rules:
// - Call library code inside a body, not in the test process. The library
//   caches capability flags and other state in process-wide variables, and
//   the fixed /tmp names are shared; every Run forks a fresh body from the
//   test process (ctest runs each case in a process of its own), so a body
//   never sees what an earlier body cached or wrote, but it does inherit
//   whatever the test process itself cached. Do not call Run from a body,
//   nor from a process with more than one thread.
// - The body is ordinary C++ running in the sandbox: call library functions
//   directly, read files with ReadFile(), run programs with RunUpdater() or
//   Execute(). RunUpdater() and Execute() set SIGCHLD to its default action
//   while they wait and restore the body's setting afterwards.
// - Loop devices (partitions and ext volumes) are taken free from the whole
//   machine, set to clear themselves when their last user goes, and detached
//   at the end; Run() fails the test when one is still attached afterwards.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <syslog.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {

// ---------------------------------------------------------------------------
// The appliance
// ---------------------------------------------------------------------------

// A regular file. Parent directories are created (mode 0755) as needed; the
// mode is set exactly (umask does not apply), owner root.
struct File {
  std::string path;
  std::string content{};
  mode_t mode = 0644;
};

struct Dir {
  std::string path;
  mode_t mode = 0755;
};

struct Symlink {
  std::string path;
  std::string target;
};

struct Fifo {
  std::string path;
  mode_t mode = 0644;
};

// A copy of a file that exists in the sandbox when it is laid out (a file of
// the host, a stand-in program under STANDINS_DIR, the updater binary).
struct Copy {
  std::string path;
  std::string source;
  mode_t mode = 0755;
};

enum class FsType { kTmpfs, kExt2, kExt4 };

// A work volume mounted at `mount_point`.
// - kTmpfs: "size=<size_bytes>"; size_bytes must be a multiple of 4096.
//   statfs reports f_bsize 4096 and f_blocks * f_bsize == size_bytes; an empty
//   volume has f_bavail * f_bsize == size_bytes, and every regular file takes
//   ceil(size / 4096) blocks while directories and symbolic links take none.
// - kExt2 / kExt4: a loop image of exactly size_bytes, made with
//   "mke2fs -t ext2|ext4 -m 0" (no reserved blocks, so f_bavail == f_bfree);
//   the file system's own metadata (and the ext4 journal) take part of the
//   size, and statfs leaves that metadata out of f_blocks too. Read the exact
//   figure with FreeBytes() inside the body.
// The mount source seen in /proc/mounts is `device` when given (for a loop
// image a block node of that name is created), else "tmpfs" or
// "/dev/loopN". Files laid out under the mount point land on the volume;
// `read_only` remounts it read-only after the layout.
struct Volume {
  std::string mount_point;
  uint64_t size_bytes = 0;
  FsType type = FsType::kTmpfs;
  bool read_only = false;
  std::string device{};
};

// A partition: an ext2 loop image of exactly size_bytes, holding `files`
// (paths relative to its root, e.g. "zImage" or "grub/grub.cfg"), reachable
// as the block node `device` (e.g. "/dev/varkboot2", "/dev/md0") whose
// major:minor are those of its loop device. With formatted == false the image
// is all zero bytes and cannot be mounted.
struct Partition {
  std::string device;
  uint64_t size_bytes = 4 << 20;
  std::vector<File> files{};
  bool formatted = true;
};

// A flash chip for models that keep their system in flash partitions: one
// image of size_bytes, every byte `fill` at the start, and per partition a
// block node `device` (e.g. "/dev/mtd0") over the bytes [offset, offset +
// size) of the image. Each node is a loop device (taken and released as the
// partitions' are) whose reads and writes hit the image and end at the
// partition's end, as on flash; a size of 0 makes an empty device. Inside the
// body the image is the file FlashImage() names, and a test's simulator of the
// flash controller moves a partition's window with LOOP_SET_STATUS64 on its
// node.
struct FlashPartition {
  std::string device;
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct Flash {
  uint64_t size_bytes = 0;
  unsigned char fill = 0xFF;
  std::vector<FlashPartition> partitions{};
};

// key="value" lines of a key/value file, in the order the keys were set.
struct KeyFile {
  std::string path;
  std::vector<std::pair<std::string, std::string>> keys;
};

// The appliance's own accounts (see Appliance).
inline constexpr char kTestUser[] = "tester";
inline constexpr uid_t kTestUid = 1500;
inline constexpr gid_t kTestGid = 1500;
inline constexpr char kTestExtraGroup[] = "testers";
inline constexpr gid_t kTestExtraGid = 1501;
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// The description of one case. Defaults: a normal (non-installer) appliance,
// i.e. "/initrd" exists; "/proc/sys/kernel/vark_install_flag" holds "0";
// no "vark_hw_version", no system information or VERSION file, no volumes.
//
// Every case also gets the appliance's stand-in programs "/usr/bin/cksum",
// "/sbin/sfdisk", "/sbin/insmod" and "/sbin/rmmod" (from STANDINS_DIR), and
// "/sbin/modprobe", "/sbin/reboot", "/sbin/halt", "/sbin/poweroff" and
// "/sbin/shutdown" are scripts that refuse to run, so nothing reaches the
// host's kernel; a case replaces them with its own files or removes them.
//
// Every case has accounts of its own, never the host's: "/etc/passwd" and
// "/etc/group" hold root (0:0), the test account kTestUser (kTestUid, group
// kTestUser kTestGid, also a member of kTestExtraGroup kTestExtraGid) and
// "nobody" (kNobodyUid, group "nogroup" kNobodyGid), and "/etc/nsswitch.conf"
// looks accounts up in these files only. A case that needs other accounts
// gives these files itself with AddFile.
//
// Layout order: removals, "/initrd", volumes (mounted), directories, default
// programs and accounts (above), files,
// key files (appended to a file of the same path given by AddFile, else
// created), copies, symbolic links, FIFOs, partitions' and flash partitions'
// block nodes; finally read-only volumes are remounted read-only.
struct Appliance {
  bool installer = false;                        // true: no "/initrd"
  std::optional<std::string> hw_version;         // /proc/sys/kernel/vark_hw_version
  std::optional<std::string> install_flag{"0"};  // /proc/sys/kernel/vark_install_flag
  std::vector<std::string> removed;              // paths removed from the host's image
  std::vector<Dir> dirs;
  std::vector<File> files;
  std::vector<KeyFile> key_files;
  std::vector<Copy> copies;
  std::vector<Symlink> symlinks;
  std::vector<Fifo> fifos;
  std::vector<Volume> volumes;
  std::vector<Partition> partitions;
  std::optional<Flash> flash;
  int timeout_seconds = 60;  // the whole Run, layout included

  Appliance &Installer(bool yes = true);
  Appliance &HwVersion(std::string model);  // writes "<model>\n"
  Appliance &Remove(std::string path);      // e.g. a host program: "/sbin/sfdisk"
  Appliance &AddDir(std::string path, mode_t mode = 0755);
  Appliance &AddFile(std::string path, std::string content, mode_t mode = 0644);
  Appliance &AddSymlink(std::string path, std::string target);
  Appliance &AddFifo(std::string path, mode_t mode = 0644);
  Appliance &AddVolume(Volume volume);
  Appliance &AddPartition(Partition partition);
  Appliance &AddFlash(Flash flash);
  // key="value" into `path`; setting a key again replaces its value in place.
  Appliance &SetKey(std::string path, std::string key, std::string value);
  Appliance &SetVarkinfo(std::string key, std::string value);     // /etc.defaults/varkinfo.conf
  Appliance &SetEtcVarkinfo(std::string key, std::string value);  // /etc/varkinfo.conf
  Appliance &SetVersion(std::string key, std::string value);      // /etc.defaults/VERSION
  // Programs: a copy of any file, a stand-in built from standins/<name>.cpp,
  // or a shell script (text starting with "#!/bin/sh"), all mode 0755.
  Appliance &AddCopy(std::string path, std::string source, mode_t mode = 0755);
  Appliance &AddStandin(std::string path, const std::string &name);
  Appliance &AddScript(std::string path, std::string text);
};

// What the test process learns about a Run besides failures.
struct RunInfo {
  bool body_finished = false;  // the body returned and reported
  bool timed_out = false;
  std::string image_tag;   // part of every loop image's file name
  std::vector<int> loops;  // loop device numbers taken
};

// Builds the appliance and runs body inside it (see the top of this file).
// Returns true when the body ran to its end without a failure. All failures
// are also reported to GoogleTest in this process.
bool Run(const Appliance &appliance, const std::function<void()> &body, RunInfo *info = nullptr);

// For a test process's child that has unshared its mount namespace
// (unshare(CLONE_NEWNS)) to mount things of its own: makes every mount of
// the namespace private, so that nothing mounted there reaches the host,
// also in a chroot, whose root need not be a mount point and whose mounts
// above it cannot be named from inside (the process leaves for the
// namespace's top and comes back). False with *err set on failure.
bool MakeMountsPrivate(std::string *err);

// ---------------------------------------------------------------------------
// Inside the body
// ---------------------------------------------------------------------------

// One datagram received on "/dev/log".
struct SyslogRecord {
  int priority = -1;  // facility | level, e.g. 11 = LOG_USER | LOG_ERR
  std::string ident;  // program name of the header
  std::string text;   // the message after "<PRI>TIMESTAMP ident[pid]: ",
                      // byte for byte (a newline in the format stays)
  std::string raw;    // the whole datagram
};

// All records so far, in arrival order. Every call first waits until each
// message that was sent before it has been stored (see SyslogSync).
std::vector<SyslogRecord> Syslog();
// A mark for SyslogSince(): the number of records so far.
size_t SyslogMark();
std::vector<SyslogRecord> SyslogSince(size_t mark);
// Waits until every datagram sent before this call has been stored.
void SyslogSync();
// SyslogSync() in a body process; nothing elsewhere. Not needed for a safe
// fork(): every fork() in a body process (a test's or the library's) waits
// until the reader thread has stored the record at hand, so a child never
// inherits it halfway through an allocation and may call malloc, syslog()
// and the like freely.
void SyslogSettle();
// True when a record has this priority (LOG_USER is added to a bare level)
// and its text contains `part`.
bool HasSyslog(const std::vector<SyslogRecord> &records, int priority, const std::string &part);
// How many of the records HasSyslog() would accept.
int CountSyslog(const std::vector<SyslogRecord> &records, int priority, const std::string &part);

// One write(2)-family call of any traced process on "/tmp/update.progress".
struct ProgressWrite {
  pid_t pid = 0;
  long long offset = 0;  // pwrite's offset, else the descriptor's position
  std::string data;      // the bytes written
};

struct RunOptions {
  // Where the program is run from: argv[0], and the directory the updater
  // takes as its update package directory.
  std::string path = "/volume1/upd@te/updater";
  // Copied to `path` (mode 0755, parents created) before the run; empty: run
  // whatever is at `path`. Any file visible in the sandbox, e.g. a script
  // laid out by the appliance or UPDATER_BINARY (the default).
  std::string binary = UPDATER_BINARY;
  // argv[0] as the program sees it, when not empty (e.g. "updater" without a
  // directory); the file executed is still `path` (argv[0] of Execute).
  std::string argv0;
  // Environment: PATH=/usr/sbin:/usr/bin:/sbin:/bin, ASAN_OPTIONS,
  // UBSAN_OPTIONS and LSAN_OPTIONS of the test process, then these.
  std::vector<std::string> env;
  std::string cwd = "/";
  int timeout_ms = 30000;
  // Trace the program and its children with ptrace to capture every write to
  // "/tmp/update.progress". LeakSanitizer cannot run in a traced process, so
  // a traced run gets detect_leaks=0 appended to ASAN_OPTIONS; set false to
  // run with leak checking (progress then only holds the final file).
  bool trace = true;
};

struct RunResult {
  int exit_status = -1;    // exit status when it exited, else -1
  int signal = 0;          // the signal that ended it, else 0
  bool timed_out = false;  // killed at the deadline (it or a descendant)
  std::string stdout_text;
  std::string stderr_text;
  std::vector<ProgressWrite> progress_writes;  // in order, every process
  std::optional<std::string> progress;         // "/tmp/update.progress" after the run
  std::optional<std::string> message;          // "/tmp/update.message"
  std::optional<std::string> update_log;       // "/var/log/varkupdate.log"
  std::vector<SyslogRecord> syslog;            // records sent during the run
  std::vector<std::string> argv;

  // The data of every progress write, in order.
  std::vector<std::string> Progress() const;
  // The same with the trailing ":" and blanks removed: "A:10", "C:-26".
  std::vector<std::string> ShortProgress() const;
  // The update log's texts without their time stamps (the part after the
  // first tab of each line).
  std::vector<std::string> LogTexts() const;
  std::vector<std::string> SyslogTexts() const;
};
std::ostream &operator<<(std::ostream &os, const RunResult &r);

// Runs the updater: copies options.binary to options.path and runs it there
// with `args`. A traced run waits for the program and every process it
// started (all are killed at the deadline); an untraced run waits for the
// program only (its process group is killed at the deadline). stdin is
// /dev/null; stdout and stderr are captured. A traced run waits with
// waitpid(-1): do not keep other children of the body running across it.
RunResult RunUpdater(const std::vector<std::string> &args, const RunOptions &options = {});
// Runs argv[0] (a path in the sandbox) as it is, ignoring options.path and
// options.binary, with the same capture.
RunResult Execute(const std::vector<std::string> &argv, const RunOptions &options = {});

// Small file helpers for bodies. ReadFile gives nullopt when the file cannot
// be read; WriteFile creates parents and sets the mode exactly.
std::optional<std::string> ReadFile(const std::string &path);
bool WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
bool Exists(const std::string &path);  // lstat succeeds
// statfs(path): f_bavail * f_bsize, or -1.
long long FreeBytes(const std::string &path);
// Fills the file system of dir with a file of its own ("filler" under dir)
// that leaves `room` bytes free; with room 0, until not a byte more fits,
// root's reserve included.
void Fill(const std::string &dir, long long room);
// Mounts whose mount point is exactly `dir` in this process's mount table
// (/proc/self/mountinfo); -1 when the table cannot be read.
int MountCount(const std::string &dir);
// Value of the boot partitions' lock (the System V semaphore with key
// 0x9335808), or -1 when the set does not exist.
int BootSemValue();

// The appliance's flash image inside the body ("" without a flash).
std::string FlashImage();

// Mounts a partition's block node read-only (or read-write) on a private
// directory under /run/sandbox-mnt for inspection, unmounts on destruction.
// It takes no boot lock and never uses "/tmp/bootmnt".
class PartitionMount {
 public:
  explicit PartitionMount(const std::string &device, bool read_only = true);
  ~PartitionMount();
  PartitionMount(const PartitionMount &) = delete;
  PartitionMount &operator=(const PartitionMount &) = delete;
  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }
  const std::string &dir() const { return dir_; }
  std::string operator/(const std::string &name) const { return dir_ + "/" + name; }

 private:
  bool ok_ = false;
  std::string dir_;
  std::string error_;
};

// A pseudo-terminal standing in for a serial port of the appliance (e.g.
// "/dev/ttyS1"): its terminal side is bound over an empty file at `path`,
// and this object holds the controlling side. The first Pty of a body mounts
// a private devpts instance on "/dev/pts" (the host's terminals are never
// reachable). The object keeps a descriptor of the terminal side open, so
// the terminal keeps its settings and nothing is hung up between the opens
// of the code under test. Body only; the destructor unbinds and removes
// `path`.
class Pty {
 public:
  explicit Pty(const std::string &path);
  ~Pty();
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;
  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }
  // The terminal side, for tcgetattr() and tcsetattr().
  int terminal() const { return terminal_; }
  // Every byte written to the terminal side since the last Drain(), in
  // order. Writes a marker through the terminal side and reads the
  // controlling side up to it, so whatever was written before the call is
  // there and nothing is waited for by time (the marker, "[DRAIN]", passes
  // every output mode but those that delay or drop bytes). An empty
  // optional when the marker did not come back within 10 seconds.
  std::optional<std::string> Drain();

 private:
  bool ok_ = false;
  std::string path_;
  std::string error_;
  int controller_ = -1;
  int terminal_ = -1;
  bool bound_ = false;
};

}  // namespace sandbox
