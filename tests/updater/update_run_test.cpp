// The ordinary update run end to end in the sandbox appliance: the real
// updater on a generated sample package, with a real boot partition, system
// partition and work volume. Every variant of a run, and one table of the
// failing steps, each checked by its exit status, every progress record, the
// boot partition, the staged files and the backup folder. A few rows run the
// updater with one piece changed (tests/updater/updater_*_main.cpp): the
// factory step of a model that needs one, an unlink that someone races.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/checksum.h"
#include "tests/sandbox/pattern.h"
#include "tests/sandbox/planted.h"
#include "tests/sandbox/sample_package.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/tree.h"
#include "tests/support/checksum_entry.h"
#include "tests/support/service_files.h"

namespace {

using sandbox::RunResult;
using Strings = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

const Strings kBootRecords = {"A:10", "P:0",  "P:10", "P:30", "P:40",
                              "P:60", "P:70", "P:80", "P:100"};
const char kFinal[] =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
const char kUpgradeLine[] = "Upgrade from version 6.2.7321 to version 6.2.7400";

Strings Join(std::initializer_list<Strings> parts) {
  Strings out;
  for (const Strings &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The records of a run with the unpacking's once-a-second records checked
// and dropped. They follow the stage's C:0, each within 0..70 and never
// decreasing; a staging that went on (C:100) ends them with its own C:70,
// which an unpacking that reached its declared size may have written before.
Strings WithoutUnpackRecords(const Strings &records, int *unpackRecords) {
  *unpackRecords = 0;
  const auto stageStart = std::find(records.begin(), records.end(), "C:0");
  if (stageStart == records.end()) return records;
  auto inRange = [](const std::string &r) {
    if (r.rfind("C:", 0) != 0 || r.size() < 3 || !isdigit(static_cast<unsigned char>(r[2])))
      return false;
    return atoi(r.c_str() + 2) <= 70;
  };
  const auto first = stageStart + 1;
  auto end = first;
  while (end != records.end() && inRange(*end)) ++end;
  auto dropEnd = end;
  if (end != records.end() && *end == "C:100" && end != first && *(end - 1) == "C:70") --dropEnd;
  int last = 0;
  for (auto it = first; it != dropEnd; ++it) {
    const int v = atoi(it->c_str() + 2);
    EXPECT_GE(v, last) << *it;
    last = v;
    ++*unpackRecords;
  }
  Strings out(records.begin(), first);
  out.insert(out.end(), dropEnd, records.end());
  return out;
}

int CountLike(const RunResult &r, const std::string &pat) {
  int n = 0;
  for (const std::string &t : r.SyslogTexts()) n += pattern::Like(t, pat) ? 1 : 0;
  return n;
}

// Index of the first syslog text that matches pat, or -1.
int IndexLike(const RunResult &r, const std::string &pat) {
  const Strings texts = r.SyslogTexts();
  for (size_t i = 0; i < texts.size(); ++i)
    if (pattern::Like(texts[i], pat)) return static_cast<int>(i);
  return -1;
}

// The updater's own lines ("updater.c", "updater_util.c") that tell of a
// failure, in any letter case.
Strings UpdaterFailureLines(const RunResult &r) {
  Strings out;
  for (const std::string &t : r.SyslogTexts()) {
    std::string lower = t;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("updater", 0) == 0 && lower.find("fail") != std::string::npos) out.push_back(t);
  }
  return out;
}

// The failure tail's package-setting reset on the sample's installed build,
// which has nothing to reset.
const char kNoReset[] = "updater.c:% No need to reset reason for v.7321 ";

// The volume's staged names (no lost+found, no package directory).
Tree Staged() {
  Tree t;
  for (const auto &kv : tree::Snapshot("/volume1")) {
    if (kv.first.rfind("upd@te", 0) == 0 || kv.first.rfind("varkb@ckup", 0) == 0) continue;
    t[kv.first] = kv.second;
  }
  return t;
}

// What the package's archives and the staged files look like after a run.
enum class Staging { kNone, kMoved, kUnpacked, kOnlyArchives };

void ExpectStaged(Staging s, const std::string &archive, const std::string &tar) {
  const Tree staged = Staged();
  Strings names;
  for (const auto &kv : staged) names.push_back(kv.first);
  const Strings archives = {"VarkUpgradeIndexdb.txz", "VarkUpgradePackages",
                            "VarkUpgradePackages/Backup.spk", "VarkUpgradePackages/Media.spk",
                            "VarkUpgradeVarkhdpackImg.txz"};
  switch (s) {
    case Staging::kNone:
      EXPECT_EQ(names, Strings{});
      EXPECT_TRUE(sandbox::Exists(std::string(sample::kPackageDir) + "/packages"));
      return;
    case Staging::kOnlyArchives:
      EXPECT_EQ(names, archives);
      break;
    case Staging::kMoved:
      EXPECT_EQ(names, Join({{"VarkUpgrade.tar.gz"}, archives, {"checksum.vark"}}));
      EXPECT_TRUE(staged.count("VarkUpgrade.tar.gz") && staged.at("VarkUpgrade.tar.gz") == archive)
          << "the moved archive differs";
      EXPECT_FALSE(sandbox::Exists(std::string(sample::kPackageDir) + "/hda1.tgz"));
      break;
    case Staging::kUnpacked:
      EXPECT_EQ(names, Join({{"VarkUpgrade.tar"}, archives, {"checksum.vark"}}));
      EXPECT_TRUE(staged.count("VarkUpgrade.tar") && staged.at("VarkUpgrade.tar") == tar)
          << "the unpacked archive differs";
      EXPECT_EQ(sandbox::ReadFile(std::string(sample::kPackageDir) + "/hda1.tgz"), archive);
      {
        // Made as the shell's redirection would make it.
        struct stat st;
        EXPECT_EQ(lstat("/volume1/VarkUpgrade.tar", &st), 0);
        EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
      }
      break;
  }
  if (s == Staging::kMoved || s == Staging::kUnpacked) {
    // One line, for the staged archive, that the verifier accepts.
    const std::string list = staged.count("checksum.vark") ? staged.at("checksum.vark") : "";
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
    EXPECT_EQ(VARKChecksumVerifyDir("/volume1"), 0) << list;
  }
  EXPECT_EQ(staged.at("VarkUpgradePackages/Backup.spk"), "package one\n");
  EXPECT_FALSE(sandbox::Exists(std::string(sample::kPackageDir) + "/packages"));
  EXPECT_FALSE(sandbox::Exists(std::string(sample::kPackageDir) + "/indexdb.txz"));
}

// The boot partition after a completed boot stage.
void ExpectNewBootFiles(const Tree &before, const std::string &list, bool checksumRewritten) {
  Tree want = before;
  const std::string dir = sample::kPackageDir;
  for (const char *n : {"zImage", "rd.gz", "grub_cksum.vark"}) {
    want[n] = sandbox::ReadFile(dir + "/" + n).value_or("?");
  }
  want.erase("VERSION");  // the package's VERSION removes the partition's
  if (checksumRewritten) {
    want["checksum.vark"] = sample::LineOf(list, "zImage") + sample::LineOf(list, "rd.gz") +
                            sample::LineOf(list, "grub_cksum.vark");
  }
  EXPECT_EQ(sample::BootFiles(), want);
}

// The patch folder on the system partition: every extra file of the package
// and a checksum file that verifies them.
void ExpectPatchFolder(const Strings &files) {
  sandbox::PartitionMount m("/dev/md0");
  ASSERT_TRUE(m.ok()) << m.error();
  Strings names;
  for (const auto &kv : tree::Snapshot(m / ".vark/patch")) names.push_back(kv.first);
  Strings want = files;
  want.push_back("checksum.vark");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_EQ(VARKChecksumVerifyDir((m / ".vark/patch").c_str()), 0);
}

bool PatchFolderExists() {
  sandbox::PartitionMount m("/dev/md0");
  EXPECT_TRUE(m.ok()) << m.error();
  return sandbox::Exists(m / ".vark/patch");
}

// ---------------------------------------------------------------------------
// The variants of a successful run

struct Variant {
  const char *name;
  Strings args;
  std::function<void(sample::Package *, sample::ApplianceOptions *)> setup;
  Strings records;  // unpack records dropped
  Staging staging;
  bool unpackRecordsAllowed;
  bool bootChecksumRewritten;
  bool migration;
  Strings log;  // the update log's texts
  std::string argv0 = "";
};

void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }

const Strings kPatchFiles = {"VERSION", "grub_cksum.vark", "rd.gz", "updater", "zImage"};
const Strings kOrdinaryLog = {"Start of the update...", kUpgradeLine, kFinal};
const Strings kNoGateLog = {"Start of the update...", kFinal};

void NoChange(sample::Package *, sample::ApplianceOptions *) {}
void NoRoom(sample::Package *p, sample::ApplianceOptions *) {
  p->package_kib = 200000;  // more than the volume holds: the archive is moved
}

const Variant kVariants[] = {
    {"OrdinaryMove",
     {},
     NoRoom,
     Join({kBootRecords, {"C:0", "C:70", "C:100", "R:0", "R:0"}}),
     Staging::kMoved,
     false,
     true,
     true,
     kOrdinaryLog},
    {"OrdinaryUnpack",
     {},
     NoChange,
     Join({kBootRecords, {"C:0", "C:70", "C:100", "R:0", "R:0"}}),
     Staging::kUnpacked,
     true,
     true,
     true,
     kOrdinaryLog},
    {"UnpackForced",
     {"-x"},
     NoRoom,
     Join({kBootRecords, {"C:0", "C:70", "C:100", "R:0", "R:0"}}),
     Staging::kUnpacked,
     true,
     true,
     true,
     kOrdinaryLog},
    {"FinalLetterS",
     {"-s"},
     NoRoom,
     Join({kBootRecords, {"C:0", "C:70", "C:100", "S:0", "S:0"}}),
     Staging::kMoved,
     false,
     true,
     true,
     kOrdinaryLog},
    {"SmallUpdate",
     {"-r", "/volume1"},
     NoChange,
     Join({kBootRecords, {"C:0", "C:100", "R:0", "R:0"}}),
     Staging::kNone,
     false,
     false,
     false,
     kNoGateLog},
    {"SmallUpdateWithMigration",
     {"-r", "/volume1", "-i"},
     NoChange,
     Join({kBootRecords, {"C:0", "C:100", "R:0", "R:0"}}),
     Staging::kNone,
     false,
     false,
     true,
     kNoGateLog},
    {"GroupUpdate",
     {"-g"},
     NoChange,
     Join({kBootRecords, {"C:0", "C:100", "R:0", "R:0"}}),
     Staging::kNone,
     false,
     true,
     false,
     kNoGateLog},
    {"NoFlashUpdate",
     {},
     [](sample::Package *p, sample::ApplianceOptions *) {
       p->extra.push_back({"noflashupdate", ""});
     },
     {"C:0", "C:70", "C:100", "R:0", "R:0"},
     Staging::kUnpacked,
     true,
     false,
     true,
     kOrdinaryLog},
    // The system information file keeps the installed system as it is: no
    // migration backup onto it.
    {"UsbkelvaneSkipsMigration",
     {},
     [](sample::Package *, sample::ApplianceOptions *o) { o->usbkelvane = true; },
     Join({kBootRecords, {"C:0", "C:70", "C:100", "R:0", "R:0"}}),
     Staging::kUnpacked,
     true,
     true,
     false,
     kOrdinaryLog},
    {"NoSystemArchive",
     {},
     [](sample::Package *p, sample::ApplianceOptions *) { p->archive = false; },
     Join({kBootRecords, {"C:0", "C:70", "C:100", "R:0", "R:0"}}),
     Staging::kOnlyArchives,
     false,
     true,
     true,
     kOrdinaryLog},
    {"ProgramWithoutDirectory",
     {},
     NoRoom,
     Join({kBootRecords, {"C:0", "C:70", "C:100", "R:0", "R:0"}}),
     Staging::kMoved,
     false,
     true,
     true,
     kOrdinaryLog,
     "updater"},
};

class UpdateRunVariant : public testing::TestWithParam<Variant> {};

TEST_P(UpdateRunVariant, RecordsBootFilesAndStagedFiles) {
  const Variant &v = GetParam();
  sample::Package package;
  sample::ApplianceOptions options;
  v.setup(&package, &options);
  sandbox::Appliance a = sample::MakeAppliance(options);
  sandbox::Run(a, [&v, &package] {
    const std::string list = sample::WritePackage(package);
    const std::string archive =
        sandbox::ReadFile(std::string(sample::kPackageDir) + "/hda1.tgz").value_or("");
    std::string tar;
    if (package.archive) {
      ASSERT_EQ(system("/usr/bin/xz -dc /volume1/upd@te/hda1.tgz > /run/expected.tar"), 0);
      tar = sandbox::ReadFile("/run/expected.tar").value_or("?");
    }
    const Tree before = sample::BootFiles();
    sandbox::RunOptions o = sample::RunOptions();
    o.argv0 = v.argv0;
    RunResult r = sandbox::RunUpdater(v.args, o);

    EXPECT_EQ(r.exit_status, 0) << r;
    int unpackRecords = 0;
    EXPECT_EQ(WithoutUnpackRecords(r.ShortProgress(), &unpackRecords), v.records) << r;
    if (!v.unpackRecordsAllowed) {
      EXPECT_EQ(unpackRecords, 0) << r;
    }
    EXPECT_EQ(r.LogTexts(), v.log) << r;
    EXPECT_EQ(CountLike(r, "updater.c:% " + std::string(kFinal)), 1) << r;
    EXPECT_EQ(UpdaterFailureLines(r), Strings{}) << r;
    EXPECT_EQ(CountLike(r, "*reset reason*"), 0) << r;

    const bool boot = std::find(v.records.begin(), v.records.end(), "P:100") != v.records.end();
    if (boot) {
      ExpectNewBootFiles(before, list, v.bootChecksumRewritten);
    } else {
      EXPECT_EQ(sample::BootFiles(), before);
    }
    ExpectStaged(v.staging, archive, tar);
    EXPECT_FALSE(sandbox::Exists(sample::kBackupDir)) << "backup folder left";
    if (v.migration) {
      Strings files = kPatchFiles;
      for (const auto &f : package.extra) files.push_back(f.first);
      ExpectPatchFolder(files);
    } else {
      EXPECT_FALSE(PatchFolderExists());
    }
    EXPECT_EQ(sandbox::MountCount("/tmpRoot"), 0);
    EXPECT_EQ(sandbox::MountCount("/tmp/bootmnt"), 0);
    EXPECT_NE(sandbox::BootSemValue(), 0) << "boot lock left taken";
  });
}

INSTANTIATE_TEST_SUITE_P(, UpdateRunVariant, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant> &i) { return i.param.name; });

// ---------------------------------------------------------------------------
// Failures that are only logged: the run goes on and ends with 0

TEST(UpdateRunLoggedFailures, RunGoesOn) {
  sample::Package package;
  package.extra = {{"updater_manutil", "#!/bin/sh\nexit 3\n"},
                   {"uboot_do_upd.sh", "exit 1\n"},
                   {"extra.txt", "not listed\n"}};
  package.unlisted = {"extra.txt"};  // the migration backup fails on it
  sandbox::Run(sample::MakeAppliance({}), [&package] {
    const std::string list = sample::WritePackage(package);
    ASSERT_EQ(chmod("/volume1/upd@te/updater_manutil", 0755), 0);
    // The hardware pack cannot be moved: a directory holds its name.
    ASSERT_EQ(system("mkdir -p /volume1/VarkUpgradeVarkhdpackImg.txz/varkhdpack_img.txz"), 0);
    // The backup folder cannot be removed.
    ASSERT_EQ(system("cp /bin/rm /run/rm.real"), 0);
    ASSERT_TRUE(sandbox::WriteFile(
        "/bin/rm",
        "#!/bin/sh\ncase \"$*\" in *varkb@ckup*) exit 1;; esac\nexec /run/rm.real \"$@\"\n", 0755));
    const Tree before = sample::BootFiles();
    RunResult r = sandbox::RunUpdater({}, sample::RunOptions());

    EXPECT_EQ(r.exit_status, 0) << r;
    int unpackRecords = 0;
    EXPECT_EQ(WithoutUnpackRecords(r.ShortProgress(), &unpackRecords),
              Join({kBootRecords, {"C:0", "C:70", "C:100", "R:0", "R:0"}}))
        << r;
    EXPECT_EQ(r.LogTexts(), kOrdinaryLog) << r;
    const Strings logged = {
        "updater.c:% Fail to execute /volume1/upd@te/updater_manutil",
        "updater.c:% failed to get checksum, file(extra.txt), Error[1]",
        "updater.c:% fail to back up image to /tmpRoot/.vark/patch",
        "updater_util.c:% UPDTExecute(%): failed to execute cmd=[/bin/mv -f "
        "/volume1/upd@te/varkhdpack_img.txz /volume1/VarkUpgradeVarkhdpackImg.txz], ret = 1",
        "updater.c:% mv varkhdpack_img.txz to /volume1/VarkUpgradeVarkhdpackImg.txz fail.",
        "updater.c:% fail to remove /volume1/varkb@ckup [1]",
    };
    for (const std::string &l : logged) EXPECT_EQ(CountLike(r, l), 1) << l << "\n" << r;
    EXPECT_EQ(UpdaterFailureLines(r).size(), logged.size()) << r;
    EXPECT_EQ(CountLike(r, "updater.c:% Failed to backup image"), 0) << r;
    ExpectNewBootFiles(before, list, true);
    Strings staged;
    for (const auto &kv : Staged()) staged.push_back(kv.first);
    EXPECT_EQ(staged,
              (Strings{"VarkUpgrade.tar", "VarkUpgradeIndexdb.txz", "VarkUpgradePackages",
                       "VarkUpgradePackages/Backup.spk", "VarkUpgradePackages/Media.spk",
                       "VarkUpgradeVarkhdpackImg.txz",
                       "VarkUpgradeVarkhdpackImg.txz/varkhdpack_img.txz", "checksum.vark"}));
    EXPECT_TRUE(sandbox::Exists(std::string(sample::kPackageDir) + "/varkhdpack_img.txz"));
    EXPECT_TRUE(sandbox::Exists(sample::kBackupDir));
    EXPECT_EQ(sandbox::MountCount("/tmpRoot"), 0);
    EXPECT_EQ(sandbox::MountCount("/tmp/bootmnt"), 0);
  });
}

// ---------------------------------------------------------------------------
// One table of the failing steps

// The boot partition after the run.
enum class Boot {
  kAsBefore,  // byte for byte the snapshot taken before the run
  kNew,       // the package's boot files installed
  kUnknown,   // not mountable: not looked at
};

struct Failure {
  const char *name;
  Strings args;
  std::function<void(sample::Package *, sample::ApplianceOptions *)> setup;
  std::function<void()> prepare;  // in the body, after the package is written
  int status;
  Strings records;  // unpack records dropped
  Boot boot;
  Strings staged;    // names on the work volume afterwards
  bool backupStays;  // "varkb@ckup" is there afterwards
  Strings logs;      // syslog patterns that must each appear once
  // Nothing on the work volume "/volume1" changed: every entry's name, kind,
  // owner, mode, size, times of change and content as before the run.
  bool volumeAsBefore = false;
};

void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

void Keep(sample::Package *, sample::ApplianceOptions *) {}
void Nothing() {}

// The checksum tool gives a wrong checksum for its next n calls: the next n
// verifications of the boot partition fail.
std::function<void()> WrongChecksums(int n) {
  return [n] {
    ASSERT_TRUE(sandbox::WriteFile("/tmp/.cksum-standin", "wrong " + std::to_string(n) + "\n"));
  };
}

// The package brings a BIOS image and a flash tool that runs `body` and
// fails.
std::function<void(sample::Package *, sample::ApplianceOptions *)> FailingBios(
    const std::string &body = "") {
  return [body](sample::Package *p, sample::ApplianceOptions *) {
    p->extra.push_back({"bios.ROM", std::string(4096, '\xA5')});
    p->extra.push_back({"platform.ini", "[Platform]\n"});
    p->extra.push_back({"H2OFFT-Lx64", "#!/bin/sh\n" + body + "exit 1\n"});
  };
}

// A dual-head model, and a package file without checksum lines.
void DualHeadMigrationFails(sample::Package *p, sample::ApplianceOptions *o) {
  o->dual_head = true;
  p->extra.push_back({"extra.txt", "not listed\n"});
  p->unlisted = {"extra.txt"};
}

void PrepareBios() {
  ASSERT_EQ(chmod("/volume1/upd@te/H2OFFT-Lx64", 0755), 0);
  ASSERT_TRUE(sandbox::WriteFile("/lib/modules/phy_alloc_0810_x64.ko", "module"));
}

// Sets the immutable attribute of a file or directory of the work volume:
// nobody, root neither, renames, removes or changes it.
void Immutable(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  int flags = 0;
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << path;
  flags |= FS_IMMUTABLE_FL;
  ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << path;
  close(fd);
}

// What an earlier run left on the work volume: staged archives with their
// checksum file, and its boot-file backup folder.
const Strings kEarlierStaged = {"VarkUpgrade.tar.gz", "VarkUpgradePackages",
                                "VarkUpgradePackages/Old.spk", "checksum.vark"};
void EarlierStagedFiles() {
  ASSERT_TRUE(sandbox::WriteFile("/volume1/VarkUpgrade.tar.gz", "earlier archive"));
  ASSERT_TRUE(sandbox::WriteFile("/volume1/VarkUpgradePackages/Old.spk", "earlier package\n"));
  ASSERT_TRUE(sandbox::WriteFile("/volume1/checksum.vark", "earlier list\n"));
}
void EarlierBackup() {
  ASSERT_TRUE(sandbox::WriteFile(std::string(sample::kBackupDir) + "/zImage", "earlier kernel\n"));
}

// What earlier runs left on the work volume `volume` that a run goes on to
// change: staged files with their checksum file, a boot-file backup, the
// volume's work folder; and a leftover in the package's discard folder.
void LeftByEarlierRuns(const std::string &volume) {
  ASSERT_TRUE(sandbox::WriteFile(volume + "/VarkUpgrade.tar.gz", "earlier archive"));
  ASSERT_TRUE(sandbox::WriteFile(volume + "/VarkUpgradePackages/Old.spk", "earlier package\n"));
  ASSERT_TRUE(sandbox::WriteFile(volume + "/checksum.vark", "earlier list\n"));
  ASSERT_TRUE(sandbox::WriteFile(volume + "/varkb@ckup/zImage", "earlier kernel\n"));
  ASSERT_TRUE(sandbox::WriteFile(volume + "/.VarkUpgrade.tmp/VarkUpgradePackages/Old.spk", "cut"));
  ASSERT_EQ(chmod((volume + "/.VarkUpgrade.tmp").c_str(), 0700), 0);
  ASSERT_TRUE(sandbox::WriteFile(std::string(sample::kPackageDir) + "/.discard/packages/Old.spk",
                                 "discarded\n"));
  ASSERT_EQ(chmod((std::string(sample::kPackageDir) + "/.discard").c_str(), 0700), 0);
}
// LeftByEarlierRuns' staged names below prefix (as Staged lists them).
Strings LeftStaged(const std::string &prefix) {
  return {prefix + ".VarkUpgrade.tmp",
          prefix + ".VarkUpgrade.tmp/VarkUpgradePackages",
          prefix + ".VarkUpgrade.tmp/VarkUpgradePackages/Old.spk",
          prefix + "VarkUpgrade.tar.gz",
          prefix + "VarkUpgradePackages",
          prefix + "VarkUpgradePackages/Old.spk",
          prefix + "checksum.vark"};
}

// Every entry of the work volume "/volume1", itself included ("."): kind
// and mode, owner, size, times of change, and a link's target or a hash of
// a file's content.
Tree VolumeListing() {
  Tree t;
  const auto describe = [&t](const std::string &name, const std::string &path,
                             const struct stat &st) {
    char line[160];
    snprintf(line, sizeof line, "%o %u:%u %lld %lld.%09ld %lld.%09ld ",
             static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
             static_cast<unsigned>(st.st_gid), static_cast<long long>(st.st_size),
             static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
             static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    const std::string shown = tree::Shown(path, st);
    t[name] =
        line + (S_ISREG(st.st_mode) ? std::to_string(std::hash<std::string>()(shown)) : shown);
  };
  struct stat st;
  if (lstat("/volume1", &st) == 0) describe(".", "/volume1", st);
  tree::Walk("/volume1", describe);
  return t;
}

// A failing BIOS step in a run after one that left staged files.
void BiosAfterEarlierRun() {
  PrepareBios();
  EarlierStagedFiles();
}

// Something that makes every later mount of a boot partition fail: a file of
// root's at the mount point.
const char kSpoilMountPoint[] = "rm -rf /tmp/bootmnt; : > /tmp/bootmnt\n";

Strings Verifications(int failed) {
  Strings r = {"A:10", "P:0", "P:10", "P:30", "P:40"};
  for (int i = 0; i <= failed && i < 5; ++i) r.push_back("P:60");
  return r;
}

// The package's VERSION with the text `from` replaced by `to`.
std::function<void()> EditVersion(const std::string &from, const std::string &to) {
  return [from, to] {
    const std::string path = std::string(sample::kPackageDir) + "/VERSION";
    std::string text = sandbox::ReadFile(path).value_or("");
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_TRUE(sandbox::WriteFile(path, text.replace(at, from.size(), to)));
  };
}
const char kUniqueLine[] = "unique=\"vark_x86_sample\"\n";

// The package brings the updater of a model whose factory partition must
// verify (its root's checksum file); the sample's factory partition has
// none.
void FactoryModel() {
  ASSERT_TRUE(sandbox::WriteFile(std::string(sample::kPackageDir) + "/updater",
                                 sandbox::ReadFile(UPDATER_FACTORY_MODEL).value_or(""), 0755));
}

const Strings kStagedAll = {"VarkUpgrade.tar",
                            "VarkUpgradeIndexdb.txz",
                            "VarkUpgradePackages",
                            "VarkUpgradePackages/Backup.spk",
                            "VarkUpgradePackages/Media.spk",
                            "VarkUpgradeVarkhdpackImg.txz",
                            "checksum.vark"};
const Strings kAfterBoot = {"P:70", "P:80", "P:100", "C:0", "C:70", "C:100", "R:0", "R:0"};

const Failure kFailures[] = {
    {"DriverArchives",
     {},
     [](sample::Package *, sample::ApplianceOptions *o) { o->boot_formatted = false; },
     Nothing,
     21,
     {"A:-21"},
     Boot::kUnknown,
     {},
     false,
     {"updater.c:% Failed to mount boot partition"}},
    {"RequiredBootFileMissing",
     {},
     Keep,
     [] { ASSERT_EQ(unlink("/volume1/upd@te/rd.gz"), 0); },
     19,
     {"A:10", "P:0", "P:10", "P:-19"},
     Boot::kAsBefore,
     {},
     false,
     {"updater.c:% Lake of rd.gz for upgrade", "updater.c:% fail to initialize patch info"}},
    {"BootMount",
     {},
     Keep,
     [] { ASSERT_TRUE(sandbox::WriteFile("/volume1/upd@te/uboot_do_upd.sh", kSpoilMountPoint)); },
     21,
     {"A:10", "P:0", "P:-21"},
     Boot::kAsBefore,
     {},
     false,
     {"updater.c:% fail to unlock boot partition"}},
    {"Backup",
     {},
     Keep,
     [] { ASSERT_TRUE(sandbox::WriteFile(sample::kBackupDir, "a file")); },
     15,
     {"A:10", "P:0", "P:10", "P:30", "P:-15"},
     Boot::kAsBefore,
     {},
     true,
     {"updater.c:% failed to backup images"}},
    {"InstallRestoredAtOnce",
     {},
     [](sample::Package *p, sample::ApplianceOptions *) { p->unlisted = {"rd.gz"}; },
     Nothing,
     16,
     {"A:10", "P:0", "P:10", "P:30", "P:40", "P:-16"},
     Boot::kAsBefore,
     {},
     true,
     {"updater.c:% failed to install images", "updater.c:% Restoring [zImage]"}},
    // The boot partition is full: the second file cannot be written whole.
    {"InstallBootPartitionFull",
     {},
     Keep,
     [] {
       sandbox::PartitionMount m("/dev/varkboot2", false);
       ASSERT_TRUE(m.ok()) << m.error();
       sandbox::Fill(m.dir(), 0);
     },
     16,
     {"A:10", "P:0", "P:10", "P:30", "P:40", "P:-16"},
     Boot::kAsBefore,
     {},
     true,
     {"updater.c:% failed to install images", "updater.c:% Restoring [rd.gz]"}},
    {"VerifyFailsOnce",
     {},
     Keep,
     WrongChecksums(1),
     0,
     Join({Verifications(1), kAfterBoot}),
     Boot::kNew,
     kStagedAll,
     false,
     {"updater.c:% failed to verify images, retry 0"}},
    {"VerifyFailsTwice",
     {},
     Keep,
     WrongChecksums(2),
     0,
     Join({Verifications(2), kAfterBoot}),
     Boot::kNew,
     kStagedAll,
     false,
     {"updater.c:% failed to verify images, retry 1"}},
    {"VerifyFailsThreeTimes",
     {},
     Keep,
     WrongChecksums(3),
     0,
     Join({Verifications(3), kAfterBoot}),
     Boot::kNew,
     kStagedAll,
     false,
     {"updater.c:% failed to verify images, retry 2"}},
    {"VerifyFailsFourTimes",
     {},
     Keep,
     WrongChecksums(4),
     0,
     Join({Verifications(4), kAfterBoot}),
     Boot::kNew,
     kStagedAll,
     false,
     {"updater.c:% failed to verify images, retry 3"}},
    {"VerifyFailsFiveTimes",
     {},
     Keep,
     WrongChecksums(5),
     21,
     Join({Verifications(5), {"P:-21"}}),
     Boot::kAsBefore,
     {},
     false,
     {"updater.c:% failed to verify images, retry 4"}},
    // The rollback removes the staged archives it finds, an earlier run's
    // too; their checksum file stays.
    {"BiosRollsBack",
     {},
     FailingBios(),
     BiosAfterEarlierRun,
     21,
     {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:-21"},
     Boot::kAsBefore,
     {"checksum.vark"},
     false,
     {"updater.c:% fail to upgrade BIOS"}},
    // After its completed boot stage a small update rolls back too.
    {"SmallUpdateBiosRollsBack",
     {"-r", "/volume1"},
     FailingBios(),
     BiosAfterEarlierRun,
     21,
     {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:-21"},
     Boot::kAsBefore,
     {"checksum.vark"},
     false,
     {"updater.c:% fail to upgrade BIOS"}},
    // A rollback that cannot mount the boot partition stops: the staged
    // files and the backup stay.
    {"BiosWithoutMountableBoot",
     {},
     FailingBios(kSpoilMountPoint),
     BiosAfterEarlierRun,
     21,
     {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:-21"},
     Boot::kNew,
     kEarlierStaged,
     true,
     {"updater.c:% fail to rollback flash (mount)"}},
    {"MigrationOnDualHead",
     {},
     DualHeadMigrationFails,
     Nothing,
     61,
     Join({kBootRecords, {"C:0", "C:-61"}}),
     Boot::kAsBefore,
     {},
     false,
     {"updater.c:% Failed to backup image",
      "updater.c:% failed to get checksum, file(extra.txt), Error[1]"}},
    // After its completed boot stage even a small update rolls back.
    {"SmallUpdateMigrationOnDualHead",
     {"-r", "/volume1", "-i"},
     DualHeadMigrationFails,
     Nothing,
     61,
     Join({kBootRecords, {"C:0", "C:-61"}}),
     Boot::kAsBefore,
     {},
     false,
     {"updater.c:% Failed to backup image",
      "updater.c:% failed to get checksum, file(extra.txt), Error[1]"}},
    // The small update's identity test, field by field: the package's
    // "unique", its presence, and the VERSION file's type and owner's read
    // permission (root could read it all the same).
    {"SmallUpdateOtherModel",
     {"-r", "/volume1"},
     Keep,
     EditVersion(kUniqueLine, "unique=\"vark_x86_other\"\n"),
     12,
     {"A:-12"},
     Boot::kAsBefore,
     {},
     false,
     {"updater.c:% Org Unique = [vark_x86_sample], New Unique=[vark_x86_other]",
      "updater.c:% fail to analyze smallupdate Unique"}},
    {"SmallUpdateNoUnique",
     {"-r", "/volume1"},
     Keep,
     EditVersion(kUniqueLine, ""),
     12,
     {"A:-12"},
     Boot::kAsBefore,
     {},
     false,
     {"updater.c:% Fail to Read Patch Unique", "updater.c:% fail to analyze smallupdate Unique"}},
    {"SmallUpdateVersionNotOwnerReadable",
     {"-r", "/volume1"},
     Keep,
     [] { ASSERT_EQ(chmod("/volume1/upd@te/VERSION", 0244), 0); },
     12,
     {"A:-12"},
     Boot::kAsBefore,
     {},
     false,
     {"updater.c:% the file [/volume1/upd@te/VERSION] is not exist",
      "updater.c:% fail to analyze smallupdate Unique"}},
    {"SmallUpdateVersionNotRegular",
     {"-r", "/volume1"},
     Keep,
     [] {
       // A directory that holds the package's VERSION.
       const std::string text = sandbox::ReadFile("/volume1/upd@te/VERSION").value_or("");
       ASSERT_EQ(unlink("/volume1/upd@te/VERSION"), 0);
       ASSERT_TRUE(sandbox::WriteFile("/volume1/upd@te/VERSION/VERSION", text));
     },
     12,
     {"A:-12"},
     Boot::kAsBefore,
     {},
     false,
     {"updater.c:% the file [/volume1/upd@te/VERSION] is not exist",
      "updater.c:% fail to analyze smallupdate Unique"}},
    // A work volume whose top directory others may write into, sticky or
    // not: they may put their own in the place of what a run backs up,
    // stages or takes back there. The run stops at its start, before
    // anything is written, as for an update directory in such a place. (The
    // package lies in root's own directory in the sticky "/volume1", which
    // is its to trust; in "/volume1" made 0777 it would be refused itself.)
    {"WorkVolumeStickyAndWritableByAll",
     {},
     Keep,
     [] {
       LeftByEarlierRuns("/volume1");
       ASSERT_EQ(chmod("/volume1", 01777), 0);
     },
     3,
     {"A:-3"},
     Boot::kAsBefore,
     LeftStaged(""),
     true,
     {"updater.c:% work volume /volume1 lets others write into it: nothing of the run is backed "
      "up or staged there"},
     true},
    {"WorkVolumeWritableByAll",
     {"-v", "/volume1/share"},
     Keep,
     [] {
       ASSERT_EQ(mkdir("/volume1/share", 0777), 0);
       LeftByEarlierRuns("/volume1/share");
       ASSERT_EQ(chmod("/volume1/share", 0777), 0);
     },
     3,
     {"A:-3"},
     Boot::kAsBefore,
     Join({{"share"}, LeftStaged("share/"), {"share/varkb@ckup", "share/varkb@ckup/zImage"}}),
     false,
     {"updater.c:% work volume /volume1/share lets others write into it: nothing of the run is "
      "backed up or staged there"},
     true},
    // Root's own directory that another account may swap for theirs by the
    // time the run backs up or stages there by name: the way to the work
    // volume counts as well as its top directory.
    {"WorkVolumeThroughTheirLinkInTmp",
     {"-v", "/tmp/vol"},
     Keep,
     [] {
       ASSERT_EQ(mkdir("/volume1/vol", 0755), 0);
       LeftByEarlierRuns("/volume1/vol");
       ASSERT_TRUE(planted::Symlink("/tmp/vol", "/volume1/vol"));
     },
     3,
     {"A:-3"},
     Boot::kAsBefore,
     Join({{"vol"}, LeftStaged("vol/"), {"vol/varkb@ckup", "vol/varkb@ckup/zImage"}}),
     false,
     {"updater.c:% work volume /tmp/vol lets others write into it: nothing of the run is backed "
      "up or staged there"},
     true},
    {"WorkVolumeInDirWritableByAll",
     {"-v", "/volume1/share/vol"},
     Keep,
     [] {
       ASSERT_EQ(mkdir("/volume1/share", 0777), 0);
       ASSERT_EQ(chmod("/volume1/share", 0777), 0);
       ASSERT_EQ(mkdir("/volume1/share/vol", 0755), 0);
       LeftByEarlierRuns("/volume1/share/vol");
     },
     3,
     {"A:-3"},
     Boot::kAsBefore,
     Join({{"share", "share/vol"},
           LeftStaged("share/vol/"),
           {"share/vol/varkb@ckup", "share/vol/varkb@ckup/zImage"}}),
     false,
     {"updater.c:% work volume /volume1/share/vol lets others write into it: nothing of the run "
      "is backed up or staged there"},
     true},
    // A model whose factory partition does not verify: after five attempts
    // the run rolls back (the staged files of an earlier run go, their
    // checksum file stays).
    {"FactoryRollsBack",
     {},
     Keep,
     [] {
       FactoryModel();
       EarlierStagedFiles();
     },
     21,
     {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:-21"},
     Boot::kAsBefore,
     {"checksum.vark"},
     false,
     {"updater.c:% failed to verify images, retry 4",
      "updater.c:% fail to upgrade factory partition"}},
    // In a group update the factory step's first failure is fatal: the run
    // stops, rolls nothing back, and the backup folder and the staged files
    // stay (a rollback's end would remove the backup folder).
    {"GroupFactoryFatalStops",
     {"-g"},
     Keep,
     [] {
       FactoryModel();
       EarlierStagedFiles();
       EarlierBackup();
     },
     21,
     {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:-21"},
     Boot::kNew,
     kEarlierStaged,
     true,
     {"updater.c:% failed to verify images, retry 0"}},
    // The same model with a factory partition that verifies: the run goes
    // on.
    {"FactoryVerifies",
     {},
     Keep,
     [] {
       FactoryModel();
       sandbox::PartitionMount m("/dev/varkboot1", false);
       ASSERT_TRUE(m.ok()) << m.error();
       ASSERT_TRUE(sandbox::WriteFile(m / "checksum.vark",
                                      checksum_entry::MakeEntry(m.dir(), "zImage").line +
                                          checksum_entry::MakeEntry(m.dir(), "rd.gz").line));
     },
     0,
     Join({Verifications(0), kAfterBoot}),
     Boot::kNew,
     kStagedAll,
     false,
     {}},
    {"StagingRollsBack",
     {"-x"},
     [](sample::Package *p, sample::ApplianceOptions *) { p->corrupt_archive = true; },
     Nothing,
     26,
     Join({kBootRecords, {"C:0", "C:-26"}}),
     Boot::kAsBefore,
     {},
     false,
     {"updater.c:% UPDTExecute(/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > "
      "/volume1/VarkUpgrade.tar) fail.",
      "updater.c:% Fail to move/extract hda1 and packages!!"}},
    // The package's packages lack a file that its checksum file lists, and
    // the volume has no whole copy of them: the package was shipped so, and
    // its packages are moved as they are.
    {"PackagesShortOfAListedFile",
     {},
     Keep,
     [] { ASSERT_EQ(unlink("/volume1/upd@te/packages/Media.spk"), 0); },
     0,
     Join({Verifications(0), kAfterBoot}),
     Boot::kNew,
     {"VarkUpgrade.tar", "VarkUpgradeIndexdb.txz", "VarkUpgradePackages",
      "VarkUpgradePackages/Backup.spk", "VarkUpgradeVarkhdpackImg.txz", "checksum.vark"},
     false,
     {}},
    // The system archive cannot be moved (too little room to unpack it).
    {"MoveFails",
     {},
     NoRoom,
     [] { Immutable("/volume1/upd@te/hda1.tgz"); },
     26,
     Join({kBootRecords, {"C:0", "C:-26"}}),
     Boot::kAsBefore,
     {},
     false,
     {"updater.c:% UPDTExecute(/bin/mv -f /volume1/upd@te/hda1.tgz /volume1/VarkUpgrade.tar.gz) "
      "fail.",
      "updater.c:% Fail to move/extract hda1 and packages!!"}},
    // The moved archive's checksum file cannot take the place of what is
    // there: the archive goes back into the package.
    {"MovedArchiveChecksumFails",
     {},
     NoRoom,
     [] { ASSERT_TRUE(sandbox::WriteFile("/volume1/checksum.vark/x", "")); },
     26,
     Join({kBootRecords, {"C:0", "C:-26"}}),
     Boot::kAsBefore,
     {"checksum.vark", "checksum.vark/x"},
     false,
     {"updater.c:% Failed to write checksum of /volume1/VarkUpgrade.tar.gz under /volume1",
      "updater.c:% moved /volume1/VarkUpgrade.tar.gz back to /volume1/upd@te/hda1.tgz"}},
    // The same with the package on a second mount of the volume's file
    // system (bound onto its own directory): no rename crosses the mounts,
    // and the archive goes back into the package by copy.
    {"MovedArchiveChecksumFailsPackageOnAnotherMount",
     {},
     NoRoom,
     [] {
       ASSERT_TRUE(sandbox::WriteFile("/volume1/checksum.vark/x", ""));
       ASSERT_EQ(mount(sample::kPackageDir, sample::kPackageDir, nullptr, MS_BIND, nullptr), 0)
           << strerror(errno);
     },
     26,
     Join({kBootRecords, {"C:0", "C:-26"}}),
     Boot::kAsBefore,
     {"checksum.vark", "checksum.vark/x"},
     false,
     {"updater.c:% Failed to write checksum of /volume1/VarkUpgrade.tar.gz under /volume1",
      "updater.c:% moved /volume1/VarkUpgrade.tar.gz back to /volume1/upd@te/hda1.tgz"}},
    // The work volume fills up while the archive is unpacked.
    {"UnpackVolumeFull",
     {"-x"},
     Keep,
     [] { sandbox::Fill("/volume1", 100 << 10); },
     26,
     Join({kBootRecords, {"C:0", "C:-26"}}),
     Boot::kAsBefore,
     {"filler"},
     false,
     {"updater.c:% Fail to move/extract hda1 and packages!!"}},
    // Staged files of an earlier run that the rollback cannot remove are
    // only logged.
    {"StagedFilesNotRemoved",
     {},
     FailingBios(),
     [] {
       PrepareBios();
       ASSERT_TRUE(sandbox::WriteFile("/volume1/VarkUpgradeIndexdb.txz", "earlier run\n"));
       ASSERT_TRUE(sandbox::WriteFile("/volume1/VarkUpgradePackages/Old.spk", "earlier run\n"));
       Immutable("/volume1/VarkUpgradeIndexdb.txz");
       Immutable("/volume1/VarkUpgradePackages/Old.spk");
     },
     21,
     {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:-21"},
     Boot::kAsBefore,
     {"VarkUpgradeIndexdb.txz", "VarkUpgradePackages", "VarkUpgradePackages/Old.spk"},
     false,
     {"updater.c:% unlink /volume1/VarkUpgradeIndexdb.txz fail [Operation not permitted]",
      "updater.c:% remove /volume1/VarkUpgradePackages fail [*]"}},
    // Without rollback the run still ends as after success: the backup
    // folder goes.
    {"StagingWithoutFlashUpdate",
     {"-x"},
     [](sample::Package *p, sample::ApplianceOptions *) {
       p->corrupt_archive = true;
       p->extra.push_back({"noflashupdate", ""});
     },
     EarlierBackup,
     26,
     {"C:0", "C:-26"},
     Boot::kAsBefore,
     {},
     false,
     {"updater.c:% Fail to move/extract hda1 and packages!!"}},
    {"GroupVerifyFails",
     {"-g"},
     Keep,
     WrongChecksums(1),
     21,
     Join({Verifications(0), {"P:-21"}}),
     Boot::kNew,
     {},
     false,
     {"updater.c:% failed to verify images, retry 0"}},
    // A group update rolls nothing back: the staged files stay, the backup
    // folder goes.
    {"GroupBios",
     {"-g"},
     FailingBios(),
     [] {
       PrepareBios();
       EarlierStagedFiles();
       EarlierBackup();
     },
     21,
     {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:-21"},
     Boot::kNew,
     kEarlierStaged,
     false,
     {"updater.c:% fail to upgrade BIOS"}},
    {"GroupSpecialFactory",
     {"-g"},
     [](sample::Package *p, sample::ApplianceOptions *) {
       p->extra.push_back({".update_varkboot1", ""});
     },
     Nothing,
     21,
     {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:-21"},
     Boot::kNew,
     {},
     false,
     {"updater.c:% fail to specially upgrade factory partition",
      "updater.c:% failed to specially update factory partition, retry 4"}},
    // The cluster is on but its preparation cannot be decided.
    {"ClusterStep",
     {},
     Keep,
     [] { ASSERT_TRUE(sandbox::WriteFile("/usr/vark/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n")); },
     57,
     {"A:-57"},
     Boot::kAsBefore,
     {},
     false,
     {"updater.c:% fail to analyze ccc, error = 57"}},
    // Each failed attempt unmounts only a factory partition it has mounted.
    {"GroupSpecialFactoryNoMount",
     {"-g"},
     [](sample::Package *p, sample::ApplianceOptions *o) {
       p->extra.push_back({".update_varkboot1", ""});
       o->factory_formatted = false;
     },
     Nothing,
     21,
     {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:-21"},
     Boot::kNew,
     {},
     false,
     {"updater.c:% fail to specially upgrade factory partition",
      "updater.c:% failed to specially update factory partition, retry 4"}},
    // A restore that fails keeps the backup: the only copy of the old files.
    {"RestoreFailsKeepsBackup",
     {},
     FailingBios("rm -f /volume1/varkb@ckup/zImage; mkdir /volume1/varkb@ckup/zImage\n"),
     PrepareBios,
     21,
     {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:-21"},
     Boot::kUnknown,
     {},
     true,
     {"updater.c:% fail to rollback flash (restore)",
      "updater.c:% /volume1/varkb@ckup kept: it holds the only copy of the boot files"}},
};

class UpdateRunFailure : public testing::TestWithParam<Failure> {};

TEST_P(UpdateRunFailure, EndsWithItsCode) {
  const Failure &f = GetParam();
  sample::Package package;
  sample::ApplianceOptions options;
  f.setup(&package, &options);
  sandbox::Run(sample::MakeAppliance(options), [&f, &package, &options] {
    const std::string list = sample::WritePackage(package);
    f.prepare();
    const Tree before = options.boot_formatted ? sample::BootFiles() : Tree{};
    const Tree volume = f.volumeAsBefore ? VolumeListing() : Tree{};
    RunResult r = sandbox::RunUpdater(f.args, sample::RunOptions());
    if (f.volumeAsBefore) {
      EXPECT_EQ(VolumeListing(), volume);
    }

    EXPECT_EQ(r.exit_status, f.status) << r;
    int unpackRecords = 0;
    EXPECT_EQ(WithoutUnpackRecords(r.ShortProgress(), &unpackRecords), f.records) << r;
    for (const std::string &l : f.logs) EXPECT_EQ(CountLike(r, l), 1) << l << "\n" << r;
    if (f.status != 0) {
      // The failure tail: the package-setting reset first, then the line.
      const std::string line =
          "Failed to accomplish the update! (errno = " + std::to_string(f.status) + ")";
      EXPECT_EQ(CountLike(r, "updater.c:% " + line), 1) << r;
      EXPECT_EQ(CountLike(r, kNoReset), 1) << r;
      EXPECT_EQ(IndexLike(r, kNoReset) + 1, IndexLike(r, "updater.c:% " + line)) << r;
      ASSERT_FALSE(r.LogTexts().empty());
      EXPECT_EQ(r.LogTexts().back(), line) << r;
    } else {
      // Nothing failed but the verifications that were repeated.
      const Strings records = r.ShortProgress();
      const long failed = std::count(records.begin(), records.end(), "P:60") - 1;
      const Strings lines = UpdaterFailureLines(r);
      EXPECT_EQ(static_cast<long>(lines.size()), failed) << r;
      for (const std::string &l : lines)
        EXPECT_TRUE(pattern::Like(l, "updater.c:% failed to verify images, retry %")) << l;
      EXPECT_EQ(CountLike(r, "*reset reason*"), 0) << r;
    }
    switch (f.boot) {
      case Boot::kAsBefore:
        EXPECT_EQ(sample::BootFiles(), before);
        break;
      case Boot::kNew:
        ExpectNewBootFiles(before, list, true);
        break;
      case Boot::kUnknown:
        break;
    }
    Strings staged;
    for (const auto &kv : Staged()) staged.push_back(kv.first);
    EXPECT_EQ(staged, f.staged);
    EXPECT_EQ(sandbox::Exists(sample::kBackupDir), f.backupStays);
    EXPECT_EQ(sandbox::MountCount("/tmpRoot"), 0);
    EXPECT_EQ(sandbox::MountCount("/tmp/bootmnt"), 0);
    EXPECT_NE(sandbox::BootSemValue(), 0) << "boot lock left taken";
    EXPECT_EQ(CountLike(r, "boot/boot_lock.c(%): boot lock not held*"), 0) << r;
  });
}

INSTANTIATE_TEST_SUITE_P(, UpdateRunFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<Failure> &i) { return i.param.name; });

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The failure tail begins with the package-setting reset: on installed build
// "7135" a failed run takes "wym-upgrade" out of every package service's
// list; on another build it only says so.

TEST(UpdateRunFailureTail, PackageSettingResetComesFirst) {
  struct Case {
    const char *build;
    const char *log;     // the reset's line, right before the failure line
    const char *custom;  // the package service's run-time file afterwards
  } cases[] = {
      {"7135", "updater.c:% Start reset reason for v.7135 ", R"({"custom":["first","last"]})"},
      {"7136", "updater.c:% No need to reset reason for v.7136 ",
       R"({"custom":["first","wym-upgrade","last"]})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.build);
    sample::ApplianceOptions options;
    options.installed_build = c.build;
    sandbox::Appliance a = sample::MakeAppliance(options);
    servicefiles::Service("pkg")
        .Base({{"is_package", R"("yes")"}})
        .Runtime(R"({"custom": ["first", "wym-upgrade", "last"]})")
        .LayOut(a);
    servicefiles::Service("sys")
        .Base({{"is_package", R"("no")"}})
        .Runtime(R"({"custom": ["wym-upgrade"]})")
        .LayOut(a);
    sandbox::Run(a, [&c] {
      sample::WritePackage({});
      RunResult r = sandbox::RunUpdater({}, sample::RunOptions());
      // Both builds are below the required upgrade path of the package.
      EXPECT_EQ(r.exit_status, 20) << r;
      EXPECT_EQ(r.ShortProgress(), Strings{"A:-20"}) << r;
      EXPECT_EQ(CountLike(r, c.log), 1) << r;
      EXPECT_EQ(IndexLike(r, c.log) + 1,
                IndexLike(r, "updater.c:% Failed to accomplish the update! (errno = 20)"))
          << r;
      auto runtime = [](const std::string &service) {
        return servicefiles::Plain(
            sandbox::ReadFile(servicefiles::RuntimePath(service)).value_or("<missing>"));
      };
      EXPECT_EQ(runtime("pkg"), c.custom);
      EXPECT_EQ(runtime("sys"), R"({"custom":["wym-upgrade"]})");
    });
  }
}

// ---------------------------------------------------------------------------
// The update directory is refused with 3 rather than cut or taken unsafe

TEST(UpdateRunEntry, UpdateDirectoryRefusedRatherThanCut) {
  const std::string exact = "/run/" + std::string(250, 'd');  // 255 characters
  const std::string deep = "/run/" + std::string(200, 'e') + "/" + std::string(60, 'f');
  struct Case {
    const char *label;
    std::string path;   // where the program lies
    std::string argv0;  // as it sees it
    std::string cwd;
    const char *log;
  } cases[] = {
      // Cut to 255 characters the directory would name another one.
      {"directory of 256 characters", exact + "x/updater", "", "/",
       "updater.c:% update directory longer than 255 characters: *"},
      {"shell characters", "/run/pk;g/updater", "", "/",
       "updater.c:% update directory holds a character not allowed in a path"},
      {"blank", "/run/pk g/updater", "", "/",
       "updater.c:% update directory holds a character not allowed in a path"},
      {"absolute path that does not fit", deep + "/upd/updater", "upd/updater", deep,
       "updater.c:% fail to get the update directory, errno = 34, *"},
  };
  sandbox::Appliance a;
  a.AddDir(exact).AddFile(exact + "/VERSION", "");
  sandbox::Run(a, [&cases] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      sandbox::RunOptions o;
      o.path = c.path;
      o.argv0 = c.argv0;
      o.cwd = c.cwd;
      unlink("/var/log/varkupdate.log");
      RunResult r = sandbox::RunUpdater({}, o);
      EXPECT_EQ(r.exit_status, 3) << r;
      EXPECT_EQ(r.ShortProgress(), Strings{"A:-3"}) << r;
      EXPECT_EQ(CountLike(r, c.log), 1) << r;
      EXPECT_EQ(CountLike(r, "*the file*"), 0) << r;  // no analysis
      EXPECT_EQ(r.LogTexts(),
                (Strings{"Start of the update...", "Failed to accomplish the update! (errno = 3)"}))
          << r;
    }
  });
}

// A package directory named as any volume or share may be named (UTF-8,
// ",", "=", "%", "~") is updated from as from any other.
TEST(UpdateRunEntry, UpdateDirectoryOfAnyName) {
  const struct {
    const char *label;
    std::string dir;
  } cases[] = {
      {"UTF-8", "/volume1/Paket-Grüße-更新"},
      {"comma and equals", "/volume1/upd,v=7400"},
      {"percent and tilde", "/volume1/upd%20~old"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(sample::MakeAppliance({}), [&c] {
      sample::WritePackage({});
      ASSERT_EQ(rename(sample::kPackageDir, c.dir.c_str()), 0) << strerror(errno);
      const std::string archive = sandbox::ReadFile(c.dir + "/hda1.tgz").value_or("");
      sandbox::RunOptions o = sample::RunOptions();
      o.path = c.dir + "/updater";
      RunResult r = sandbox::RunUpdater({}, o);
      EXPECT_EQ(r.exit_status, 0) << r;
      EXPECT_EQ(r.ShortProgress().back(), "R:0") << r;
      EXPECT_EQ(r.LogTexts(), kOrdinaryLog) << r;
      EXPECT_EQ(UpdaterFailureLines(r), Strings{}) << r;
      // Unpacked from there, with its checksum file; the package's archives
      // moved beside it; its files in the patch folder.
      EXPECT_EQ(VARKChecksumVerifyDir("/volume1"), 0);
      EXPECT_TRUE(sandbox::Exists("/volume1/VarkUpgrade.tar"));
      EXPECT_EQ(sandbox::ReadFile(c.dir + "/hda1.tgz"), archive);
      EXPECT_EQ(sandbox::ReadFile("/volume1/VarkUpgradePackages/Backup.spk"), "package one\n");
      EXPECT_FALSE(sandbox::Exists(c.dir + "/packages"));
      ExpectPatchFolder(kPatchFiles);
    });
  }
}

// ---------------------------------------------------------------------------
// The database dump for old installed builds

const char kDumpScript[] = "/tmp/.@DDPGDUMP.sh";

struct Dump {
  const char *name;
  std::string build;  // "" no buildnumber
  bool installer;     // else a group update of a package without boot stage
  bool dumped;
  Strings logs;
  bool scriptFails = false;  // the PostgreSQL script fails to stop the server
  // A link to "/run/victim" is put at the script's path after the updater
  // made the script beside it, right before it puts the script there.
  bool raced = false;
};

void PrintTo(const Dump &d, std::ostream *os) { *os << d.name; }

// The PostgreSQL start script and dump program of an old installed build, as
// stand-ins that note how they were run in "/run/standin" (the start script
// keeps a copy of the dump script and its mode), and the database folder.
void AddPgsql(sandbox::Appliance &a, bool stopFails) {
  a.AddScript("/usr/vark/etc.defaults/rc.sysv/S20pgsql.sh",
              "#!/bin/sh\nmkdir -p /run/standin\necho \"$1\" >> /run/standin/pgsql.args\n"
              "if [ \"$1\" = start ]; then cp /tmp/.@DDPGDUMP.sh /run/standin/dump.copy; "
              "stat -c %a /tmp/.@DDPGDUMP.sh > /run/standin/dump.mode; fi\n" +
                  std::string(stopFails ? "if [ \"$1\" = stop ]; then exit 1; fi\n" : ""))
      .AddScript("/usr/bin/pg_dumpall", "#!/bin/sh\necho \"$*\" >> /run/standin/pg_dumpall.args\n")
      .AddDir("/volume1/@database/pgsql")
      .AddSymlink("/var/services/pgsql", "/volume1/@database/pgsql");
}

const Dump kDumps[] = {
    {"Build5873", "5873", true, true, {}},
    {"Build5874", "5874", true, false, {}},
    {"BuildNotANumber",
     "58x3",
     false,
     false,
     {"updater.c:% Failed to get build number", "updater.c:% Failed to dump pgsql database."}},
    {"BuildMissing",
     "",
     false,
     false,
     {"updater.c:% Failed to get build number", "updater.c:% Failed to dump pgsql database."}},
    {"ScriptFails",
     "5873",
     true,
     true,
     {"updater.c:% failed to dump database[0x*]", "updater.c:% Failed to dump pgsql database."},
     true},
    // The script takes the link's place whole: nothing is written through
    // the link, and the dump runs.
    {"LinkPlantedBeforeThePut", "5873", false, true, {}, false, true},
};

class UpdateRunDump : public testing::TestWithParam<Dump> {};

TEST_P(UpdateRunDump, OnlyUpTo5873) {
  const Dump &d = GetParam();
  sample::ApplianceOptions options;
  options.installed_build = d.build.empty() ? "7321" : d.build;
  sandbox::Appliance a = sample::MakeAppliance(options);
  a.Installer(d.installer);
  AddPgsql(a, d.scriptFails);
  a.AddFile("/run/victim", "victim\n");
  sandbox::Run(a, [&d] {
    sample::Package p;
    if (!d.installer) p.extra.push_back({"noflashupdate", ""});
    sample::WritePackage(p);
    if (d.raced) {
      ASSERT_TRUE(sandbox::WriteFile(std::string(sample::kPackageDir) + "/updater",
                                     sandbox::ReadFile(UPDATER_DUMP_RACE).value_or(""), 0755));
    }
    if (d.build.empty()) {
      ASSERT_TRUE(sandbox::WriteFile("/etc.defaults/VERSION", "majorversion=\"6\"\n"));
    }
    // Someone's link at the script's path is neither followed nor reused.
    ASSERT_EQ(symlink("/run/victim", kDumpScript), 0);
    RunResult r =
        sandbox::RunUpdater(d.installer ? Strings{} : Strings{"-g"}, sample::RunOptions());
    EXPECT_EQ(r.exit_status, 0) << r;
    int unpack = 0;
    const Strings tail = {"C:0", "C:70", "C:100", "R:0", "R:0"};
    const Strings want =
        d.installer ? Join({kBootRecords, tail}) : Strings{"C:0", "C:100", "R:0", "R:0"};
    EXPECT_EQ(WithoutUnpackRecords(r.ShortProgress(), &unpack), want) << r;
    EXPECT_EQ(r.LogTexts().back(), kFinal) << r;
    for (const std::string &l : d.logs) EXPECT_EQ(CountLike(r, l), 1) << l << "\n" << r;
    EXPECT_EQ(sandbox::Exists("/run/raced"), d.raced) << "the script's path was never raced";
    EXPECT_FALSE(sandbox::Exists(kDumpScript));
    EXPECT_EQ(sandbox::ReadFile("/run/victim"), "victim\n");
    if (d.dumped) {
      EXPECT_EQ(sandbox::ReadFile("/run/standin/pgsql.args"), "start\nstop\n");
      EXPECT_EQ(sandbox::ReadFile("/run/standin/pg_dumpall.args"),
                "-U postgres --disable-triggers -f /volume1/@database/pgsql/pgsql-32bit.sql\n");
      EXPECT_EQ(sandbox::ReadFile("/run/standin/dump.mode"), "700\n");
      const std::string script = sandbox::ReadFile("/run/standin/dump.copy").value_or("");
      EXPECT_EQ(script.size(), 431u);
      EXPECT_EQ(script.substr(0, 29), "#!/bin/sh \n_PGDATA=/var/servi");
      if (!d.scriptFails) {
        EXPECT_EQ(CountLike(r, "*dump*"), 0) << r;
      }
    } else {
      EXPECT_FALSE(sandbox::Exists("/run/standin/pgsql.args")) << "dump ran";
    }
  });
}

INSTANTIATE_TEST_SUITE_P(, UpdateRunDump, testing::ValuesIn(kDumps),
                         [](const testing::TestParamInfo<Dump> &i) { return i.param.name; });

// ---------------------------------------------------------------------------
// The start directory

// The updater runs without the capabilities that let root ignore
// permissions, so that a start directory without permissions cannot be
// entered again (or opened).
const char kWrapper[] =
    "#!/bin/sh\ncd /run/start || exit 99\n"
    "exec /usr/bin/setpriv --bounding-set=-dac_override,-dac_read_search "
    "/volume1/upd@te/updater \"$@\"\n";

TEST(UpdateRunStartDir, ReturnFailureMakesTwoAndLogsTheCodeItReplaces) {
  struct Case {
    const char *label;
    bool corrupt;  // the archive is corrupt and unpacked (-x): the run rolls back
    Strings records;
    const char *log;
    bool staged;  // "VarkUpgrade.tar.gz" stays on the volume
  } cases[] = {
      {"after a successful run", false,
       Join({kBootRecords, {"C:0", "C:70", "C:100", "R:0", "R:-2"}}),
       "updater.c:% fail to return to the start directory, errno = 13, Permission denied; "
       "code 0 becomes 2",
       true},
      {"after a rollback", true, Join({kBootRecords, {"C:0", "C:-2"}}),
       "updater.c:% fail to return to the start directory, errno = 13, Permission denied; "
       "code 26 becomes 2",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Appliance a = sample::MakeAppliance({});
    a.AddDir("/run/start").AddScript("/run/wrap.sh", kWrapper);
    sandbox::Run(a, [&c] {
      sample::Package p;
      p.package_kib = 200000;
      p.corrupt_archive = c.corrupt;
      p.extra.push_back({"updater_manutil", "#!/bin/sh\nchmod 000 /run/start\n"});
      sample::WritePackage(p);
      ASSERT_EQ(chmod("/volume1/upd@te/updater_manutil", 0755), 0);
      const Tree before = sample::BootFiles();
      RunResult r =
          sandbox::Execute(c.corrupt ? Strings{"/run/wrap.sh", "-x"} : Strings{"/run/wrap.sh"},
                           sample::RunOptions());
      EXPECT_EQ(r.exit_status, 2) << r;
      int unpackRecords = 0;
      EXPECT_EQ(WithoutUnpackRecords(r.ShortProgress(), &unpackRecords), c.records) << r;
      EXPECT_EQ(CountLike(r, c.log), 1) << r;
      EXPECT_EQ(r.LogTexts().back(), "Failed to accomplish the update! (errno = 2)") << r;
      EXPECT_EQ(sandbox::Exists("/volume1/VarkUpgrade.tar.gz"), c.staged);
      EXPECT_FALSE(sandbox::Exists("/volume1/VarkUpgrade.tar"));
      // The run's own end was reached: its backup is gone.
      EXPECT_FALSE(sandbox::Exists(sample::kBackupDir));
      if (c.corrupt) {
        EXPECT_EQ(sample::BootFiles(), before);
      }
    });
  }
}

TEST(UpdateRunStartDir, UnopenableStartDirectoryEndsWithOne) {
  sandbox::Appliance a = sample::MakeAppliance({});
  a.AddDir("/run/start", 0111).AddScript("/run/wrap.sh", kWrapper);
  sandbox::Run(a, [] {
    sample::WritePackage({});
    RunResult r = sandbox::Execute({"/run/wrap.sh"}, sample::RunOptions());
    EXPECT_EQ(r.exit_status, 1) << r;
    EXPECT_EQ(r.ShortProgress(), Strings{"A:-1"}) << r;
    EXPECT_EQ(CountLike(r, "updater.c:% fail to open current directory. errno=13, *"), 1) << r;
    EXPECT_EQ(sample::BootFiles().at("zImage"), "installed kernel\n");
  });
}

// ---------------------------------------------------------------------------
// Names in /tmp, where every account may put names: what another account
// put there never steers the run; what root put there works as before.

// Every name below dir (relative to it, "sub/name" below a subdirectory) with
// what lstat tells of it: nothing is read or followed, so that a FIFO or a
// large file there costs nothing.
std::map<std::string, struct stat> NamesBelow(const std::string &dir,
                                              const std::string &prefix = "") {
  std::map<std::string, struct stat> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    out[prefix + name] = st;
    if (S_ISDIR(st.st_mode)) out.merge(NamesBelow(dir + "/" + name, prefix + name + "/"));
  }
  closedir(d);
  return out;
}

// What stands at path: its kind, owner, mode and content (a file's bytes, a
// directory's names).
std::string Describe(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "nothing";
  char head[64];
  snprintf(head, sizeof head, "%u:%u %04o ", st.st_uid, st.st_gid, st.st_mode & 07777);
  if (S_ISREG(st.st_mode))
    return head + std::string("file ") + sandbox::ReadFile(path).value_or("?");
  if (!S_ISDIR(st.st_mode)) return head + std::string("other");
  std::string names;
  for (const auto &kv : NamesBelow(path)) names += " " + kv.first;
  return head + std::string("dir") + names;
}

// The names in /tmp that stand for a directory moved aside from path: its
// last name, a dot and six letters or digits.
Strings MovedAside(const std::string &path) {
  const std::string base = path.substr(path.rfind('/') + 1) + ".";
  Strings out;
  DIR *tmp = opendir("/tmp");
  if (tmp == nullptr) return {"(unreadable /tmp)"};
  while (const struct dirent *e = readdir(tmp)) {
    const std::string n = e->d_name;
    if (n.size() != base.size() + 6 || n.compare(0, base.size(), base) != 0) continue;
    if (std::all_of(n.begin() + static_cast<long>(base.size()), n.end(),
                    [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }))
      out.push_back("/tmp/" + n);
  }
  closedir(tmp);
  return out;
}

// A failed migration backup ends the run (61) on a dual-head model only:
// another account's dual-head markers do not change which model this is.
TEST(UpdateRunInTmp, DualHeadMarkersOfAnotherAccount) {
  struct Case {
    std::string label;
    bool dualHead;       // what the system information file says
    const char *marker;  // the marker that says otherwise
    int kind;            // -1: root's file, else planted::kKinds[kind]
  };
  std::vector<Case> cases;
  for (int k = -1; k < static_cast<int>(std::size(planted::kKinds)); ++k) {
    const std::string who = k < 0 ? "root's file" : planted::Label(planted::kKinds[k]);
    cases.push_back({"dual head, \"/tmp/.not.dualhead\": " + who, true, "/tmp/.not.dualhead", k});
    cases.push_back({"single head, \"/tmp/.dualhead\": " + who, false, "/tmp/.dualhead", k});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sample::Package package;
    sample::ApplianceOptions options;
    DualHeadMigrationFails(&package, &options);
    options.dual_head = c.dualHead;
    sandbox::Appliance a = sample::MakeAppliance(options);
    if (c.kind < 0) a.AddFile(c.marker, "");
    sandbox::Run(a, [&c, &package] {
      sample::WritePackage(package);
      if (c.kind >= 0) {
        ASSERT_TRUE(planted::Put(planted::kKinds[c.kind], c.marker));
      }
      RunResult r = sandbox::RunUpdater({"-r", "/volume1", "-i"}, sample::RunOptions());
      // Root's marker is obeyed as always; another account's is not.
      const bool dualHead = c.kind < 0 ? !c.dualHead : c.dualHead;
      EXPECT_EQ(r.exit_status, dualHead ? 61 : 0) << r;
      EXPECT_EQ(r.ShortProgress(),
                Join({kBootRecords,
                      dualHead ? Strings{"C:0", "C:-61"} : Strings{"C:0", "C:100", "R:0", "R:0"}}))
          << r;
      EXPECT_EQ(CountLike(r, "updater.c:% Failed to backup image"), dualHead ? 1 : 0) << r;
      EXPECT_EQ(CountLike(r, "updater.c:% failed to get checksum, file(extra.txt), Error[1]"), 1)
          << r;
    });
  }
}

// Whatever another account put at the boot partition's mount point, a run
// mounts the partition on a directory of root's, made afresh 0700 in its
// place (a directory of theirs that holds something is moved aside first);
// root's own directory is kept as it is. Root's own file there stops the
// run, as it always did.
TEST(UpdateRunInTmp, PlantedBootMountPoint) {
  struct Case {
    const char *label;
    std::function<void()> plant;
    bool runs;
    mode_t mode;              // of the mount point after a run
    bool movedAside = false;  // what stood there is kept under a new name
  } cases[] = {
      {"another account's file", [] { ASSERT_TRUE(planted::File("/tmp/bootmnt")); }, true, 0700},
      {"another account's link to a directory of theirs",
       [] {
         ASSERT_TRUE(planted::Dir("/tmp/theirs"));
         ASSERT_TRUE(planted::Symlink("/tmp/bootmnt", "/tmp/theirs"));
       },
       true, 0700},
      {"another account's empty directory", [] { ASSERT_TRUE(planted::Dir("/tmp/bootmnt")); }, true,
       0700},
      {"root's own directory", [] { ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0); }, true, 0755},
      {"another account's directory holding a file",
       [] {
         ASSERT_TRUE(planted::Dir("/tmp/bootmnt"));
         ASSERT_TRUE(planted::File("/tmp/bootmnt/theirs", "theirs\n"));
       },
       true, 0700, true},
      {"root's own file", [] { ASSERT_TRUE(sandbox::WriteFile("/tmp/bootmnt", "root's\n")); },
       false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(sample::MakeAppliance({}), [&c] {
      const std::string list = sample::WritePackage({});
      const Tree before = sample::BootFiles();
      c.plant();
      RunResult r = sandbox::RunUpdater({"-r", "/volume1"}, sample::RunOptions());
      if (c.runs) {
        EXPECT_EQ(r.exit_status, 0) << r;
        EXPECT_EQ(r.ShortProgress(), Join({kBootRecords, {"C:0", "C:100", "R:0", "R:0"}})) << r;
        ExpectNewBootFiles(before, list, false);
        struct stat st = {};
        EXPECT_EQ(lstat("/tmp/bootmnt", &st), 0) << "no mount point";
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
      } else {
        EXPECT_EQ(r.exit_status, 21) << r;
        EXPECT_EQ(r.ShortProgress(), Strings{"A:-21"}) << r;
        EXPECT_EQ(CountLike(r, "updater.c:% Failed to mount boot partition"), 1) << r;
        EXPECT_EQ(sample::BootFiles(), before);
        EXPECT_EQ(sandbox::ReadFile("/tmp/bootmnt"), "root's\n");
      }
      // A directory of theirs that held something is theirs, whole, under a
      // new name.
      const Strings aside = MovedAside("/tmp/bootmnt");
      ASSERT_EQ(aside.size(), c.movedAside ? 1u : 0u) << r;
      if (c.movedAside) {
        EXPECT_EQ(sandbox::ReadFile(aside[0] + "/theirs"), "theirs\n");
      }
      EXPECT_EQ(sandbox::MountCount("/tmp/bootmnt"), 0);
      EXPECT_EQ(sandbox::MountCount("/tmp/theirs"), 0);
    });
  }
}

// The names in /tmp that a run makes for itself, each with the run that
// makes it and what the name is for. Another account may have put something
// at such a name before the run, or put something there again whenever the
// run frees it: the run ends as the same run ends without them, what the
// name is for is done all the same, and nothing of theirs is followed or
// written into. Each row runs once without anything of theirs, once with
// their directory holding a file at the name (moved aside whole, under a
// fresh name beside it, "<name>.XXXXXX"), and once against a rival of each
// kind (planted::Rival: it takes the name before the run and again whenever
// it finds the name freed; whichever side wins a freed name, the run must
// end the same), and once beside an account that opens and locks every new
// entry it sees made beside the name (planted::FreshLocker: no put waits on
// it).
struct NameInTmp {
  const char *name;
  const char *path;
  Strings args;
  std::function<void(sample::Package *, sample::ApplianceOptions *)> setup;
  int status;
  Strings records;  // without the unpacking's records
  // Root's entry at path afterwards (Describe, a pattern), or "nothing" for
  // a name the run frees at its end, where a rival may have put its own
  // again.
  const char *after;
  // What else the run leaves: the boot partition's files before it and the
  // package's checksum file are given.
  std::function<void(const RunResult &, const Tree &before, const std::string &list)> check;
  std::function<void(sandbox::Appliance &)> appliance = [](sandbox::Appliance &) {};
};

void PrintTo(const NameInTmp &t, std::ostream *os) { *os << t.name; }

// A single-head model whose migration backup fails: the run asks the
// dual-head question and keeps the answer in "/tmp/.not.dualhead".
void SingleHeadMigrationFails(sample::Package *p, sample::ApplianceOptions *o) {
  DualHeadMigrationFails(p, o);
  o->dual_head = false;
}

// A dual-head model whose run moves the system archive (NoRoom): a failed
// migration backup would end it with 61.
void DualHeadNoRoom(sample::Package *p, sample::ApplianceOptions *o) {
  NoRoom(p, o);
  o->dual_head = true;
}

// An ordinary run that moves the system archive (NoRoom): new boot files,
// the archives staged, the patch folder filled.
const Strings kMovedRun = Join({kBootRecords, {"C:0", "C:70", "C:100", "R:0", "R:0"}});
void WholeRunLeft(const RunResult &r, const Tree &before, const std::string &list) {
  EXPECT_EQ(r.LogTexts(), kOrdinaryLog) << r;
  ExpectNewBootFiles(before, list, true);
  Strings staged;
  for (const auto &kv : Staged()) staged.push_back(kv.first);
  Strings moved = kStagedAll;
  moved[0] = "VarkUpgrade.tar.gz";
  EXPECT_EQ(staged, moved);
  ExpectPatchFolder(kPatchFiles);
}

// A run that ended before the boot stage, or rolled it back.
void BootAsBefore(const RunResult &, const Tree &before, const std::string &) {
  EXPECT_EQ(sample::BootFiles(), before);
  EXPECT_EQ(Staged(), Tree{});
}

const NameInTmp kNamesInTmp[] = {
    // The records read from A:10 to R:0, each as it was written.
    {"ProgressFile",
     "/tmp/update.progress",
     {},
     NoRoom,
     0,
     kMovedRun,
     "0:0 0644 file R:0:*",
     WholeRunLeft},
    // The refusal's text is there for the user interface; the version gate
    // writes it.
    {"MessageFile",
     "/tmp/update.message",
     {},
     [](sample::Package *, sample::ApplianceOptions *o) { o->installed_build = "7277"; },
     20,
     {"A:-20"},
     "0:0 0644 file extramsg=\"Please upgrade to WYM 6.0-7321 first.\"\n",
     BootAsBefore},
    // The boot partition is mounted there, installed and verified at once.
    {"BootMountPoint",
     "/tmp/bootmnt",
     {},
     NoRoom,
     0,
     kMovedRun,
     "0:0 0700 dir",
     [](const RunResult &r, const Tree &before, const std::string &list) {
       WholeRunLeft(r, before, list);
       EXPECT_EQ(sandbox::MountCount("/tmp/bootmnt"), 0);
     }},
    // The verification of the boot partition compares through it: the first
    // install verifies.
    {"VerifyWorkFile", "/tmp/cksum.tmp", {}, NoRoom, 0, kMovedRun, "0:0 0600 file *", WholeRunLeft},
    // The boot files' checksum lines are collected in it, and become the
    // boot partition's checksum file.
    {"ChecksumWorkFile",
     "/tmp/checksum.vark.tmp",
     {},
     NoRoom,
     0,
     kMovedRun,
     "0:0 0644 file *grub_cksum.vark*",
     WholeRunLeft},
    // The migration backup's lines are collected in it and reach the patch
    // folder's checksum file; on a dual-head model a failed backup would
    // end the run.
    {"RecoverFile",
     "/tmp/checksum.vark.recover",
     {},
     DualHeadNoRoom,
     0,
     kMovedRun,
     "0:0 0644 file *zImage*",
     WholeRunLeft},
    // A marker never changes how the run ends: the model's answer is kept in
    // it for later runs.
    {"DualHeadMarker",
     "/tmp/.dualhead",
     {"-r", "/volume1", "-i"},
     DualHeadMigrationFails,
     61,
     Join({kBootRecords, {"C:0", "C:-61"}}),
     "0:0 0644 file ",
     [](const RunResult &r, const Tree &before, const std::string &list) {
       EXPECT_EQ(CountLike(r, "*Failed to touch*"), 0) << r;
       BootAsBefore(r, before, list);
     }},
    {"SingleHeadMarker",
     "/tmp/.not.dualhead",
     {"-r", "/volume1", "-i"},
     SingleHeadMigrationFails,
     0,
     Join({kBootRecords, {"C:0", "C:100", "R:0", "R:0"}}),
     "0:0 0644 file ",
     [](const RunResult &r, const Tree &before, const std::string &list) {
       EXPECT_EQ(CountLike(r, "*Failed to touch*"), 0) << r;
       ExpectNewBootFiles(before, list, false);
     }},
    // The database dump of an old installed build, in the installer
    // environment, runs the whole script; the script is removed after it
    // ran.
    {"DumpScript",
     "/tmp/.@DDPGDUMP.sh",
     {},
     [](sample::Package *, sample::ApplianceOptions *o) { o->installed_build = "5873"; },
     0,
     kMovedRun,
     "nothing",
     [](const RunResult &r, const Tree &, const std::string &) {
       EXPECT_EQ(CountLike(r, "*dump*"), 0) << r;
       EXPECT_EQ(sandbox::ReadFile("/run/standin/pgsql.args"), "start\nstop\n");
       EXPECT_EQ(sandbox::ReadFile("/run/standin/pg_dumpall.args"),
                 "-U postgres --disable-triggers -f /volume1/@database/pgsql/pgsql-32bit.sql\n");
       EXPECT_EQ(sandbox::ReadFile("/run/standin/dump.mode"), "700\n");
       EXPECT_EQ(sandbox::ReadFile("/run/standin/dump.copy").value_or("").size(), 431u);
     },
     [](sandbox::Appliance &a) {
       a.Installer();
       AddPgsql(a, false);
     }},
};

// What another account puts at the name.
struct Planting {
  const char *name;
  enum { kNothing, kTheirDirectory, kRival, kFreshLocker } what;
  planted::Again again;  // what the rival puts there
};

void PrintTo(const Planting &p, std::ostream *os) { *os << p.name; }

const Planting kPlantings[] = {
    {"Nothing", Planting::kNothing, {}},
    {"TheirDirectory", Planting::kTheirDirectory, {}},
    {"RivalFile", Planting::kRival, planted::Again::kFile},
    {"RivalLink", Planting::kRival, planted::Again::kLink},
    {"RivalEmptyDir", Planting::kRival, planted::Again::kEmptyDir},
    {"RivalDir", Planting::kRival, planted::Again::kDir},
    {"FreshLocker", Planting::kFreshLocker, {}},
};

class UpdateRunNameInTmp : public testing::TestWithParam<std::tuple<NameInTmp, Planting>> {};

TEST_P(UpdateRunNameInTmp, RunEndsAsWithoutTheirNameAndTheNameServesItsPurpose) {
  const NameInTmp &t = std::get<0>(GetParam());
  const Planting &p = std::get<1>(GetParam());
  sample::Package package;
  sample::ApplianceOptions options;
  t.setup(&package, &options);
  sandbox::Appliance a = sample::MakeAppliance(options);
  t.appliance(a);
  sandbox::Run(a, [&t, &p, &package] {
    const std::string list = sample::WritePackage(package);
    const Tree before = sample::BootFiles();
    std::optional<planted::Rival> rival;
    if (p.what == Planting::kTheirDirectory) {
      ASSERT_TRUE(planted::Dir(t.path, 0750));
      ASSERT_TRUE(planted::File(std::string(t.path) + "/theirs", "their data\n"));
    } else if (p.what == Planting::kRival) {
      rival.emplace(t.path, p.again);
      ASSERT_TRUE(rival->ok());
      ASSERT_TRUE(rival->tookFirst()) << "the name was not free before the run";
    }
    std::optional<planted::FreshLocker> locker;
    if (p.what == Planting::kFreshLocker) {
      locker.emplace(t.path);
      ASSERT_TRUE(locker->ok());
    }
    RunResult r = sandbox::RunUpdater(t.args, sample::RunOptions());
    if (rival) {
      ASSERT_GE(rival->Stop(), 0) << "the rival did not end as it should";
    }
    if (locker) {
      ASSERT_GE(locker->Stop(), 0) << "the locker did not end as it should";
    }
    EXPECT_EQ(r.exit_status, t.status) << r;
    int unpackRecords = 0;
    EXPECT_EQ(WithoutUnpackRecords(r.ShortProgress(), &unpackRecords), t.records) << r;
    const std::string after = Describe(t.path);
    if (rival && strcmp(t.after, "nothing") == 0) {
      // Freed by the run at its end: nothing of root's stays there.
      EXPECT_TRUE(after == "nothing" || pattern::Like(after, "65534:65534 *")) << after;
    } else {
      EXPECT_TRUE(pattern::Like(after, t.after)) << after;
    }
    t.check(r, before, list);
    // Root's file that the rival's link points to is as it was.
    EXPECT_EQ(sandbox::ReadFile(planted::kLinkTarget), rival && p.again == planted::Again::kLink
                                                           ? std::optional<std::string>("root's\n")
                                                           : std::nullopt);

    const std::string movedTo = "fixed_name.c:% " + std::string(t.path) +
                                " is a directory of uid 65534 that holds something: moved "
                                "aside to ";
    const Strings aside = MovedAside(t.path);
    if (rival) {
      // As often as the run found the rival's directory holding its file
      // there, each logged: whatever went aside is theirs.
      EXPECT_EQ(CountLike(r, movedTo + "*"), static_cast<int>(aside.size())) << r;
      for (const std::string &dir : aside)
        EXPECT_TRUE(pattern::Like(Describe(dir), "65534:65534 * dir*")) << Describe(dir);
    } else {
      const bool planted = p.what == Planting::kTheirDirectory;
      EXPECT_EQ(CountLike(r, movedTo + "*"), planted ? 1 : 0) << r;
      ASSERT_EQ(aside.size(), planted ? 1u : 0u) << Describe("/tmp");
      if (planted) {
        // Theirs, whole and as it was, under the new name.
        EXPECT_EQ(Describe(aside[0]), "65534:65534 0750 dir theirs");
        EXPECT_EQ(sandbox::ReadFile(aside[0] + "/theirs"), "their data\n");
        EXPECT_EQ(CountLike(r, movedTo + aside[0]), 1) << r;
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(, UpdateRunNameInTmp,
                         testing::Combine(testing::ValuesIn(kNamesInTmp),
                                          testing::ValuesIn(kPlantings)),
                         [](const testing::TestParamInfo<std::tuple<NameInTmp, Planting>> &i) {
                           return std::string(std::get<0>(i.param).name) + "_" +
                                  std::get<1>(i.param).name;
                         });

// A group update on an eMMC-boot model started without a directory in
// argv[0]: its work volume is "/tmp" and its package "/tmp/upd@te".
sandbox::Appliance EmmcAppliance() {
  sandbox::Appliance a = sample::MakeAppliance({});
  a.SetVarkinfo("support_emmc_boot", "yes");
  return a;
}

// Writes the sample package, with an "updater_manutil" that notes its
// arguments in "/run/manutil.ran", into "/volume1/upd@te"; "/tmp/upd@te" is
// then made by place().
void WriteTmpPackage(const std::function<void()> &place) {
  sample::Package p;
  p.extra.push_back({"updater_manutil", "#!/bin/sh\necho \"$@\" > /run/manutil.ran\n"});
  sample::WritePackage(p);
  ASSERT_EQ(chmod("/volume1/upd@te/updater_manutil", 0755), 0);
  place();
}

// Root's own copy of the package at "/tmp/upd@te".
void RootsTmpPackage() { ASSERT_EQ(system("cp -a /volume1/upd@te /tmp/upd@te"), 0); }

RunResult RunGroupUpdateFromTmp() {
  sandbox::RunOptions o = sample::RunOptions();
  o.path = "/run/prog/updater";
  o.binary = UPDATER_BINARY;
  o.argv0 = "updater";
  return sandbox::RunUpdater({"-g"}, o);
}

const Strings kGroupRecords = Join({kBootRecords, {"C:0", "C:100", "R:0", "R:0"}});

// The package copied whole into dir, with another account's
// "updater_manutil" in place of the package's own (it would note that it ran
// in "/run/manutil.ran", where only root may write) and another account's
// ".discard" holding a file of theirs.
void TheirProgramIn(const std::string &dir) {
  // Each name on its own: "cp -a <package>/. <dir>" would give dir the
  // package's owner and mode.
  ASSERT_EQ(system(("mkdir -p " + dir + " && find /volume1/upd@te -mindepth 1 -maxdepth 1 " +
                    "-exec cp -a {} " + dir + "/ ';'")
                       .c_str()),
            0);
  ASSERT_EQ(unlink((dir + "/updater_manutil").c_str()), 0);
  ASSERT_TRUE(planted::File(dir + "/updater_manutil",
                            "#!/bin/sh\necho \"$(id -u) $@\" > /run/manutil.ran\n", 0755));
  ASSERT_TRUE(planted::Dir(dir + "/.discard"));
  ASSERT_TRUE(planted::File(dir + "/.discard/theirs", "their data\n"));
}

// A BIOS image, its configuration and a flash tool in dir, each made by uid
// (another account by default), and the module that -b loads. The tool
// notes who ran it and where in "/run/manutil.ran".
void FlashToolIn(const std::string &dir, uid_t uid = planted::kOther) {
  for (const char *f : {"/bios.ROM", "/platform.ini"}) {
    ASSERT_TRUE(planted::File(dir + f, "bios\n", 0644, uid));
  }
  ASSERT_TRUE(planted::File(dir + "/H2OFFT-Lx64",
                            "#!/bin/sh\necho \"$(id -u) $(pwd)\" > /run/manutil.ran\n", 0755, uid));
  ASSERT_TRUE(sandbox::WriteFile("/lib/modules/phy_alloc_0810_x64.ko", "module"));
}

// Another account's directory on the volume (its home, say), where only it
// may write, and its link "/tmp/x" to it.
void TheirVolumeDirAndLink() {
  ASSERT_EQ(system("mkdir -m 0755 /volume1/theirs && chown 65534:65534 /volume1/theirs"), 0);
  ASSERT_TRUE(planted::Symlink("/tmp/x", "/volume1/theirs"));
}

// Root's copy of the package in "/volume1/share/pkg", a directory that its
// group may write to, in a share where every account may put names (sticky).
void RootsGroupPackageInStickyShare() {
  ASSERT_EQ(system("mkdir -m 1777 /volume1/share && cp -a /volume1/upd@te /volume1/share/pkg && "
                   "chmod 0775 /volume1/share/pkg"),
            0);
}

TEST(UpdateRunInTmp, GroupUpdateDirectoryMustBeRootsOwn) {
  struct Case {
    const char *label;
    std::function<void()> place;
    bool runs;
    // Where the program lies, how it is started and the directory the
    // refusal names; by default the group update started as "updater",
    // whose package is "/tmp/upd@te".
    std::string path = "/run/prog/updater";
    std::string argv0 = "updater";
    Strings args = {"-g"};
    std::string refused = "/tmp/upd@te";
    bool mode = false;  // -f or -b: no run, no progress records
    // What "/run/manutil.ran" holds after a run or a mode that was taken.
    std::string ran = "/tmp/upd@te /tmp\n";
    std::string cwd = "/";
    // The updater that runs; UPDATER_DIR_RACE swaps "/volume1/pkg" after
    // entering it (then "/run/raced" is there).
    std::string binary = UPDATER_BINARY;
  };
  const auto theirs = [](const char *dir) { return [dir] { TheirProgramIn(dir); }; };
  const Case cases[] = {
      {"another account's directory",
       [] {
         ASSERT_TRUE(planted::Dir("/tmp/upd@te"));
         ASSERT_EQ(system("cp -a /volume1/upd@te/. /tmp/upd@te/ && "
                          "chown -R 65534:65534 /tmp/upd@te"),
                   0);
       },
       false},
      {"another account's link to root's directory",
       [] { ASSERT_TRUE(planted::Symlink("/tmp/upd@te", "/volume1/upd@te")); }, false},
      {"root's directory writable by all",
       [] {
         RootsTmpPackage();
         ASSERT_EQ(chmod("/tmp/upd@te", 0777), 0);
       },
       false},
      {"root's directory writable by its group",
       [] {
         RootsTmpPackage();
         ASSERT_EQ(chmod("/tmp/upd@te", 0775), 0);
       },
       false},
      {"root's own directory", RootsTmpPackage, true},
      // The rule of the fixed name holds for the directory at it, however
      // the program was started.
      {"root's directory writable by its group, run as /tmp/upd@te/updater",
       [] {
         RootsTmpPackage();
         ASSERT_EQ(chmod("/tmp/upd@te", 0775), 0);
       },
       false,
       "/run/prog/updater",
       "/tmp/upd@te/updater",
       {"-g"},
       "/tmp/upd@te"},
      {"root's directory writable by its group, run as ./upd@te/updater from /tmp",
       [] {
         RootsTmpPackage();
         ASSERT_EQ(chmod("/tmp/upd@te", 0775), 0);
       },
       false,
       "/run/prog/updater",
       "./upd@te/updater",
       {"-g"},
       "./upd@te",
       false,
       "",
       "/tmp"},
      // The package copied into a directory where every account may write,
      // run by its absolute path.
      {"/tmp itself, run as /tmp/updater", theirs("/tmp"), false, "/tmp/updater", "", {}, "/tmp"},
      {"/var/tmp itself, run as /var/tmp/updater",
       theirs("/var/tmp"),
       false,
       "/var/tmp/updater",
       "",
       {},
       "/var/tmp"},
      {"root's link on a volume to /tmp",
       [] {
         TheirProgramIn("/tmp");
         ASSERT_EQ(symlink("/tmp", "/volume1/pkg"), 0);
       },
       false,
       "/volume1/pkg/updater",
       "",
       {},
       "/volume1/pkg"},
      {"a directory every account may write, without the sticky bit",
       [] {
         ASSERT_EQ(mkdir("/volume1/share", 0777), 0);
         ASSERT_EQ(chmod("/volume1/share", 0777), 0);
         TheirProgramIn("/volume1/share");
       },
       false,
       "/volume1/share/updater",
       "",
       {},
       "/volume1/share"},
      // Anybody may rename root's directory away and put theirs there.
      {"root's directory in one every account may write, without the sticky bit",
       [] {
         ASSERT_EQ(system("mkdir -m 0777 /volume1/share && cp -a /volume1/upd@te "
                          "/volume1/share/upd && chmod 0755 /volume1/share/upd"),
                   0);
         ASSERT_TRUE(planted::File("/volume1/share/theirs", "their data\n"));
       },
       false,
       "/volume1/share/upd/updater",
       "",
       {},
       "/volume1/share/upd"},
      {"root's directory further below one every account may write, without the sticky bit",
       [] {
         ASSERT_EQ(system("mkdir -m 0777 /volume1/share && mkdir /volume1/share/pkgs && "
                          "cp -a /volume1/upd@te /volume1/share/pkgs/upd"),
                   0);
       },
       false,
       "/volume1/share/pkgs/upd/updater",
       "",
       {},
       "/volume1/share/pkgs/upd"},
      // In the sticky /tmp, only its owner may rename their directory, and
      // with it whatever lies below.
      {"root's directory below another account's directory in /tmp",
       [] {
         ASSERT_TRUE(planted::Dir("/tmp/theirs"));
         ASSERT_EQ(system("cp -a /volume1/upd@te /tmp/theirs/upd"), 0);
       },
       false,
       "/tmp/theirs/upd/updater",
       "",
       {},
       "/tmp/theirs/upd"},
      // -b runs its flash tool and loads its module from the directory it
      // enters; -f copies the factory files from it.
      {"-b given /tmp",
       [] {
         TheirProgramIn("/tmp");
         for (const char *f : {"/tmp/bios.ROM", "/tmp/platform.ini"}) {
           ASSERT_TRUE(planted::File(f, "theirs\n"));
         }
         ASSERT_TRUE(planted::File("/tmp/H2OFFT-Lx64",
                                   "#!/bin/sh\necho \"$(id -u) $@\" > /run/manutil.ran\n", 0755));
       },
       false,
       "/volume1/upd@te/updater",
       "",
       {"-b", "/tmp"},
       "/tmp",
       true},
      {"-f given /tmp",
       theirs("/tmp"),
       false,
       "/volume1/upd@te/updater",
       "",
       {"-f", "/tmp"},
       "/tmp",
       true},
      // The name given is walked step by step: a link that another account
      // put in /tmp is never followed, whatever steps follow it.
      {"-b given another account's link in /tmp, as /tmp/x/.",
       [] {
         TheirVolumeDirAndLink();
         FlashToolIn("/volume1/theirs");
       },
       false,
       "/volume1/upd@te/updater",
       "",
       {"-b", "/tmp/x/."},
       "/tmp/x/.",
       true},
      {"-b given another account's link in /tmp, as /tmp/x/",
       [] {
         TheirVolumeDirAndLink();
         FlashToolIn("/volume1/theirs");
       },
       false,
       "/volume1/upd@te/updater",
       "",
       {"-b", "/tmp/x/"},
       "/tmp/x/",
       true},
      {"another account's link in /tmp, run as /tmp/x/sub/updater",
       [] {
         TheirVolumeDirAndLink();
         ASSERT_TRUE(planted::Dir("/volume1/theirs/sub"));
         TheirProgramIn("/volume1/theirs/sub");
       },
       false,
       "/run/prog/updater",
       "/tmp/x/sub/updater",
       {"-g"},
       "/tmp/x/sub"},
      {"-b given another account's link in /tmp to an older package of root's, as /tmp/x/",
       [] {
         ASSERT_EQ(mkdir("/volume1/old", 0755), 0);
         FlashToolIn("/volume1/old", 0);
         ASSERT_TRUE(planted::Symlink("/tmp/x", "/volume1/old"));
       },
       false,
       "/volume1/upd@te/updater",
       "",
       {"-b", "/tmp/x/"},
       "/tmp/x/",
       true},
      {"root's own directory, run as /tmp/upd@te/./updater",
       RootsTmpPackage,
       true,
       "/run/prog/updater",
       "/tmp/upd@te/./updater",
       {"-g"},
       "/tmp/upd@te/."},
      {"root's link on a volume to root's own directory in /tmp",
       [] {
         RootsTmpPackage();
         ASSERT_EQ(symlink("/tmp/upd@te", "/volume1/pkg"), 0);
       },
       true,
       "/run/prog/updater",
       "/volume1/pkg/updater",
       {"-g"},
       "/volume1/pkg"},
      // Group write in a sticky directory is its owners' affair, as anywhere
      // (but for the group update's own fixed name in /tmp, above).
      {"-b given root's directory writable by its group in a sticky share",
       [] {
         RootsGroupPackageInStickyShare();
         FlashToolIn("/volume1/share/pkg", 0);
       },
       true,
       "/volume1/upd@te/updater",
       "",
       {"-b", "/volume1/share/pkg"},
       "/volume1/share/pkg",
       true,
       "0 /volume1/share/pkg\n"},
      {"root's directory writable by its group in a sticky share, run from there",
       RootsGroupPackageInStickyShare,
       true,
       "/run/prog/updater",
       "/volume1/share/pkg/updater",
       {"-g"},
       "/volume1/share/pkg",
       false,
       "/volume1/share/pkg /tmp\n"},
      // The directory entered is the one the name leads to when it is
      // judged: here root's link on the volume leads elsewhere by then.
      {"-b given a name that leads elsewhere once the directory is entered",
       [] {
         ASSERT_EQ(mkdir("/volume1/other", 0755), 0);
         FlashToolIn("/volume1/other", 0);
         ASSERT_EQ(symlink("/volume1/other", "/volume1/pkg"), 0);
         ASSERT_EQ(symlink("/volume1/upd@te", "/volume1/pkg.next"), 0);
       },
       false,
       "/volume1/upd@te/updater",
       "",
       {"-b", "/volume1/pkg"},
       "/volume1/pkg",
       true,
       "",
       "/",
       UPDATER_DIR_RACE},
      // Every step up from the directory entered counts, the step into the
      // root with them.
      {"-b given a name two levels below a root that every account may write",
       [] {
         FlashToolIn("/volume1/upd@te", 0);
         ASSERT_EQ(chmod("/", 0777), 0);
       },
       false,
       "/volume1/upd@te/updater",
       "",
       {"-b", "upd@te"},
       "upd@te",
       true,
       "",
       "/volume1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(EmmcAppliance(), [&c] {
      // A /var/tmp of the body's own, as a fresh appliance has it: nothing
      // of the host's is seen there.
      ASSERT_EQ(system("mkdir -p /var/tmp"), 0);
      ASSERT_EQ(mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777,size=64m"), 0) << strerror(errno);
      WriteTmpPackage(c.place);
      // What another account put anywhere, as it stands before the run.
      std::map<std::string, std::string> planted;
      for (const char *dir : {"/tmp", "/var/tmp", "/volume1/share", "/volume1/theirs"}) {
        for (const auto &kv : NamesBelow(dir)) {
          const std::string path = std::string(dir) + "/" + kv.first;
          if (kv.second.st_uid == planted::kOther) planted[path] = Describe(path);
        }
      }
      const Tree before = sample::BootFiles();
      sandbox::RunOptions o = sample::RunOptions();
      o.path = c.path;
      o.argv0 = c.argv0;
      o.cwd = c.cwd;
      o.binary = c.binary;
      RunResult r = sandbox::RunUpdater(c.args, o);
      if (c.binary == UPDATER_DIR_RACE) {
        EXPECT_TRUE(sandbox::Exists("/run/raced")) << r;
      }
      const std::string refused = "updater.c:% update directory " + c.refused +
                                  " lies in a world-writable directory and is not a directory "
                                  "of root's that only root may write to";
      if (c.runs) {
        EXPECT_EQ(r.exit_status, 0) << r;
        EXPECT_EQ(r.ShortProgress(), c.mode ? Strings{} : kGroupRecords) << r;
        EXPECT_EQ(sandbox::ReadFile("/run/manutil.ran"), c.ran);
        if (!c.mode) {
          EXPECT_EQ(sample::BootFiles().at("zImage"), "new kernel of the sample package\n");
        }
        EXPECT_EQ(CountLike(r, refused), 0) << r;
      } else {
        EXPECT_EQ(r.exit_status, 3) << r;
        EXPECT_EQ(CountLike(r, refused), 1) << r;
        EXPECT_FALSE(sandbox::Exists("/run/manutil.ran"))
            << sandbox::ReadFile("/run/manutil.ran").value_or("");
        EXPECT_EQ(sample::BootFiles(), before);
        if (c.mode) {
          EXPECT_EQ(r.ShortProgress(), Strings{}) << r;
          EXPECT_EQ(r.LogTexts(), Strings{"Start of the update..."}) << r;
        } else {
          EXPECT_EQ(r.ShortProgress(), Strings{"A:-3"}) << r;
          EXPECT_EQ(r.LogTexts(), (Strings{"Start of the update...",
                                           "Failed to accomplish the update! (errno = 3)"}))
              << r;
        }
        EXPECT_EQ(CountLike(r, "*fixed_name.c*"), 0) << r;
        EXPECT_EQ(CountLike(r, "*removed*"), 0) << r;
      }
      for (const auto &kv : planted) EXPECT_EQ(Describe(kv.first), kv.second) << kv.first;
      EXPECT_EQ(sandbox::MountCount("/tmp/bootmnt"), 0);
    });
  }
}

// The end of a group update on an eMMC-boot model removes "/tmp/varkb@ckup"
// only when it is root's own folder, and never follows a link there.
const char kBackupLeft[] =
    "updater.c:% /tmp/varkb@ckup is not a directory of root's: left as it is";

TEST(UpdateRunInTmp, GroupUpdateEndTouchesOnlyRootsBackupFolder) {
  struct Case {
    const char *label;
    std::function<void()> plant;
    bool removed;
  } cases[] = {
      {"another account's link to a folder holding \".complete\"",
       [] { ASSERT_TRUE(planted::Symlink("/tmp/varkb@ckup", sample::kBackupDir)); }, false},
      {"another account's folder holding \".complete\"",
       [] {
         ASSERT_TRUE(planted::Dir("/tmp/varkb@ckup"));
         ASSERT_TRUE(planted::File("/tmp/varkb@ckup/.complete", "zImage\n"));
       },
       false},
      {"root's own folder",
       [] {
         ASSERT_TRUE(sandbox::WriteFile("/tmp/varkb@ckup/.complete", "zImage\n"));
         ASSERT_TRUE(sandbox::WriteFile("/tmp/varkb@ckup/zImage", "earlier kernel\n"));
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(EmmcAppliance(), [&c] {
      WriteTmpPackage(RootsTmpPackage);
      // A backup of root's on the volume, complete, that a link may lead to.
      ASSERT_TRUE(sandbox::WriteFile(std::string(sample::kBackupDir) + "/.complete", "zImage\n"));
      c.plant();
      struct stat before;
      ASSERT_EQ(lstat("/tmp/varkb@ckup", &before), 0);
      RunResult r = RunGroupUpdateFromTmp();
      EXPECT_EQ(r.exit_status, 0) << r;
      EXPECT_EQ(r.ShortProgress(), kGroupRecords) << r;
      EXPECT_EQ(sandbox::ReadFile(std::string(sample::kBackupDir) + "/.complete"), "zImage\n");
      if (c.removed) {
        EXPECT_FALSE(sandbox::Exists("/tmp/varkb@ckup"));
        EXPECT_EQ(CountLike(r, kBackupLeft), 0) << r;
      } else {
        struct stat after;
        ASSERT_EQ(lstat("/tmp/varkb@ckup", &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(CountLike(r, kBackupLeft), 1) << r;
      }
    });
  }
}

// ---------------------------------------------------------------------------
// Whatever umask the program is started with

// Every file and directory below dir that group or others may write, with
// its mode.
Strings WritableByOthers(const std::string &dir) {
  Strings out;
  for (const auto &kv : tree::Snapshot(dir)) {
    struct stat st;
    const std::string path = dir + "/" + kv.first;
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0) {
      char mode[8];
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      out.push_back(kv.first + " " + mode);
    }
  }
  return out;
}

// Started with umask 0 (as a daemon may start it), the program still makes
// nothing that other users may write: the staged system archive, the recover
// checksum file, the patch folder and the boot files, the status files, the
// update log and the key="value" files it writes (the message file, the
// reason file of -p); in the installer environment too.
TEST(UpdateRunUmask, NothingMadeIsWritableByOthers) {
  for (const bool installer : {false, true}) {
    SCOPED_TRACE(installer ? "installer environment" : "normal environment");
    sandbox::Appliance a = sample::MakeAppliance({});
    a.Installer(installer);
    sandbox::Run(a, [installer] {
      sample::WritePackage({});
      ASSERT_TRUE(sandbox::WriteFile(std::string(sample::kPackageDir) + "/texts/enu/strings",
                                     "full_volume_desc=\"full\"\n"));
      for (const char *f : {"/tmp/update.progress", "/tmp/update.message",
                            "/var/log/varkupdate.log", "/tmp/checksum.vark.recover"}) {
        ASSERT_FALSE(sandbox::Exists(f)) << f;
      }
      umask(0);
      RunResult r = sandbox::RunUpdater({"-x"}, sample::RunOptions());
      umask(022);
      EXPECT_EQ(r.exit_status, 0) << r;
      EXPECT_TRUE(sandbox::Exists("/volume1/VarkUpgrade.tar"));
      EXPECT_TRUE(sandbox::Exists("/tmp/checksum.vark.recover"));

      if (!installer) {
        // Refused by the version gate: the message file is written.
        ASSERT_TRUE(sandbox::WriteFile("/etc.defaults/VERSION",
                                       "majorversion=\"6\"\nminorversion=\"2\"\n"
                                       "buildphase=\"0\"\nbuildnumber=\"7000\"\n"));
        umask(0);
        RunResult refused = sandbox::RunUpdater({}, sample::RunOptions());
        RunResult check = sandbox::RunUpdater({"-p"}, sample::RunOptions());
        umask(022);
        EXPECT_EQ(refused.exit_status, 20) << refused;
        EXPECT_EQ(check.exit_status, 62) << check;
        EXPECT_TRUE(sandbox::Exists("/tmp/update.message"));
        EXPECT_TRUE(sandbox::Exists("/tmp/customized_reason"));
      }
      EXPECT_EQ(WritableByOthers("/tmp"), Strings{});
      EXPECT_EQ(WritableByOthers("/var/log"), Strings{});
      EXPECT_EQ(WritableByOthers("/volume1"), Strings{});
      for (const char *dev : {"/dev/md0", "/dev/varkboot2"}) {
        sandbox::PartitionMount m(dev);
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(WritableByOthers(m.dir()), Strings{}) << dev;
      }
    });
  }
}

}  // namespace
