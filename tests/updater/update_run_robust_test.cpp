// The update run when it is killed, step by step, in the sandbox appliance
// with the sample package; and the progress file under a reader that polls
// it while a run writes it.
//
// One table holds every step that changes state. Each row stops the
// updater deterministically at its step: the program the step runs is
// replaced in the appliance by a stand-in that reports through a FIFO and
// then waits for ever, and the updater is killed with SIGKILL as soon as the
// report arrives (the stand-in after it, so that the step's own program never
// runs). Afterwards the boot files are whole somewhere: the old set or the
// new one on the boot partition, or the old set in the backup folder. A
// second run of the same package then ends with 0 and leaves the boot
// partition, the factory partition, the work volume and the system partition
// as an uninterrupted run of it leaves them (the one run in the same
// appliance first, from the same starting state): every file, its owner,
// group and mode, and for the package's own files, in the package or staged,
// their times. Where a row tries a second run that fails late first, that
// run leaves the volumes as an uninterrupted run that fails so.
//
// What an error of each step does (its exit status, last record and the
// boot partition) is tested elsewhere: each row here names the rows of
// update_run_test.cpp's failure tables (UpdateRunFailure, UpdateRunDump) or
// its test UpdateRunLoggedFailures that make its step fail; the rows that
// kill the take-back of an archive which a run that did not end moved name
// StagingTakeBack of staging_test.cpp, where that take-back fails (from a
// directory at the staged name: StagingEarlier).
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/checksum.h"
#include "tests/sandbox/pattern.h"
#include "tests/sandbox/sample_package.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/tree.h"
#include "updater/boot_files.h"

namespace {

using sandbox::RunResult;
using Strings = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

constexpr char kProgress[] = "/tmp/update.progress";
constexpr const char *kObsoleteArchives[] = {"i211Tools.tgz", "i211-tools.txz",
                                             "realtek-r8168-pg-tools.txz"};

// ---------------------------------------------------------------------------
// Stopping the updater at a step

// A program of the appliance replaced for one run. A call whose arguments
// ("$*") match `when`, a shell case pattern, either stops for good (the first
// such call only: it runs `first`, shell commands in which "$orig" is the
// program itself, then reports its pid through kReached and waits on a FIFO
// that nobody ever opens for writing) or, with `fails`, ends with status 1.
// Every other call runs the program itself.
struct Gate {
  std::string program;
  std::string when;
  bool fails = false;
  std::string first = "";  // an initializer: gates may leave it out (-Wextra)
};

constexpr char kGateDir[] = "/run/gate";
constexpr char kReached[] = "/run/gate/reached";
constexpr char kHold[] = "/run/gate/hold";
// The updater's own stopping point (updater_gated_main.cpp).
constexpr char kPoint[] = "/run/gate/point";

std::string Original(size_t i, const Gate &g) {
  return std::string(kGateDir) + "/orig" + std::to_string(i) + "/" +
         g.program.substr(g.program.rfind('/') + 1);
}

// Gives `to` the times of `from`: a program of the package keeps its own
// across its gate.
void CopyTimes(const std::string &from, const std::string &to) {
  struct stat st;
  ASSERT_EQ(stat(from.c_str(), &st), 0) << from;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, to.c_str(), times, 0), 0) << to;
}

void InstallGates(const std::vector<Gate> &gates) {
  ASSERT_EQ(system("/bin/mkdir -p /run/gate"), 0);
  for (const char *fifo : {kReached, kHold}) {
    if (!sandbox::Exists(fifo)) {
      ASSERT_EQ(mkfifo(fifo, 0600), 0) << strerror(errno);
    }
  }
  for (size_t i = 0; i < gates.size(); ++i) {
    const Gate &g = gates[i];
    const std::optional<std::string> program = sandbox::ReadFile(g.program);
    ASSERT_TRUE(program) << g.program;
    ASSERT_TRUE(sandbox::WriteFile(Original(i, g), *program, 0755));
    CopyTimes(g.program, Original(i, g));
    const std::string action = g.fails ? "  exit 1 ;;\n"
                                       : "  if /bin/mkdir " + std::string(kGateDir) + "/fired" +
                                             std::to_string(i) + " 2>/dev/null; then\n    " +
                                             g.first + "\n    echo $$ > " + kReached +
                                             "\n    read _ < " + kHold + "\n  fi ;;\n";
    ASSERT_TRUE(sandbox::WriteFile(g.program,
                                   "#!/bin/sh\norig=" + Original(i, g) + "\ncase \"$*\" in\n" +
                                       g.when + ")\n" + action + "esac\nexec \"$orig\" \"$@\"\n",
                                   0755));
  }
}

void RemoveGates(const std::vector<Gate> &gates) {
  for (size_t i = 0; i < gates.size(); ++i) {
    const std::optional<std::string> program = sandbox::ReadFile(Original(i, gates[i]));
    ASSERT_TRUE(program);
    ASSERT_TRUE(sandbox::WriteFile(gates[i].program, *program, 0755));
    CopyTimes(Original(i, gates[i]), gates[i].program);
  }
}

// The process whose parent is `parent`, or 0: the updater that RunUpdater
// started (the body has no other child meanwhile).
pid_t ChildOf(pid_t parent) {
  pid_t found = 0;
  DIR *d = opendir("/proc");
  if (!d) return 0;
  while (struct dirent *e = readdir(d)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string stat =
        sandbox::ReadFile(std::string("/proc/") + e->d_name + "/stat").value_or("");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      found = atoi(e->d_name);
      break;
    }
  }
  closedir(d);
  return found;
}

// Waits, beside the run, for a gate's report; then kills the updater with
// SIGKILL and only after it the stand-in, so that the updater never sees the
// step end.
class Killer {
 public:
  Killer() : fd_(open(kReached, O_RDWR | O_CLOEXEC)), thread_([this] { Wait(); }) {}
  ~Killer() { Finish(); }
  // After the run: true when a gate was reached and the updater killed there.
  bool Finish() {
    if (thread_.joinable()) {
      // A run that never reached its gate leaves the thread waiting.
      if (write(fd_, "0\n", 2) != 2) abort();
      thread_.join();
      close(fd_);
    }
    return killed_;
  }

 private:
  void Wait() {
    std::string line;
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') line += c;
    const pid_t gate = atoi(line.c_str());
    if (gate <= 0) return;
    const pid_t updater = ChildOf(getpid());
    if (updater <= 0 || kill(updater, SIGKILL) != 0) return;
    kill(gate, SIGKILL);
    killed_ = true;
  }

  int fd_;
  bool killed_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The appliance's state, kept and put back

constexpr const char *kPartitions[] = {"/dev/varkboot2", "/dev/varkboot1", "/dev/md0"};
constexpr char kInitialVolume[] = "/run/initial-volume";
// The sample's volume, which holds the package, and the second work volume
// (another file system) that some rows stage on.
constexpr const char *kVolumes[] = {"/volume1", "/volume2"};

// The partitions' raw images and a copy of the volumes.
struct Initial {
  std::map<std::string, std::string> images;
};

Initial KeepInitial() {
  Initial s;
  for (const char *dev : kPartitions) {
    const std::optional<std::string> image = sandbox::ReadFile(dev);
    EXPECT_TRUE(image && !image->empty()) << dev;
    s.images[dev] = image.value_or("");
  }
  for (const std::string v : kVolumes) {
    if (!sandbox::Exists(v)) continue;
    const std::string copy = kInitialVolume + v;
    EXPECT_EQ(system(("/bin/mkdir -p " + copy + " && /bin/cp -a " + v + "/. " + copy).c_str()), 0);
  }
  return s;
}

void PutBack(const Initial &s) {
  for (const std::string v : kVolumes) {
    if (!sandbox::Exists(v)) continue;
    ASSERT_EQ(system(("find " + v + " -mindepth 1 -maxdepth 1 ! -name lost+found -exec rm -rf {} +")
                         .c_str()),
              0);
    ASSERT_EQ(system(("/bin/cp -a " + (kInitialVolume + v) + "/. " + v + "/").c_str()), 0);
  }
  for (const auto &kv : s.images) {
    const int fd = open(kv.first.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << kv.first << ": " << strerror(errno);
    EXPECT_EQ(pwrite(fd, kv.second.data(), kv.second.size(), 0),
              static_cast<ssize_t>(kv.second.size()))
        << kv.first;
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
  }
}

// fn(dir) with dir the files of a partition: through the mount that a
// killed run left of it ("/tmp/bootmnt", "/tmpRoot"), where there is one (a
// second mount of a mounted partition, even read-only, is refused), else
// through a read-only inspection mount.
template <typename Fn>
auto OnPartition(const std::string &device, const Fn &fn) -> decltype(fn(std::string())) {
  const std::string mounts = sandbox::ReadFile("/proc/self/mounts").value_or("");
  for (const char *dir : {"/tmp/bootmnt", "/tmpRoot"}) {
    if (mounts.find(device + " " + dir + " ") != std::string::npos) return fn(dir);
  }
  sandbox::PartitionMount m(device);
  EXPECT_TRUE(m.ok()) << m.error();
  return m.ok() ? fn(m.dir()) : decltype(fn(std::string())){};
}

Tree FilesOf(const std::string &device) {
  return OnPartition(device, [](const std::string &dir) { return tree::Snapshot(dir); });
}

// Owner, group and mode of an entry ("<uid>:<gid> <mode>"), and with timed
// its modification time; never the access time.
std::string AttributesOf(const struct stat &st, bool timed) {
  char text[96];
  snprintf(text, sizeof text, "%u:%u %04o", st.st_uid, st.st_gid, st.st_mode & 07777);
  std::string shown = text;
  if (timed) {
    snprintf(text, sizeof text, " mtime %lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec),
             st.st_mtim.tv_nsec);
    shown += text;
  }
  return shown;
}

// Every entry below dir in one walk: its files as tree::Snapshot gives them,
// and the attributes of each, with the modification time where
// timed(name) holds.
struct Scan {
  Tree files;
  Tree attributes;
};

Scan ScanOf(const std::string &dir,
            const std::function<bool(const std::string &, const struct stat &)> &timed) {
  Scan s;
  tree::Walk(dir, [&](const std::string &name, const std::string &path, const struct stat &st) {
    s.files[name] = tree::Shown(path, st);
    s.attributes[name] = AttributesOf(st, timed(name, st));
  });
  return s;
}

// The package's own files on a volume, in the package or staged: their
// times are the package's. The package directory's own times change with
// every run that takes something out of it, and the harness copies the
// package's "updater" in before every run; what a run writes itself (a
// checksum file, an unpacked archive, the boot files) has the times of its
// writing, and so has a directory at the staged archive's name, which a
// moved archive enters and leaves.
bool PackagesOwn(const std::string &name, const struct stat &st) {
  if (name.rfind("upd@te/", 0) == 0) return name != "upd@te/updater";
  if (name == "VarkUpgrade.tar.gz" && S_ISDIR(st.st_mode)) return false;
  for (const char *staged : {"VarkUpgrade.tar.gz", "VarkUpgradePackages", "VarkUpgradeIndexdb.txz",
                             "VarkUpgradeVarkhdpackImg.txz"}) {
    if (name == staged || name.rfind(std::string(staged) + "/", 0) == 0) return true;
  }
  return false;
}

bool Untimed(const std::string &, const struct stat &) { return false; }

// What a run leaves behind. The staged archive's checksum file draws its
// sample at random: only its checksum, size and name are compared (and,
// after a run that succeeded, the file must verify). The attributes are
// those of the partitions ("boot/", "factory/", "system/") and the volumes
// ("/volume1/...").
struct Outcome {
  Tree boot;
  Tree factory;
  Tree volume;
  Tree system;
  Tree attributes;
};

Outcome Take(bool succeeded = true) {
  Outcome o;
  const struct {
    const char *shown;
    const char *device;
    Tree Outcome::*files;
  } partitions[] = {{"boot", "/dev/varkboot2", &Outcome::boot},
                    {"factory", "/dev/varkboot1", &Outcome::factory},
                    {"system", "/dev/md0", &Outcome::system}};
  for (const auto &p : partitions) {
    // Files and attributes from one mount of the partition.
    const Scan s =
        OnPartition(p.device, [](const std::string &dir) { return ScanOf(dir, Untimed); });
    o.*p.files = s.files;
    for (const auto &kv : s.attributes)
      o.attributes[std::string(p.shown) + "/" + kv.first] = kv.second;
  }
  for (const std::string v : kVolumes) {
    Scan s = ScanOf(v, PackagesOwn);
    Tree &volume = s.files;
    auto it = volume.find("checksum.vark");
    if (it != volume.end()) {
      if (succeeded) {
        EXPECT_EQ(VARKChecksumVerifyDir(v.c_str()), 0) << it->second;
      }
      std::string fields;
      char crc[32], size[32], name[256];
      if (sscanf(it->second.c_str(), "%31s %31s %255s", crc, size, name) == 3)
        fields = std::string(crc) + " " + size + " " + name;
      it->second = fields;
    }
    for (const auto &kv : volume) o.volume[v + "/" + kv.first] = kv.second;
    for (const auto &kv : s.attributes) o.attributes[v + "/" + kv.first] = kv.second;
  }
  return o;
}

// The volumes of an outcome: their files and attributes alone, the
// checksum file that a failed staging leaves left out.
Outcome VolumesAfterAFailure(const Outcome &o) {
  Outcome v;
  auto keep = [](const std::string &name) {
    return name[0] == '/' && name.substr(name.find('/', 1)) != "/checksum.vark";
  };
  for (const auto &kv : o.volume)
    if (keep(kv.first)) v.volume.insert(kv);
  for (const auto &kv : o.attributes)
    if (keep(kv.first)) v.attributes.insert(kv);
  return v;
}

// The names whose entries differ, with the start of each side.
std::string Diff(const Tree &got, const Tree &want) {
  auto shown = [](const Tree &t, const std::string &name) {
    auto it = t.find(name);
    if (it == t.end()) return std::string("(absent)");
    std::string s = it->second.substr(0, 40);
    for (char &c : s)
      if (!isprint(static_cast<unsigned char>(c))) c = '.';
    return "\"" + s + (it->second.size() > 40 ? "...\"" : "\"");
  };
  std::string out;
  Tree all = got;
  all.insert(want.begin(), want.end());
  for (const auto &kv : all) {
    auto g = got.find(kv.first);
    auto w = want.find(kv.first);
    if (g != got.end() && w != want.end() && g->second == w->second) continue;
    out += "\n  " + kv.first + ": " + shown(got, kv.first) + ", wanted " + shown(want, kv.first);
  }
  return out;
}

void ExpectSame(const Outcome &got, const Outcome &want) {
  EXPECT_TRUE(got.boot == want.boot) << "boot partition:" << Diff(got.boot, want.boot);
  EXPECT_TRUE(got.factory == want.factory)
      << "factory partition:" << Diff(got.factory, want.factory);
  EXPECT_TRUE(got.volume == want.volume) << "work volume:" << Diff(got.volume, want.volume);
  EXPECT_TRUE(got.system == want.system) << "system partition:" << Diff(got.system, want.system);
  EXPECT_TRUE(got.attributes == want.attributes)
      << "owners, modes and times:" << Diff(got.attributes, want.attributes);
}

// The boot files of a partition's snapshot: the obsolete driver archives
// left out.
Tree BootSet(Tree t) {
  for (const char *name : kObsoleteArchives) t.erase(name);
  return t;
}

// What the backup folder holds when it holds the whole old set: the files
// the partition had (before) of every row whose file the package brings.
Tree OldBackup(const Tree &before) {
  Tree t;
  for (const PatchInfo &row : kBootPatchTemplate) {
    if (!sandbox::Exists(std::string(sample::kPackageDir) + "/" + row.file)) continue;
    auto it = before.find(row.part);
    if (it != before.end()) t[row.part] = it->second;
  }
  return t;
}

// The backup folder's copies (its own bookkeeping, hidden names, left out).
Tree BackupCopies(const std::string &folder) {
  Tree t;
  for (const auto &kv : tree::Snapshot(folder))
    if (kv.first[0] != '.') t.insert(kv);
  return t;
}

// The backup folder on the work volume of a run with args.
std::string BackupFolder(const Strings &args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-v") return args[i + 1] + "/varkb@ckup";
  return sample::kBackupDir;
}

// ---------------------------------------------------------------------------
// The table

// The boot partition right after the kill.
enum class Boot {
  kOld,    // the old boot files, every one as before the run
  kNew,    // the new set, as the uninterrupted run leaves it
  kMixed,  // some files new, some old: the backup folder holds the old set
};

struct Kill {
  const char *name;
  std::string step;
  // Where a test makes the step fail: rows and tests of update_run_test.cpp
  // unless another file is named.
  const char *errors;
  Strings args;
  std::function<void(sample::Package *, sample::ApplianceOptions *, sandbox::Appliance *)> setup;
  std::function<void()> prepare;  // in the body, part of the starting state of every run
  std::vector<Gate> gates;        // the killed run's stand-ins
  bool biosFails;                 // the killed run's BIOS update fails (it rolls back)
  std::string lastRecord;         // of the killed run ("" none; "%" any text)
  Boot boot;
  bool backupOld;  // "varkb@ckup" holds the complete old set (and says so)
  // What a second run that fails late (its BIOS update) puts back on the
  // boot partition, where the row tries one before the run that succeeds.
  std::optional<Boot> failedRerun = std::nullopt;
  // Where the killed run stops in a file operation of its own, for the
  // updater built to stop there (updater_gated_main.cpp): "<call> <when>
  // <path pattern>"; empty: nowhere.
  std::string point = "";
};

void PrintTo(const Kill &k, std::ostream *os) { *os << k.name; }

void Ordinary(sample::Package *, sample::ApplianceOptions *, sandbox::Appliance *) {}
// More than the volume holds when unpacked: the system archive is moved.
void Moved(sample::Package *p, sample::ApplianceOptions *, sandbox::Appliance *) {
  p->package_kib = 200000;
}
void Nothing() {}

Gate Stop(const std::string &program, const std::string &when) { return {program, when, false}; }
// The system archive moved onto a work volume of another file system than
// the package's.
void MovedAcross(sample::Package *p, sample::ApplianceOptions *o, sandbox::Appliance *a) {
  Moved(p, o, a);
  a->AddVolume({"/volume2", 32 << 20});
}
// A run that did not end has moved the archive there.
void ArchiveOnVolume2() {
  ASSERT_EQ(system("/bin/mv /volume1/upd@te/hda1.tgz /volume2/VarkUpgrade.tar.gz"), 0);
}
// Where a take-back into the package fails: the archive is staged where it
// stands.
constexpr char kTakeBackFails[] =
    "StagingTakeBack (staging_test.cpp): a take-back that fails stages the archive where it "
    "stands";

// A row that kills, in the updater's own file operation at point, the
// take-back of the archive that a run which did not end moved onto a work
// volume of another file system; when says how far the take-back got, and
// failedRerun is the row's.
Kill TakenBack(const char *name, const char *when, const char *point,
               std::optional<Boot> failedRerun = std::nullopt) {
  return {name,
          std::string("the archive that a run which did not end moved, taken back, ") + when,
          kTakeBackFails,
          {"-v", "/volume2"},
          MovedAcross,
          ArchiveOnVolume2,
          {},
          false,
          "C:0",
          Boot::kNew,
          true,
          failedRerun,
          point};
}

// A run that did not end has moved the archive into root's own directory
// that stood at its staged name on volume (mv put it inside, under its own
// name), and did not take it back.
void ArchiveInDirectoryOn(const std::string &volume) {
  ASSERT_EQ(system(("/bin/mkdir -m 0755 " + volume +
                    "/VarkUpgrade.tar.gz && /bin/mv /volume1/upd@te/hda1.tgz " + volume +
                    "/VarkUpgrade.tar.gz/hda1.tgz")
                       .c_str()),
            0);
}
constexpr char kTakeBackFromDirectory[] =
    "StagingEarlier.DirectoryAtTheMovedNameGivesTheArchiveBack (staging_test.cpp): what cannot "
    "go back from the directory is not staged";

// A work volume of another file system than the package's, with room to
// unpack.
void Across(sample::Package *, sample::ApplianceOptions *, sandbox::Appliance *a) {
  a->AddVolume({"/volume2", 32 << 20});
}
// A run that did not end has moved the packages there.
void PackagesOnVolume2() {
  ASSERT_EQ(system("/bin/mv /volume1/upd@te/packages /volume2/VarkUpgradePackages"), 0);
}

// A system archive that unpacks to 4 MiB.
void LargeArchive(sample::Package *p, sample::ApplianceOptions *, sandbox::Appliance *) {
  p->archive_bytes = 4 << 20;
}
// The number that the package's VERSION gives for key.
int64_t VersionNumber(const std::string &key) {
  const std::string text =
      sandbox::ReadFile(std::string(sample::kPackageDir) + "/VERSION").value_or("");
  const size_t at = text.find("\n" + key + "=\"");
  EXPECT_NE(at, std::string::npos) << key;
  return at == std::string::npos ? 0 : atoll(text.c_str() + at + key.size() + 3);
}
// The work volume keeps room to unpack the archive with 1 MiB to spare (and
// what the boot stage's backup takes before the choice): an earlier
// unpacking left there, whole or half, would leave too little.
void JustEnoughRoom() {
  const int64_t needKiB = VersionNumber("extractsize") + VersionNumber("packageextractsize") +
                          VersionNumber("indexdbextractsize") +
                          VersionNumber("varkhdpackimgextractsize");
  sandbox::Fill("/volume1", (needKiB + 10240 + 1024 + 64) << 10);
}

const Kill kKills[] = {
    {"DriverArchive",
     "driver archives removed from the boot partition",
     "DriverArchives",
     {},
     [](sample::Package *, sample::ApplianceOptions *o, sandbox::Appliance *) {
       for (const char *name : kObsoleteArchives) o->extra_boot_files.push_back({name, "tools"});
     },
     Nothing,
     {Stop("/usr/bin/rm", "'-f /tmp/bootmnt/i211-tools.txz'")},
     false,
     "",
     Boot::kOld,
     false},
    {"Backup",
     "boot files backed up",
     "Backup",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/cp", "'-f /tmp/bootmnt/rd.gz /volume1/varkb@ckup'*")},
     false,
     "P:30",
     Boot::kOld,
     false},
    {"InstallFirstFile",
     "boot file installed: zImage",
     "InstallRestoredAtOnce, InstallBootPartitionFull",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/cp", "'-f zImage /tmp/bootmnt'")},
     false,
     "P:40",
     Boot::kOld,
     true},
    {"InstallSecondFile",
     "boot file installed: rd.gz",
     "InstallRestoredAtOnce, InstallBootPartitionFull",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/cp", "'-f rd.gz /tmp/bootmnt'")},
     false,
     "P:40",
     Boot::kMixed,
     true,
     Boot::kOld},
    {"InstallThirdFile",
     "boot file installed: grub_cksum.vark",
     "InstallRestoredAtOnce, InstallBootPartitionFull",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/cp", "'-f grub_cksum.vark /tmp/bootmnt'")},
     false,
     "P:40",
     Boot::kMixed,
     true},
    {"InstallRemoval",
     "boot file installed: VERSION removed",
     "InstallRestoredAtOnce, InstallBootPartitionFull",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/rm", "'-f /tmp/bootmnt/VERSION'")},
     false,
     "P:40",
     Boot::kMixed,
     true},
    {"InstallChecksumFile",
     "boot file installed: checksum.vark",
     "InstallRestoredAtOnce, InstallBootPartitionFull",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/cp", "'-f /tmp/checksum.vark.tmp /tmp/bootmnt/checksum.vark'")},
     false,
     "P:40",
     Boot::kMixed,
     true,
     Boot::kOld},
    {"InstallSync",
     "boot files installed: synced",
     "InstallRestoredAtOnce, InstallBootPartitionFull",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/sync", "''")},
     false,
     "P:40",
     Boot::kNew,
     true},
    {"Verification",
     "verification",
     "VerifyFailsFiveTimes, GroupVerifyFails",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/cksum", "'-o 3 /tmp/bootmnt/'*")},
     false,
     "P:60",
     Boot::kNew,
     true},
    {"GroupSpecialFactory",
     "factory step (group update: the factory partition's files)",
     "GroupSpecialFactory, GroupSpecialFactoryNoMount",
     {"-g"},
     [](sample::Package *p, sample::ApplianceOptions *, sandbox::Appliance *) {
       p->extra.push_back({".update_varkboot1", ""});
       p->extra.push_back({"grub.conf", "new boot loader configuration\n"});
     },
     Nothing,
     {Stop("/usr/bin/cp", "'-af zImage /tmp/bootmnt/zImage'")},
     false,
     "P:80",
     Boot::kNew,
     false},
    {"Bios",
     "BIOS step",
     "BiosRollsBack, BiosWithoutMountableBoot, GroupBios",
     {},
     Ordinary,
     Nothing,
     {Stop("/volume1/upd@te/H2OFFT-Lx64", "'bios.ROM -BIOS -ALL -N'")},
     false,
     "P:80",
     Boot::kNew,
     true},
    {"MigrationBackup",
     "migration backup",
     "MigrationOnDualHead, SmallUpdateMigrationOnDualHead, UpdateRunLoggedFailures",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/cp", "'-f -- zImage /tmpRoot/.vark/patch'")},
     false,
     "C:0",
     Boot::kNew,
     true},
    {"Unpack",
     "system archive unpacked",
     "StagingRollsBack, UnpackVolumeFull",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/xz", "'-cd -- /volume1/upd@te/hda1.tgz'")},
     false,
     "C:0",
     Boot::kNew,
     true},
    {"Move",
     "system archive moved",
     "MoveFails",
     {},
     Moved,
     Nothing,
     {Stop("/usr/bin/mv", "'-f /volume1/upd@te/hda1.tgz /volume1/VarkUpgrade.tar.gz'")},
     false,
     "C:0",
     Boot::kNew,
     true},
    {"MovedArchiveChecksum",
     "system archive moved: its checksum file",
     "MovedArchiveChecksumFails",
     {},
     Moved,
     Nothing,
     {Stop("/usr/bin/cksum", "'-o 3 VarkUpgrade.tar.gz'")},
     false,
     "C:0",
     Boot::kNew,
     true,
     Boot::kOld},
    {"PackagesMoved",
     "package archive moved: packages",
     "UpdateRunLoggedFailures",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/mv", "'-f /volume1/upd@te/packages /volume1/VarkUpgradePackages'")},
     false,
     "C:70",
     Boot::kNew,
     true},
    {"IndexdbMoved",
     "package archive moved: indexdb.txz",
     "UpdateRunLoggedFailures",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/mv", "'-f /volume1/upd@te/indexdb.txz '*")},
     false,
     "C:70",
     Boot::kNew,
     true},
    {"HdpackMoved",
     "package archive moved: varkhdpack_img.txz",
     "UpdateRunLoggedFailures",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/mv", "'-f /volume1/upd@te/varkhdpack_img.txz '*")},
     false,
     "C:70",
     Boot::kNew,
     true,
     Boot::kOld},
    {"DumpScript",
     "database dump script",
     "UpdateRunDump/ScriptFails, UpdateRunDump/BuildNotANumber",
     {},
     [](sample::Package *, sample::ApplianceOptions *o, sandbox::Appliance *a) {
       o->installed_build = "5873";
       a->Installer()
           .AddScript("/usr/vark/etc.defaults/rc.sysv/S20pgsql.sh", "#!/bin/sh\nexit 0\n")
           .AddScript("/usr/bin/pg_dumpall", "#!/bin/sh\nexit 0\n")
           .AddDir("/volume1/@database/pgsql")
           .AddSymlink("/var/services/pgsql", "/volume1/@database/pgsql");
     },
     Nothing,
     {Stop("/usr/vark/etc.defaults/rc.sysv/S20pgsql.sh", "start")},
     false,
     "C:100",
     Boot::kNew,
     true},
    // The backup folder is no complete backup any more once its removal
    // has begun: a later run takes a new one.
    {"BackupFolderRemoved",
     "removal of the backup folder",
     "UpdateRunLoggedFailures",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/rm", "'-rf /volume1/varkb@ckup'")},
     false,
     "R:0",
     Boot::kNew,
     false},
    {"RollbackRestore",
     "rollback restore",
     "RestoreFailsKeepsBackup, BiosRollsBack",
     {},
     Ordinary,
     Nothing,
     {Stop("/usr/bin/cp", "'-f /volume1/varkb@ckup/rd.gz /tmp/bootmnt/rd.gz'")},
     true,
     "P:80",
     Boot::kMixed,
     true,
     Boot::kOld},
    {"RollbackRemovesStagedFiles",
     "rollback's removal of the staged files",
     "StagedFilesNotRemoved, BiosRollsBack",
     {},
     Ordinary,
     [] {
       ASSERT_TRUE(sandbox::WriteFile("/volume1/VarkUpgradePackages/Old.spk", "earlier run\n"));
     },
     {Stop("/usr/bin/rm", "'-rf /volume1/VarkUpgradePackages'")},
     true,
     "P:80",
     Boot::kOld,
     true},
    {"StagingMovesArchiveBack",
     "staging's removal of the staged files: the moved archive put back",
     "MovedArchiveChecksumFails",
     {},
     Moved,
     Nothing,
     {{"/usr/bin/cksum", "'-o 3 VarkUpgrade.tar.gz'", true}},
     false,
     "C:0",
     Boot::kNew,
     true,
     std::nullopt,
     "renameat before /volume1/VarkUpgrade.tar.gz"},
    // Across file systems the put-back copies: killed in the middle of its
    // copy, it leaves no part of the archive under the package's name, and
    // the second run stages the whole archive, not half of it.
    {"StagingMovesArchiveBackAcrossFileSystems",
     "staging's removal of the staged files: the moved archive put back, cut short",
     "MovedArchiveChecksumFails",
     {"-v", "/volume2"},
     MovedAcross,
     Nothing,
     {{"/usr/bin/cksum", "'-o 3 VarkUpgrade.tar.gz'", true}},
     false,
     "C:0",
     Boot::kNew,
     true,
     std::nullopt,
     "sendfile half /volume1/upd@te/.putback/hda1.tgz"},
    TakenBack("ArchiveTakenBackAcrossFileSystems", "cut short",
              "sendfile half /volume1/upd@te/.putback/hda1.tgz"),
    TakenBack("ArchiveTakenBackBeforeItsRename", "not yet renamed",
              "renameat before /volume1/upd@te/.putback/hda1.tgz"),
    TakenBack("ArchiveTakenBackBeforeTheVolumesCopyGoes", "the volume's copy not yet removed",
              "unlinkat before /volume2/VarkUpgrade.tar.gz"),
    // The archive that a run which did not end left in root's own directory
    // at its staged name goes back into the package before the staging; an
    // uninterrupted run from there unpacks it beside that directory.
    {"ArchiveTakenBackFromADirectoryBeforeItsRename",
     "the archive that a run which did not end moved into a directory at its staged name, taken "
     "back, not yet renamed",
     kTakeBackFromDirectory,
     {},
     Ordinary,
     [] { ArchiveInDirectoryOn("/volume1"); },
     {},
     false,
     "C:0",
     Boot::kNew,
     true,
     std::nullopt,
     "renameat before /volume1/VarkUpgrade.tar.gz/hda1.tgz"},
    {"ArchiveTakenBackFromADirectoryAcrossFileSystems",
     "the archive that a run which did not end moved into a directory at its staged name, taken "
     "back across file systems, cut short",
     kTakeBackFromDirectory,
     {"-v", "/volume2"},
     Across,
     [] { ArchiveInDirectoryOn("/volume2"); },
     {},
     false,
     "C:0",
     Boot::kNew,
     true,
     std::nullopt,
     "sendfile half /volume1/upd@te/.putback/hda1.tgz"},
    {"ArchiveTakenBackFromADirectoryBeforeTheVolumesCopyGoes",
     "the archive that a run which did not end moved into a directory at its staged name, taken "
     "back across file systems, the volume's copy not yet removed",
     kTakeBackFromDirectory,
     {"-v", "/volume2"},
     Across,
     [] { ArchiveInDirectoryOn("/volume2"); },
     {},
     false,
     "C:0",
     Boot::kNew,
     true,
     std::nullopt,
     "unlinkat before /volume2/VarkUpgrade.tar.gz/hda1.tgz"},
    // On one file system the put-back is a rename: killed before it, the
    // next run finds the packages on the volume and puts them back.
    {"PackagesPutBackBeforeItsRename",
     "the rollback's put-back of the packages that a run which did not end moved, not yet "
     "renamed",
     "BiosRollsBack",
     {},
     Ordinary,
     [] { ASSERT_EQ(system("/bin/mv /volume1/upd@te/packages /volume1/VarkUpgradePackages"), 0); },
     {},
     true,
     "P:80",
     Boot::kOld,
     true,
     std::nullopt,
     "renameat before /volume1/VarkUpgradePackages"},
    {"PackagesPutBackAcrossFileSystems",
     "the rollback's put-back of the packages that a run which did not end moved across file "
     "systems, cut short",
     "BiosRollsBack",
     {"-v", "/volume2"},
     Across,
     PackagesOnVolume2,
     {},
     true,
     "P:80",
     Boot::kOld,
     true,
     std::nullopt,
     "sendfile half /volume1/upd@te/.putback/packages/*"},
    {"PackagesPutBackAcrossFileSystemsRemovingTheVolumesCopy",
     "the rollback's put-back of the packages that a run which did not end moved across file "
     "systems, the volume's copy being removed",
     "BiosRollsBack",
     {"-v", "/volume2"},
     Across,
     PackagesOnVolume2,
     {},
     true,
     "P:80",
     Boot::kOld,
     true,
     // The package has the packages again; a rerun that fails before its
     // staging leaves nothing of their old copy on the volume either.
     Boot::kOld,
     "unlinkat after /volume2/.VarkUpgrade.tmp/VarkUpgradePackages/*"},
    // A copy gives owners, modes and times last: one killed before them is
    // whole by content, and its source on the volume is copied again.
    TakenBack("ArchiveTakenBackBeforeItsOwnerModeAndTimes",
              "copied but not yet given its owner, mode and times",
              "fchown before /volume1/upd@te/.putback/hda1.tgz", Boot::kOld),
    {"PackagesPutBackAcrossFileSystemsBeforeTheirOwnerModeAndTimes",
     "the rollback's put-back of the packages that a run which did not end moved across file "
     "systems, copied but the directory not yet given its owner, mode and times",
     "BiosRollsBack",
     {"-v", "/volume2"},
     Across,
     PackagesOnVolume2,
     {},
     true,
     "P:80",
     Boot::kOld,
     true,
     Boot::kOld,
     "fchown before /volume1/upd@te/.putback/packages"},
    // The forward moves onto a work volume of another file system: the copy
    // grows in the volume's work folder, is synced and renamed into place,
    // and only then does the source leave the package (a directory renamed
    // away first). Killed anywhere, the second run stages every file.
    {"ArchiveMovedAcrossFileSystemsCutShort",
     "system archive moved across file systems: killed in its copy",
     "MoveFails",
     {"-v", "/volume2"},
     MovedAcross,
     Nothing,
     {},
     false,
     "C:0",
     Boot::kNew,
     true,
     std::nullopt,
     "sendfile half /volume2/.VarkUpgrade.tmp/VarkUpgrade.tar.gz"},
    {"ArchiveMovedAcrossFileSystemsBeforeTheSourceGoes",
     "system archive moved across file systems: in place, the package's not yet removed",
     "MoveFails",
     {"-v", "/volume2"},
     MovedAcross,
     Nothing,
     {},
     false,
     "C:0",
     Boot::kNew,
     true,
     std::nullopt,
     "unlinkat before /volume1/upd@te/hda1.tgz"},
    {"ArchiveMovedAcrossFileSystemsBeforeItsChecksum",
     "system archive moved across file systems: the package's removed, no checksum file yet",
     "MovedArchiveChecksumFails",
     {"-v", "/volume2"},
     MovedAcross,
     Nothing,
     {},
     false,
     "C:0",
     Boot::kNew,
     true,
     std::nullopt,
     "unlinkat after /volume1/upd@te/hda1.tgz"},
    {"PackagesMovedAcrossFileSystemsCutShort",
     "packages moved across file systems: killed in their copy",
     "UpdateRunLoggedFailures",
     {"-v", "/volume2"},
     Across,
     Nothing,
     {},
     false,
     "C:70",
     Boot::kNew,
     true,
     std::nullopt,
     "sendfile half /volume2/.VarkUpgrade.tmp/VarkUpgradePackages/*"},
    {"PackagesMovedAcrossFileSystemsBeforeTheirRename",
     "packages moved across file systems: copied, not yet renamed into place",
     "UpdateRunLoggedFailures",
     {"-v", "/volume2"},
     Across,
     Nothing,
     {},
     false,
     "C:70",
     Boot::kNew,
     true,
     std::nullopt,
     "renameat before /volume2/.VarkUpgrade.tmp/VarkUpgradePackages"},
    {"PackagesMovedAcrossFileSystemsBeforeTheSourceGoes",
     "packages moved across file systems: in place, the package's not yet renamed away",
     "UpdateRunLoggedFailures",
     {"-v", "/volume2"},
     Across,
     Nothing,
     {},
     false,
     "C:70",
     Boot::kNew,
     true,
     std::nullopt,
     "renameat before /volume1/upd@te/packages"},
    // Where a build still ran mv for this move, mv is stopped in the same
    // state: its copy complete, the source's removal begun.
    {"PackagesMovedAcrossFileSystemsSourceBeingRemoved",
     "packages moved across file systems: the package's being removed",
     "UpdateRunLoggedFailures",
     {"-v", "/volume2"},
     Across,
     Nothing,
     {{"/usr/bin/mv", "'-f /volume1/upd@te/packages /volume2/VarkUpgradePackages'", false,
       "/bin/cp -a \"$2\" \"$3\" && /bin/rm \"$2\"/Backup.spk"}},
     false,
     "C:70",
     Boot::kNew,
     true,
     std::nullopt,
     "unlinkat after /volume1/upd@te/.discard/packages/*"},
    // The staged archive's checksum file is written in the volume's work
    // folder, which the next run clears, never beside the old one.
    {"ChecksumFileWritten",
     "system archive unpacked: its checksum file being written",
     "MovedArchiveChecksumFails",
     {},
     Ordinary,
     Nothing,
     {},
     false,
     "C:%",
     Boot::kNew,
     true,
     std::nullopt,
     "fchmod before /volume1/*checksum.vark*"},
    // Room just enough to unpack: what a killed unpacking left is cleared
    // before the choice, and the second run unpacks again instead of moving
    // the archive beside it.
    {"UnpackedOnJustEnoughRoom",
     "system archive unpacked on a volume with room just enough: its checksum file",
     "StagingRollsBack",
     {},
     LargeArchive,
     JustEnoughRoom,
     {Stop("/usr/bin/cksum", "'-o 3 VarkUpgrade.tar'")},
     false,
     "C:%",
     Boot::kNew,
     true},
    {"UnpackCutShortOnJustEnoughRoom",
     "system archive unpacked on a volume with room just enough: killed inside xz",
     "StagingRollsBack",
     {},
     LargeArchive,
     JustEnoughRoom,
     {{"/usr/bin/xz", "'-cd -- /volume1/upd@te/hda1.tgz'", false,
       "\"$orig\" \"$@\" | head -c 2097152"}},
     false,
     "C:%",
     Boot::kNew,
     true},
    {"IndexdbMovedAcrossFileSystemsCutShort",
     "indexdb.txz moved across file systems: killed in its copy",
     "UpdateRunLoggedFailures",
     {"-v", "/volume2"},
     Across,
     Nothing,
     {},
     false,
     "C:70",
     Boot::kNew,
     true,
     std::nullopt,
     "sendfile half /volume2/.VarkUpgrade.tmp/VarkUpgradeIndexdb.txz"},
};

const char kBiosFails[] = "/run/bios-fails";

class UpdateRunKilled : public testing::TestWithParam<Kill> {};

TEST_P(UpdateRunKilled, RerunEndsAsAnUninterruptedRun) {
  const Kill &k = GetParam();
  sample::Package package;
  sample::ApplianceOptions options;
  sandbox::Appliance extra;
  k.setup(&package, &options, &extra);
  // Every run updates the BIOS too; the tool fails while kBiosFails exists.
  package.extra.push_back({"bios.ROM", std::string(4096, '\xA5')});
  package.extra.push_back({"platform.ini", "[Platform]\n"});
  package.extra.push_back(
      {"H2OFFT-Lx64", "#!/bin/sh\nif [ -e " + std::string(kBiosFails) + " ]; then exit 1; fi\n"});
  sandbox::Appliance a = sample::MakeAppliance(options);
  // The row's own additions (installer environment, scripts).
  a.installer = extra.installer;
  for (const auto &f : extra.files) a.files.push_back(f);
  for (const auto &d : extra.dirs) a.dirs.push_back(d);
  for (const auto &l : extra.symlinks) a.symlinks.push_back(l);
  for (const auto &v : extra.volumes) a.volumes.push_back(v);
  sandbox::Run(a, [&k, &package] {
    sample::WritePackage(package);
    ASSERT_EQ(chmod("/volume1/upd@te/H2OFFT-Lx64", 0755), 0);
    ASSERT_TRUE(sandbox::WriteFile("/lib/modules/phy_alloc_0810_x64.ko", "module"));
    k.prepare();
    const Initial initial = KeepInitial();
    const Tree before = sample::BootFiles();

    // The uninterrupted run, then the same starting state again.
    RunResult whole = sandbox::RunUpdater(k.args, sample::RunOptions());
    ASSERT_EQ(whole.exit_status, 0) << whole;
    const Outcome want = Take();
    const std::string backupFolder = BackupFolder(k.args);
    ASSERT_FALSE(sandbox::Exists(backupFolder));
    PutBack(initial);
    ASSERT_EQ(sample::BootFiles(), before);
    // For a row that tries a second run that fails late: an uninterrupted run
    // that fails so, then the same starting state again.
    Outcome wantFailed;
    if (k.failedRerun) {
      ASSERT_TRUE(sandbox::WriteFile(kBiosFails, ""));
      RunResult failed = sandbox::RunUpdater(k.args, sample::RunOptions());
      unlink(kBiosFails);
      ASSERT_EQ(failed.exit_status, 21) << failed;
      wantFailed = VolumesAfterAFailure(Take(false));
      PutBack(initial);
      ASSERT_EQ(sample::BootFiles(), before);
    }

    // The run killed at its step.
    InstallGates(k.gates);
    sandbox::RunOptions options = sample::RunOptions();
    if (!k.point.empty()) {
      ASSERT_TRUE(sandbox::WriteFile(kPoint, k.point + "\n"));
      options.binary = UPDATER_GATED;
    }
    if (k.biosFails) {
      ASSERT_TRUE(sandbox::WriteFile(kBiosFails, ""));
    }
    RunResult killed;
    bool reached;
    {
      Killer killer;
      killed = sandbox::RunUpdater(k.args, options);
      reached = killer.Finish();
    }
    RemoveGates(k.gates);
    unlink(kPoint);
    unlink(kBiosFails);
    if (!k.point.empty()) {
      // The package's own updater again for the runs that follow.
      ASSERT_TRUE(
          sandbox::WriteFile(options.path, sandbox::ReadFile(UPDATER_BINARY).value(), 0755));
    }
    ASSERT_TRUE(reached) << "the run did not reach its step" << killed;
    EXPECT_EQ(killed.signal, SIGKILL) << killed;
    const Strings records = killed.ShortProgress();
    EXPECT_TRUE(pattern::Like(records.empty() ? "" : records.back(), k.lastRecord))
        << k.lastRecord << killed;

    // The boot files are whole somewhere.
    const Tree boot = BootSet(FilesOf("/dev/varkboot2"));
    switch (k.boot) {
      case Boot::kOld:
        EXPECT_TRUE(boot == BootSet(before)) << Diff(boot, BootSet(before));
        break;
      case Boot::kNew:
        EXPECT_TRUE(boot == BootSet(want.boot)) << Diff(boot, BootSet(want.boot));
        break;
      case Boot::kMixed:
        EXPECT_NE(boot, BootSet(before));
        EXPECT_NE(boot, BootSet(want.boot));
        break;
    }
    if (k.backupOld) {
      EXPECT_TRUE(BackupCopies(backupFolder) == OldBackup(before))
          << "the backup folder:" << Diff(BackupCopies(backupFolder), OldBackup(before));
    }
    // Only a backup that holds the whole old set passes for complete.
    EXPECT_EQ(sandbox::Exists(backupFolder + "/" + kBootBackupComplete), k.backupOld);

    if (k.failedRerun) {
      // A second run that fails late rolls the boot partition back: to the
      // old set while the first run's boot files were not all in place.
      ASSERT_TRUE(sandbox::WriteFile(kBiosFails, ""));
      RunResult failed = sandbox::RunUpdater(k.args, sample::RunOptions());
      unlink(kBiosFails);
      EXPECT_EQ(failed.exit_status, 21) << failed;
      EXPECT_EQ(failed.ShortProgress().back(), "P:-21") << failed;
      const Tree after = BootSet(sample::BootFiles());
      const Tree wanted = BootSet(*k.failedRerun == Boot::kOld ? before : want.boot);
      EXPECT_TRUE(after == wanted) << Diff(after, wanted) << failed;
      // The volumes as the uninterrupted failing run leaves them: the
      // package whole, with its owners, modes and times, and nothing of the
      // killed run's work taking room.
      const Outcome volumes = VolumesAfterAFailure(Take(false));
      EXPECT_TRUE(volumes.volume == wantFailed.volume)
          << "work volume:" << Diff(volumes.volume, wantFailed.volume) << failed;
      EXPECT_TRUE(volumes.attributes == wantFailed.attributes)
          << "owners, modes and times:" << Diff(volumes.attributes, wantFailed.attributes)
          << failed;
    }

    RunResult again = sandbox::RunUpdater(k.args, sample::RunOptions());
    EXPECT_EQ(again.exit_status, 0) << again;
    EXPECT_EQ(again.ShortProgress().back(), "R:0") << again;
    ExpectSame(Take(), want);
    EXPECT_FALSE(sandbox::Exists(backupFolder));
    EXPECT_EQ(sandbox::MountCount("/tmp/bootmnt"), 0);
    EXPECT_NE(sandbox::BootSemValue(), 0) << "boot lock left taken";
    // The system partition that the killed run left mounted is taken over
    // and put away by the second run.
    EXPECT_EQ(sandbox::MountCount("/tmpRoot"), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(, UpdateRunKilled, testing::ValuesIn(kKills),
                         [](const testing::TestParamInfo<Kill> &i) { return i.param.name; });

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The progress file under a reader
//
// A reader (as the web interface) reads "/tmp/update.progress" whole, from
// its start to its end, whenever it likes, without a lock. What it reads is
// a whole record when it is: a stage letter, ":", the number (a minus sign
// and digits), ":", and after that nothing but blanks. The record is written
// over the start of the file with its six blanks; a shorter record over a
// longer one leaves the longer one's last blanks behind it, and how many
// blanks follow the second colon carries nothing. The record must be one
// that the run wrote, and never one that the run had already written over
// by the time the reader last read the file. Before the run's first record
// the file may be missing; it never is empty, and never goes away.

constexpr int kMaxSamples = 4096;
constexpr int kSampleBytes = 64;

// What the reader saw: every change, in order.
struct Samples {
  std::atomic<int> stop;
  std::atomic<long> reads;
  int changes;
  bool overflow;
  int length[kMaxSamples];  // -1: no file
  char text[kMaxSamples][kSampleBytes];
};

constexpr char kPaceDir[] = "/run/pace";
constexpr char kToken[] = "/run/pace/token";

// True for a record of the unpacking's own (C:1 to C:69).
bool UnpackRecord(const char *p, int n) {
  if (n < 4 || p[0] != 'C' || p[1] != ':') return false;
  int value = 0;
  int i = 2;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) value = value * 10 + (p[i] - '0');
  return i > 2 && i < n && p[i] == ':' && value > 0 && value < 70;
}

// The reader: reads the file as fast as it can until told to stop, and
// notes every content that differs from the one before. Each unpacking
// record it sees lets the paced unpacking write its next part. Runs in a
// child of a multi-threaded process: system calls and plain code only.
void Read(Samples *s) {
  const int pace = open(kToken, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // The first part is unpacked without a record.
  if (pace < 0 || write(pace, "\n", 1) != 1) _exit(1);
  char last[kSampleBytes];
  int lastLength = -2;
  while (!s->stop.load()) {
    char buf[kSampleBytes];
    int n = -1;
    const int fd = open(kProgress, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      n = 0;
      ssize_t got;
      while (n < kSampleBytes && (got = read(fd, buf + n, kSampleBytes - n)) > 0) n += got;
      close(fd);
    }
    s->reads.fetch_add(1);
    if (n == lastLength && (n <= 0 || memcmp(buf, last, n) == 0)) continue;
    if (s->changes < kMaxSamples) {
      s->length[s->changes] = n;
      if (n > 0) memcpy(s->text[s->changes], buf, n);
      ++s->changes;
    } else {
      s->overflow = true;
    }
    lastLength = n;
    if (n > 0) memcpy(last, buf, n);
    if (UnpackRecord(buf, n) && write(pace, "\n", 1) != 1) _exit(1);
  }
  _exit(0);
}

// The record's head (letter, colon, number, colon) when text is a whole
// record, else "".
std::string WholeRecordHead(const std::string &text) {
  size_t i = 0;
  if (text.size() < 4 || !isupper(static_cast<unsigned char>(text[0])) || text[1] != ':') return "";
  i = 2;
  if (text[i] == '-') ++i;
  const size_t digits = i;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits || i >= text.size() || text[i] != ':') return "";
  const std::string head = text.substr(0, i + 1);
  for (++i; i < text.size(); ++i)
    if (text[i] != ' ') return "";
  return head;
}

std::string Shown(const char *p, int n) {
  if (n < 0) return "(no file)";
  std::string s = "\"";
  for (int i = 0; i < n; ++i) s += isprint(static_cast<unsigned char>(p[i])) ? p[i] : '.';
  return s + "\"";
}

TEST(UpdateRunProgress, ReaderSeesOnlyWholeRecords) {
  sandbox::Run(sample::MakeAppliance({}), [] {
    sample::WritePackage({});
    // An unpacking in four parts, each written once the reader has seen the
    // run's record of the part before: several unpacking records, and no
    // pause of the test's own.
    ASSERT_EQ(system("/bin/mkdir -p /run/pace"), 0);
    ASSERT_EQ(mkfifo(kToken, 0600), 0);
    ASSERT_TRUE(sandbox::WriteFile(std::string(kPaceDir) + "/xz",
                                   sandbox::ReadFile("/usr/bin/xz").value_or(""), 0755));
    ASSERT_TRUE(sandbox::WriteFile(
        "/usr/bin/xz",
        "#!/bin/sh\n/run/pace/xz \"$@\" > /run/pace/whole || exit 1\n"
        "size=$(stat -c %s /run/pace/whole)\npart=$(( (size + 3) / 4 ))\n"
        "for i in 0 1 2 3; do\n  read _ < /run/pace/token\n"
        "  dd if=/run/pace/whole bs=$part skip=$i count=1 2>/dev/null || exit 1\ndone\n",
        0755));

    void *shared =
        mmap(nullptr, sizeof(Samples), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    Samples *samples = new (shared) Samples();
    // The reader is no child of the body (the run waits for every child):
    // a grandchild, whose end closes the pipe.
    int ended[2];
    ASSERT_EQ(pipe2(ended, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const pid_t reader = fork();
      if (reader == 0) {
        close(ended[0]);
        Read(samples);
      }
      _exit(reader > 0 ? 0 : 1);
    }
    close(ended[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);

    RunResult r = sandbox::RunUpdater({}, sample::RunOptions());
    samples->stop.store(1);
    char c;
    while (read(ended[0], &c, 1) > 0) {
    }
    close(ended[0]);
    EXPECT_EQ(r.exit_status, 0) << r;

    // The run's records, each written whole.
    const Strings records = r.Progress();
    int unpack = 0;
    for (const std::string &w : records) {
      EXPECT_FALSE(WholeRecordHead(w).empty()) << "written: " << Shown(w.data(), w.size());
      EXPECT_EQ(w.size() - WholeRecordHead(w).size(), 6u)
          << "written: " << Shown(w.data(), w.size());
      unpack += UnpackRecord(w.data(), static_cast<int>(w.size())) ? 1 : 0;
    }
    EXPECT_GE(unpack, 3) << r;

    EXPECT_GE(samples->reads.load(), 1000);
    EXPECT_FALSE(samples->overflow);
    size_t at = 0;
    bool seen = false;
    for (int i = 0; i < samples->changes; ++i) {
      const int n = samples->length[i];
      const std::string shown = Shown(samples->text[i], n);
      if (n < 0) {
        EXPECT_FALSE(seen) << "the progress file went away";
        continue;
      }
      const std::string head = WholeRecordHead(std::string(samples->text[i], n));
      if (head.empty()) {
        ADD_FAILURE() << "read " << shown << ": not a whole record";
        continue;
      }
      size_t j = at;
      while (j < records.size() && WholeRecordHead(records[j]) != head) ++j;
      if (j == records.size()) {
        ADD_FAILURE() << "read " << shown
                      << ": not a record of the run, or one already written over";
        continue;
      }
      at = j;
      seen = true;
    }
    EXPECT_TRUE(seen);
    munmap(shared, sizeof(Samples));
  });
}

}  // namespace
