// The boot-file table and the boot-partition update on a real (loop-device)
// boot partition in the sandbox appliance, and mode -a end to end.

#include "updater/boot_files.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/boot/boot_lock.h"
#include "tests/sandbox/fs_trace.h"
#include "tests/sandbox/pattern.h"
#include "tests/sandbox/planted.h"
#include "tests/sandbox/sample_package.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/tree.h"
#include "tests/support/checksum_entry.h"
#include "updater/settings.h"

namespace {

using checksum_entry::MakeEntry;
using sandbox::Appliance;
using sandbox::RunResult;

constexpr char kUpd[] = "/volume1/upd@te";
constexpr char kBackup[] = "/volume1/varkb@ckup";
constexpr char kMnt[] = "/tmp/bootmnt";
constexpr char kCollect[] = "/tmp/checksum.vark.tmp";

using Files = std::vector<std::pair<std::string, std::string>>;

// The boot partition as it stands before an update.
const Files kOldBoot = {
    {"zImage", "old kernel\n"},      {"rd.gz", "old ramdisk"},
    {"vendor", "old vendor"},        {"grub_cksum.vark", "old grub sums\n"},
    {"checksum.vark", "old list\n"}, {"updater", "old updater"},
    {"VERSION", "old version\n"},    {"grub/grub.cfg", "menu\n"},
};

// The backup of kOldBoot for the package's rows: the partition's files by
// their partition names (hda1.tgz was not on the partition), and the marker
// listing every row the backup covers, hda1.tgz too.
std::map<std::string, std::string> OldBackup() {
  return {
      {".complete", "zImage\nrd.gz\ngrub_cksum.vark\nhda1.tgz\nupdater\nVERSION\nchecksum.vark\n"},
      {"zImage", "old kernel\n"},
      {"rd.gz", "old ramdisk"},
      {"grub_cksum.vark", "old grub sums\n"},
      {"updater", "old updater"},
      {"VERSION", "old version\n"},
      {"checksum.vark", "old list\n"},
  };
}

// A package's VERSION that the version reader accepts.
const char kPackageVersion[] =
    "unique=\"vark_x86_test\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
    "productversion=\"6.2\"\nbuildnumber=\"7400\"\nextractsize=\"1\"\npackageextractsize=\"1\"\n"
    "indexdbextractsize=\"1\"\nvarkhdpackimgextractsize=\"1\"\n";

// The appliance: the checksum tool, a running system whose version the
// install reads, the work volume, the boot partition with `boot`, and the
// package's files (its "VERSION" unless `package` names one).
Appliance Box(const Files &boot, const Files &package, bool formatted = true) {
  Appliance a;
  a.AddStandin("/usr/bin/cksum", "cksum")
      .SetVarkinfo("unique", "vark_x86_test")
      .SetVersion("majorversion", "6")
      .SetVersion("minorversion", "2")
      .SetVersion("buildphase", "3")
      .SetVersion("productversion", "6.2")
      .SetVersion("buildnumber", "7321")
      .AddVolume({"/volume1", 64 << 20});
  sandbox::Partition p{"/dev/varkboot2", 8 << 20, {}, formatted};
  for (const auto &f : boot) p.files.push_back({f.first, f.second});
  a.AddPartition(p);
  bool version = false;
  for (const auto &f : package) {
    a.AddFile(std::string(kUpd) + "/" + f.first, f.second);
    version |= f.first == "VERSION";
  }
  if (!version) a.AddFile(std::string(kUpd) + "/VERSION", kPackageVersion);
  return a;
}

// The run settings the operations read, and the update directory as the
// current directory.
void Enter(bool emmc = false) {
  snprintf(gWorkVolume, sizeof gWorkVolume, "%s", "/volume1");
  snprintf(gUpdateDir, sizeof gUpdateDir, "%s", kUpd);
  gEmmcBoot = emmc ? 1 : 0;
  ASSERT_EQ(chdir(kUpd), 0);
}

// Writes the package's checksum file: one line per name, as the package
// builder makes them.
std::string WritePackageList(const std::vector<std::string> &names) {
  std::string list;
  for (const std::string &n : names) list += MakeEntry(kUpd, n).line;
  EXPECT_TRUE(sandbox::WriteFile(std::string(kUpd) + "/checksum.vark", list));
  return list;
}

// The line of the package's checksum file that names `name`.
std::string LineOf(const std::string &list, const std::string &name) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    std::string line = list.substr(pos, end - pos + 1);
    if (line.find(" " + name + " ") != std::string::npos) return line;
    pos = end + 1;
  }
  return "(none)";
}

std::vector<PatchInfo> Table() {
  return std::vector<PatchInfo>(kBootPatchTemplate, kBootPatchTemplate + kBootPatchRows);
}

// The syslog texts since mark that match pat whole (tests/sandbox/pattern.h).
int CountSince(size_t mark, const std::string &pat) {
  int n = 0;
  for (const sandbox::SyslogRecord &r : sandbox::SyslogSince(mark)) {
    EXPECT_EQ(r.priority, LOG_USER | LOG_ERR) << r.text;
    n += pattern::Like(r.text, pat) ? 1 : 0;
  }
  return n;
}

std::string Texts(size_t mark) {
  std::string s;
  for (const sandbox::SyslogRecord &r : sandbox::SyslogSince(mark)) s += r.text + "\n";
  return s;
}

bool Mounted(const std::string &dir) { return sandbox::MountCount(dir) > 0; }

std::string Read(const std::string &path) { return sandbox::ReadFile(path).value_or("(absent)"); }

// ---------------------------------------------------------------------------
// The template

TEST(BootPatchTable, Template) {
  struct Row {
    const char *part, *file;
    int required;
  } rows[] = {{"zImage", "zImage", 1},     {"rd.gz", "rd.gz", 1},
              {"vendor", "vender", 0},     {"grub_cksum.vark", "grub_cksum.vark", 1},
              {"hda1.tgz", "hda1.tgz", 0}, {"updater", "updater", 0},
              {"VERSION", "VERSION", 0},   {"checksum.vark", "checksum.vark", 0}};
  ASSERT_EQ(kBootPatchRows, 8);
  for (int i = 0; i < kBootPatchRows; ++i) {
    SCOPED_TRACE(i);
    const PatchInfo &p = kBootPatchTemplate[i];
    EXPECT_STREQ(p.part, rows[i].part);
    EXPECT_STREQ(p.file, rows[i].file);
    EXPECT_EQ(p.required, rows[i].required);
    EXPECT_EQ(p.start, 0u);
    EXPECT_EQ(p.datalen, 0u);
    EXPECT_EQ(p.size, 0u);
    EXPECT_EQ(p.balance, 0);
    EXPECT_EQ(p.movedBlocks, 0);
    EXPECT_EQ(p.fneedupdate, 0);
  }
}

// ---------------------------------------------------------------------------
// Filling the table

TEST(BootPatchInit, FillsFromThePackageAndThePartition) {
  const Files package = {{"zImage", std::string(3000, 'k')},
                         {"rd.gz", "ramdisk"},
                         {"vender", "new vendor"},
                         {"grub_cksum.vark", "sums\n"},
                         {"checksum.vark", "list\n"}};
  Files boot = kOldBoot;
  boot.push_back({"hda1.tgz", std::string(5000, 'h')});
  sandbox::Run(Box(boot, package), [] {
    Enter();
    ASSERT_EQ(VARKBoot2Mount(), 0);
    auto blocks = [](const std::string &path) {
      struct stat st;
      EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
      return static_cast<uint64_t>(st.st_blocks) * 512;
    };
    std::vector<PatchInfo> t = Table();
    ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);
    struct Want {
      int fneedupdate;
      uint64_t datalen;
    } want[] = {
        {1, blocks("zImage")},
        {1, blocks("rd.gz")},
        {1, blocks("vender")},
        {1, blocks("grub_cksum.vark")},
        // Not in the package: the space of the partition's copy, if any.
        {0, blocks("/tmp/bootmnt/hda1.tgz")},
        {0, 0},  // the partition's "updater" is looked up by that name too
        {1, blocks("VERSION")},
        {1, blocks("checksum.vark")},
    };
    want[5].datalen = blocks("/tmp/bootmnt/updater");
    for (int i = 0; i < kBootPatchRows; ++i) {
      SCOPED_TRACE(t[i].part);
      EXPECT_EQ(t[i].fneedupdate, want[i].fneedupdate);
      EXPECT_EQ(t[i].datalen, want[i].datalen);
    }
    EXPECT_GT(t[4].datalen, 0u);
    // An optional file in neither place.
    ASSERT_EQ(unlink("/tmp/bootmnt/hda1.tgz"), 0);
    t = Table();
    ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);
    EXPECT_EQ(t[4].fneedupdate, 0);
    EXPECT_EQ(t[4].datalen, 0u);

    // Any other stat failure on the partition.
    ASSERT_EQ(symlink("hda1.tgz", "/tmp/bootmnt/hda1.tgz"), 0);  // a loop
    const size_t mark = sandbox::SyslogMark();
    t = Table();
    EXPECT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), -1);
    EXPECT_EQ(CountSince(mark, "updater.c:% Failed to stat file /tmp/bootmnt/hda1.tgz"), 1)
        << Texts(mark);
    EXPECT_EQ(VARKBoot2Umount(), 0);
  });
}

TEST(BootPatchInit, MissingRequiredFile) {
  const Files all = {{"zImage", "k"}, {"rd.gz", "r"}, {"grub_cksum.vark", "g"}, {"updater", "u"}};
  for (const char *missing : {"zImage", "rd.gz", "grub_cksum.vark"}) {
    SCOPED_TRACE(missing);
    Files package;
    for (const auto &f : all)
      if (f.first != missing) package.push_back(f);
    const std::string name = missing;
    sandbox::Run(Box(kOldBoot, package), [name] {
      Enter();
      ASSERT_EQ(VARKBoot2Mount(), 0);
      std::vector<PatchInfo> t = Table();
      for (PatchInfo &p : t) p.fneedupdate = 7;  // to see which rows are touched
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), -1);
      EXPECT_EQ(CountSince(mark, "updater.c:% Lake of " + name + " for upgrade"), 1) << Texts(mark);
      bool reached = false;
      for (const PatchInfo &p : t) {
        SCOPED_TRACE(p.part);
        if (reached) {
          EXPECT_EQ(p.fneedupdate, 7);
        } else if (name == p.file) {
          EXPECT_EQ(p.fneedupdate, 0);
          reached = true;
        } else {
          EXPECT_EQ(p.fneedupdate, access(p.file, F_OK) == 0 ? 1 : 0);
        }
      }
      EXPECT_EQ(VARKBoot2Umount(), 0);
    });
  }
}

// ---------------------------------------------------------------------------
// Backup, install, restore

const Files kNewPackage = {{"zImage", "new kernel, longer than the old one\n"},
                           {"rd.gz", std::string(3000, 'r')},
                           {"grub_cksum.vark", "new grub sums\n"},
                           {"hda1.tgz", "system archive"},
                           {"updater", "new updater"}};

TEST(BootPatch, BackupInstallRestoreGivesThePartitionBack) {
  sandbox::Run(Box(kOldBoot, kNewPackage), [] {
    Enter();
    const std::string list =
        WritePackageList({"zImage", "rd.gz", "grub_cksum.vark", "hda1.tgz", "updater", "VERSION"});
    ASSERT_EQ(VARKBoot2Mount(), 0);
    const auto before = tree::Snapshot(kMnt);
    std::vector<PatchInfo> t = Table();
    ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);

    ASSERT_EQ(UPDTBootPatchBackup(t.data(), kBootPatchRows), 0);
    const auto backup = tree::Snapshot(kBackup);
    EXPECT_EQ(backup, OldBackup());

    ASSERT_EQ(UPDTBootPatchInstall(t.data(), kBootPatchRows, 0), 0);
    auto after = tree::Snapshot(kMnt);
    EXPECT_EQ(after["zImage"], Read("zImage"));
    EXPECT_EQ(after["rd.gz"], Read("rd.gz"));
    EXPECT_EQ(after["grub_cksum.vark"], Read("grub_cksum.vark"));
    EXPECT_EQ(after.count("hda1.tgz"), 0u);  // eMMC boot off: removed
    EXPECT_EQ(after.count("updater"), 0u);   // never copied, removed
    EXPECT_EQ(after.count("VERSION"), 0u);
    EXPECT_EQ(after["vendor"], "old vendor");
    EXPECT_EQ(after["grub/grub.cfg"], "menu\n");
    EXPECT_EQ(after["checksum.vark"],
              LineOf(list, "zImage") + LineOf(list, "rd.gz") + LineOf(list, "grub_cksum.vark"));

    EXPECT_EQ(UPDTBootPatchRestore(t.data(), kBootPatchRows), 0);
    EXPECT_EQ(tree::Snapshot(kMnt), before);
    EXPECT_EQ(VARKBoot2Umount(), 0);
  });
}

TEST(BootPatch, InstallRebuildsAChecksumFileThatVerifies) {
  sandbox::Run(Box(kOldBoot, kNewPackage), [] {
    Enter();
    const std::string list =
        WritePackageList({"VERSION", "zImage", "rd.gz", "grub_cksum.vark", "hda1.tgz", "updater"});
    ASSERT_EQ(sandbox::WriteFile(kCollect, "stale line\n"), true);
    ASSERT_EQ(VARKBoot2Mount(), 0);
    std::vector<PatchInfo> t = Table();
    ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);
    const size_t mark = sandbox::SyslogMark();
    ASSERT_EQ(UPDTBootPatchInstall(t.data(), kBootPatchRows, 0), 0);
    // Collected in table order, whatever the order of the package's list.
    const std::string expected =
        LineOf(list, "zImage") + LineOf(list, "rd.gz") + LineOf(list, "grub_cksum.vark");
    EXPECT_EQ(Read("/tmp/bootmnt/checksum.vark"), expected);
    EXPECT_EQ(Read(kCollect), expected);  // left behind, rebuilt
    const char *logs[] = {
        "updater.c:% checksum generated by [/bin/grep -i zImage checksum.vark >> "
        "/tmp/checksum.vark.tmp]",
        "updater.c:% file [zImage] is being copied to [/tmp/bootmnt]",
        "updater.c:% file [/tmp/bootmnt/zImage] process done.",
        "updater.c:% file [/tmp/bootmnt/hda1.tgz] is being removed",
        "updater.c:% file [/tmp/bootmnt/updater] is being removed",
        "updater.c:% file [/tmp/bootmnt/VERSION] is being removed",
        "updater.c:% checksum file updated by [/bin/cp -f /tmp/checksum.vark.tmp "
        "/tmp/bootmnt/checksum.vark]",
    };
    for (const char *l : logs) EXPECT_EQ(CountSince(mark, l), 1) << l << "\n" << Texts(mark);
    EXPECT_EQ(CountSince(mark, "*grep -i hda1.tgz*"), 0);
    EXPECT_EQ(CountSince(mark, "*grep -i updater*"), 0);

    // The run's verification: unmount, mount again, verify.
    EXPECT_EQ(VARKBoot2Umount(), 0);
    ASSERT_EQ(VARKBoot2Mount(), 0);
    EXPECT_EQ(VARKBootVerifyPatch(kMnt), 0);
    // A changed boot file fails it.
    ASSERT_TRUE(sandbox::WriteFile("/tmp/bootmnt/zImage", "tampered"));
    const size_t mark2 = sandbox::SyslogMark();
    EXPECT_EQ(VARKBootVerifyPatch(kMnt), -1);
    EXPECT_EQ(CountSince(mark2, "VARKBootVerifyPatch(%): fail to copy checksum file."), 1)
        << Texts(mark2);
    EXPECT_EQ(VARKBoot2Umount(), 0);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
  });
}

// The new boot files are on the boot partition's disk before the checksum
// file that describes them is written there: a power loss never leaves a
// checksum file of files whose data are lost.
TEST(BootPatch, FilesAreOnDiskBeforeTheirChecksumFile) {
  sandbox::Run(sample::MakeAppliance({}), [] {
    sample::WritePackage({});
    fs_trace::ExpectOnDiskBeforeTheirMarker("/tmp/bootmnt", {"zImage", "rd.gz", "grub_cksum.vark"},
                                            "/tmp/bootmnt", "/tmp/bootmnt/checksum.vark");
  });
}

// A file's lines are those that hold its name as it is written, in any
// letter case: "rd.gz" is no pattern that "rdXgz" matches. A last line
// without its newline is collected with one.
TEST(BootPatch, LinesHoldTheNameAsAFixedStringInAnyCase) {
  sandbox::Run(Box(kOldBoot, kNewPackage), [] {
    Enter();
    const std::string list = WritePackageList({"zImage", "rd.gz", "grub_cksum.vark"});
    const std::string decoys = "1 2 rdXgz 3 4\n5 6 ZIMAGE.old 7 8\n9 10 Grub_Cksum.VARK.bak 11 12";
    ASSERT_TRUE(sandbox::WriteFile(std::string(kUpd) + "/checksum.vark", list + decoys));
    ASSERT_EQ(VARKBoot2Mount(), 0);
    std::vector<PatchInfo> t = Table();
    ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);
    ASSERT_EQ(UPDTBootPatchInstall(t.data(), kBootPatchRows, 0), 0);
    EXPECT_EQ(Read("/tmp/bootmnt/checksum.vark"),
              LineOf(list, "zImage") + "5 6 ZIMAGE.old 7 8\n" + LineOf(list, "rd.gz") +
                  LineOf(list, "grub_cksum.vark") + "9 10 Grub_Cksum.VARK.bak 11 12\n");
    EXPECT_EQ(VARKBoot2Umount(), 0);
  });
}

// Another account puts a link or a file of its own at the collecting file's
// name right after the install removed it (the removal program is wrapped
// to do so): the lines are collected into root's own new file, never
// through the link or into the other file, and the boot partition's
// checksum file holds exactly the package's lines.
TEST(BootPatch, CollectingFilePutThereByAnotherAccountIsNotTaken) {
  struct Case {
    const char *label;
    const char *plant;  // shell commands run right after the removal
  } cases[] = {
      {"link to a file in a directory only root may enter",
       "ln -s /run/private/secret /tmp/checksum.vark.tmp && "
       "chown -h 65534:65534 /tmp/checksum.vark.tmp"},
      {"file of uid 65534, mode 0666",
       "printf 'evil line\\n' > /tmp/checksum.vark.tmp && "
       "chown 65534:65534 /tmp/checksum.vark.tmp && chmod 0666 /tmp/checksum.vark.tmp"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Appliance a = Box(kOldBoot, kNewPackage);
    a.AddDir("/run/private", 0700).AddFile("/run/private/secret", "secret line\n", 0644);
    sandbox::Run(a, [&c] {
      Enter();
      const std::string list =
          WritePackageList({"zImage", "rd.gz", "grub_cksum.vark", "hda1.tgz", "updater"});
      ASSERT_EQ(system("cp /bin/rm /run/rm.real"), 0);
      ASSERT_TRUE(sandbox::WriteFile("/bin/rm",
                                     std::string("#!/bin/sh\n/run/rm.real \"$@\"\ns=$?\n"
                                                 "case \"$*\" in *checksum.vark.tmp) ") +
                                         c.plant + " && touch /run/planted ;; esac\nexit $s\n",
                                     0755));
      ASSERT_EQ(VARKBoot2Mount(), 0);
      std::vector<PatchInfo> t = Table();
      ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTBootPatchInstall(t.data(), kBootPatchRows, 0), 0) << Texts(mark);
      EXPECT_TRUE(sandbox::Exists("/run/planted"));
      const std::string expected =
          LineOf(list, "zImage") + LineOf(list, "rd.gz") + LineOf(list, "grub_cksum.vark");
      EXPECT_EQ(Read("/tmp/bootmnt/checksum.vark"), expected);
      EXPECT_EQ(Read(kCollect), expected);
      EXPECT_TRUE(planted::RootsOwnFile(kCollect, 0644));
      EXPECT_EQ(Read("/run/private/secret"), "secret line\n");
      EXPECT_EQ(VARKBoot2Umount(), 0);
      ASSERT_EQ(VARKBoot2Mount(), 0);
      EXPECT_EQ(VARKBootVerifyPatch(kMnt), 0);
      EXPECT_EQ(VARKBoot2Umount(), 0);
    });
  }
}

TEST(BootPatch, EmmcBootDecidesOverTheSystemArchive) {
  for (bool emmc : {true, false}) {
    SCOPED_TRACE(emmc ? "eMMC boot" : "no eMMC boot");
    Files boot = kOldBoot;
    boot.push_back({"hda1.tgz", "old archive"});
    sandbox::Run(Box(boot, kNewPackage), [emmc] {
      Enter(emmc);
      const std::string list = WritePackageList({"zImage", "rd.gz", "grub_cksum.vark", "hda1.tgz"});
      ASSERT_EQ(VARKBoot2Mount(), 0);
      std::vector<PatchInfo> t = Table();
      ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);
      ASSERT_EQ(UPDTBootPatchInstall(t.data(), kBootPatchRows, 0), 0);
      std::string expected =
          LineOf(list, "zImage") + LineOf(list, "rd.gz") + LineOf(list, "grub_cksum.vark");
      if (emmc) {
        expected += LineOf(list, "hda1.tgz");
        EXPECT_EQ(Read("/tmp/bootmnt/hda1.tgz"), "system archive");
      } else {
        EXPECT_FALSE(sandbox::Exists("/tmp/bootmnt/hda1.tgz"));
      }
      EXPECT_EQ(Read("/tmp/bootmnt/checksum.vark"), expected);
      EXPECT_EQ(VARKBootVerifyPatch(kMnt), 0);
      EXPECT_EQ(VARKBoot2Umount(), 0);
    });
  }
}

TEST(BootPatch, SmallUpdateLeavesTheChecksumFileAsItWas) {
  sandbox::Run(Box(kOldBoot, kNewPackage), [] {
    Enter();
    // No line for any file: a small update does not look.
    ASSERT_TRUE(sandbox::WriteFile(std::string(kUpd) + "/checksum.vark", "unrelated\n"));
    ASSERT_TRUE(sandbox::WriteFile(kCollect, "stale\n"));
    ASSERT_EQ(VARKBoot2Mount(), 0);
    std::vector<PatchInfo> t = Table();
    ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);
    const size_t mark = sandbox::SyslogMark();
    ASSERT_EQ(UPDTBootPatchInstall(t.data(), kBootPatchRows, 1), 0);
    EXPECT_EQ(Read("/tmp/bootmnt/checksum.vark"), "old list\n");
    EXPECT_FALSE(sandbox::Exists(kCollect));
    EXPECT_EQ(CountSince(mark, "*grep*"), 0) << Texts(mark);
    EXPECT_EQ(CountSince(mark, "*checksum file updated*"), 0) << Texts(mark);
    EXPECT_EQ(Read("/tmp/bootmnt/zImage"), Read("zImage"));
    EXPECT_EQ(Read("/tmp/bootmnt/rd.gz"), Read("rd.gz"));
    // The removal rows are still removed.
    EXPECT_FALSE(sandbox::Exists("/tmp/bootmnt/updater"));
    EXPECT_FALSE(sandbox::Exists("/tmp/bootmnt/VERSION"));
    EXPECT_FALSE(sandbox::Exists("/tmp/bootmnt/hda1.tgz"));
    EXPECT_EQ(VARKBoot2Umount(), 0);
  });
}

TEST(BootPatch, InstallFailures) {
  struct Case {
    const char *label;
    std::vector<std::string> listed;            // names in the package's list
    std::optional<std::string> packageVersion;  // replaces the package's VERSION
    bool removeSystemUnique;
    int result;
    const char *log;
    bool zImageCopied;
  } cases[] = {
      {"no line for rd.gz",
       {"zImage", "grub_cksum.vark"},
       std::nullopt,
       false,
       -1,
       "updater.c:% Fail to get checksum. [/bin/grep -i rd.gz checksum.vark >> "
       "/tmp/checksum.vark.tmp]",
       true},
      {"package VERSION without a build number",
       {"zImage", "rd.gz", "grub_cksum.vark"},
       std::string("unique=\"vark_x86_test\"\nmajorversion=\"6\"\n"),
       false,
       7,
       "updater.c:% Failed to get patch (/volume1/upd@te) info",
       false},
      {"system without its model identity",
       {"zImage", "rd.gz", "grub_cksum.vark"},
       std::nullopt,
       true,
       8,
       "updater.c:% Failed to get sys (/) info",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Files package = kNewPackage;
    if (c.packageVersion) package.push_back({"VERSION", *c.packageVersion});
    sandbox::Run(Box(kOldBoot, package), [&c] {
      if (c.removeSystemUnique) {
        ASSERT_TRUE(sandbox::WriteFile("/etc.defaults/varkinfo.conf", "os_name=\"WYM\"\n"));
      }
      Enter();
      WritePackageList(c.listed);
      ASSERT_EQ(VARKBoot2Mount(), 0);
      std::vector<PatchInfo> t = Table();
      ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTBootPatchInstall(t.data(), kBootPatchRows, 0), c.result);
      EXPECT_EQ(CountSince(mark, c.log), 1) << Texts(mark);
      EXPECT_EQ(Read("/tmp/bootmnt/zImage"), c.zImageCopied ? Read("zImage") : "old kernel\n");
      EXPECT_EQ(Read("/tmp/bootmnt/rd.gz"), "old ramdisk");
      EXPECT_EQ(Read("/tmp/bootmnt/checksum.vark"), "old list\n");
      EXPECT_EQ(VARKBoot2Umount(), 0);
    });
  }
}

TEST(BootPatchBackup, Failures) {
  struct Case {
    const char *label;
    Files boot;
    std::function<void()> prepare;
    const char *log;
    std::vector<std::string> copied;  // what the backup folder holds after
  } cases[] = {
      {"required file missing on the partition: later rows not copied",
       {{"zImage", "k"}, {"grub_cksum.vark", "g"}, {"updater", "u"}},
       [] {},
       "updater.c:% fail to backup images. cp -f /tmp/bootmnt/rd.gz /volume1/varkb@ckup",
       {"zImage"}},
      // The file is there but cannot be copied: passing over it would let
      // the restore delete a boot file that existed before the update.
      {"optional file present but not copied",
       kOldBoot,
       [] { ASSERT_EQ(mkdir("/volume1/varkb@ckup/updater", 0755), 0) << strerror(errno); },
       "updater.c:% fail to backup images. cp -f /tmp/bootmnt/updater /volume1/varkb@ckup",
       {"grub_cksum.vark", "rd.gz", "updater", "zImage"}},
      {"backup folder cannot be created",
       kOldBoot,
       [] {
         ASSERT_EQ(rmdir("/volume1/varkb@ckup"), 0);
         ASSERT_TRUE(sandbox::WriteFile("/volume1/varkb@ckup", "a file"));
       },
       "updater.c:% fail to create varkb@ckup.",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(Box(c.boot, kNewPackage), [&c] {
      Enter();
      ASSERT_EQ(mkdir(kBackup, 0755), 0);
      c.prepare();
      ASSERT_EQ(VARKBoot2Mount(), 0);
      std::vector<PatchInfo> t = Table();
      ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTBootPatchBackup(t.data(), kBootPatchRows), -1);
      EXPECT_EQ(CountSince(mark, c.log), 1) << Texts(mark);
      std::vector<std::string> names;
      for (const auto &kv : tree::Snapshot(kBackup))
        if (kv.first.find('/') == std::string::npos) names.push_back(kv.first);
      EXPECT_EQ(names, c.copied);
      EXPECT_EQ(VARKBoot2Umount(), 0);
    });
  }
}

// An optional file the partition does not have leaves no earlier backup copy
// of it behind, so the restore removes what the install added instead of
// putting back a stale file.
TEST(BootPatchBackup, StaleCopyOfAnAbsentFileIsDropped) {
  Files boot;
  for (const auto &f : kOldBoot)
    if (f.first != "updater" && f.first != "VERSION") boot.push_back(f);
  Files package = kNewPackage;
  sandbox::Run(Box(boot, package), [] {
    Enter();
    WritePackageList({"zImage", "rd.gz", "grub_cksum.vark"});
    ASSERT_TRUE(sandbox::WriteFile("/volume1/varkb@ckup/updater", "updater of an earlier run"));
    ASSERT_EQ(VARKBoot2Mount(), 0);
    const auto before = tree::Snapshot(kMnt);
    std::vector<PatchInfo> t = Table();
    ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);
    ASSERT_EQ(UPDTBootPatchBackup(t.data(), kBootPatchRows), 0);
    EXPECT_FALSE(sandbox::Exists("/volume1/varkb@ckup/updater"));
    ASSERT_EQ(UPDTBootPatchInstall(t.data(), kBootPatchRows, 0), 0);
    EXPECT_EQ(UPDTBootPatchRestore(t.data(), kBootPatchRows), 0);
    EXPECT_EQ(tree::Snapshot(kMnt), before);
    EXPECT_EQ(VARKBoot2Umount(), 0);
  });
}

// A complete backup left by a run that did not end holds the only copy of
// the old files while the partition holds half of the new ones: a second
// backup keeps its copies, adds only the rows it does not cover, and the
// restore gives the partition back as it was before the first run.
TEST(BootPatchBackup, CompleteBackupOfARunThatDidNotEndIsKept) {
  sandbox::Run(Box(kOldBoot, kNewPackage), [] {
    Enter();
    WritePackageList({"zImage", "rd.gz", "grub_cksum.vark", "hda1.tgz", "updater", "VERSION"});
    ASSERT_EQ(VARKBoot2Mount(), 0);
    const auto before = tree::Snapshot(kMnt);
    std::vector<PatchInfo> t = Table();
    ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);
    // The first run's package did not bring "updater".
    std::vector<PatchInfo> first = t;
    first[5].fneedupdate = 0;
    ASSERT_EQ(UPDTBootPatchBackup(first.data(), kBootPatchRows), 0);
    EXPECT_EQ(Read(std::string(kBackup) + "/.complete"),
              "zImage\nrd.gz\ngrub_cksum.vark\nhda1.tgz\nVERSION\nchecksum.vark\n");
    // It was stopped after two files of its install.
    ASSERT_TRUE(sandbox::WriteFile(std::string(kMnt) + "/zImage", "new kernel\n"));
    ASSERT_EQ(unlink((std::string(kMnt) + "/VERSION").c_str()), 0);

    const size_t mark = sandbox::SyslogMark();
    ASSERT_EQ(UPDTBootPatchBackup(t.data(), kBootPatchRows), 0);
    EXPECT_EQ(CountSince(mark,
                         "updater.c:% /volume1/varkb@ckup holds the boot files from before "
                         "a run that did not end: kept"),
              1)
        << Texts(mark);
    const auto backup = tree::Snapshot(kBackup);
    EXPECT_EQ(backup, OldBackup());
    EXPECT_EQ(UPDTBootPatchRestore(t.data(), kBootPatchRows), 0);
    EXPECT_EQ(tree::Snapshot(kMnt), before);
    EXPECT_EQ(VARKBoot2Umount(), 0);
  });
}

TEST(BootPatchRestore, EveryRowIsTried) {
  sandbox::Run(Box(kOldBoot, kNewPackage), [] {
    Enter();
    ASSERT_EQ(VARKBoot2Mount(), 0);
    std::vector<PatchInfo> t = Table();
    ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);
    // rows: zImage, rd.gz, grub_cksum.vark, hda1.tgz, updater (and VERSION,
    // which every package brings).
    ASSERT_TRUE(sandbox::WriteFile("/volume1/varkb@ckup/rd.gz", "saved ramdisk"));
    ASSERT_TRUE(sandbox::WriteFile("/volume1/varkb@ckup/grub_cksum.vark", "saved sums"));
    ASSERT_EQ(mkdir("/volume1/varkb@ckup/zImage", 0755), 0);  // cannot be copied back
    ASSERT_TRUE(sandbox::WriteFile("/tmp/bootmnt/hda1.tgz", "added by the install"));
    ASSERT_EQ(unlink("/tmp/bootmnt/updater"), 0);  // no backup and no file
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(UPDTBootPatchRestore(t.data(), kBootPatchRows), -1);
    EXPECT_EQ(Read("/tmp/bootmnt/rd.gz"), "saved ramdisk");
    EXPECT_EQ(Read("/tmp/bootmnt/grub_cksum.vark"), "saved sums");
    EXPECT_FALSE(sandbox::Exists("/tmp/bootmnt/hda1.tgz"));
    EXPECT_FALSE(sandbox::Exists("/tmp/bootmnt/updater"));
    EXPECT_FALSE(sandbox::Exists("/tmp/bootmnt/VERSION"));
    const char *logs[] = {
        "updater.c:% Restoring [zImage]",
        "updater.c:% Copying file [/volume1/varkb@ckup/zImage] as [/tmp/bootmnt/zImage], "
        "result[256]",
        "updater.c:% Restore [zImage] fail, remove it from varkboot",
        "updater.c:% Copying file [/volume1/varkb@ckup/rd.gz] as [/tmp/bootmnt/rd.gz], result[0]",
        "updater.c:% Skip restoring [vendor]",
        "updater.c:% Removing file [/tmp/bootmnt/hda1.tgz], result[0]",
        // A target that is already gone is as it was before the update.
        "updater.c:% Removing file [/tmp/bootmnt/updater], result[0]",
        "updater.c:% Skip restoring [checksum.vark]",
    };
    for (const char *l : logs) EXPECT_EQ(CountSince(mark, l), 1) << l << "\n" << Texts(mark);
    EXPECT_EQ(CountSince(mark, "*Restore * fail*"), 1) << Texts(mark);
    EXPECT_EQ(VARKBoot2Umount(), 0);
  });
}

// The restore removes a file only when the backup folder shows that the
// partition did not have it: a backup that cannot be looked at, or a missing
// backup of a file that every partition has, leaves the partition's file.
TEST(BootPatchRestore, NeverRemovesWithoutABackup) {
  struct Case {
    const char *label;
    std::function<void()> spoil;        // after the backup
    std::vector<std::string> restored;  // rows put back from the backup
    bool archiveRemoved;                // hda1.tgz, which the partition did not have
    const char *log;
  } cases[] = {
      {"backup folder gone",
       [] { ASSERT_EQ(system("/bin/rm -rf /volume1/varkb@ckup"), 0); },
       {},
       false,
       "updater.c:% No backup of [updater] (errno:2), [/tmp/bootmnt/updater] left as it is"},
      {"backup folder replaced by a file",
       [] {
         ASSERT_EQ(system("/bin/rm -rf /volume1/varkb@ckup"), 0);
         ASSERT_TRUE(sandbox::WriteFile("/volume1/varkb@ckup", "a file"));
       },
       {},
       false,
       "updater.c:% No backup of [VERSION] (errno:20), [/tmp/bootmnt/VERSION] left as it is"},
      {"backup of the kernel missing",
       [] { ASSERT_EQ(unlink("/volume1/varkb@ckup/zImage"), 0); },
       {"rd.gz", "grub_cksum.vark", "updater", "VERSION"},
       true,
       "updater.c:% No backup of [zImage] (errno:2), [/tmp/bootmnt/zImage] left as it is"},
  };
  const char *rows[] = {"zImage", "rd.gz", "grub_cksum.vark", "hda1.tgz", "updater", "VERSION"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Run(Box(kOldBoot, kNewPackage), [&c, &rows] {
      Enter();
      ASSERT_EQ(VARKBoot2Mount(), 0);
      std::vector<PatchInfo> t = Table();
      ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);
      ASSERT_EQ(UPDTBootPatchBackup(t.data(), kBootPatchRows), 0);
      // What an install leaves: a file of every row changed or added.
      for (const char *name : rows) {
        ASSERT_TRUE(sandbox::WriteFile(std::string(kMnt) + "/" + name, "installed"));
      }
      c.spoil();
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTBootPatchRestore(t.data(), kBootPatchRows), -1);
      EXPECT_EQ(CountSince(mark, c.log), 1) << Texts(mark);
      EXPECT_EQ(CountSince(mark, "*Removing file*"), c.archiveRemoved ? 1 : 0) << Texts(mark);
      const std::map<std::string, std::string> old(kOldBoot.begin(), kOldBoot.end());
      for (const char *name : rows) {
        SCOPED_TRACE(name);
        const std::string path = std::string(kMnt) + "/" + name;
        if (std::string(name) == "hda1.tgz") {
          EXPECT_EQ(sandbox::Exists(path), !c.archiveRemoved);
          continue;
        }
        bool back = std::find(c.restored.begin(), c.restored.end(), name) != c.restored.end();
        EXPECT_EQ(Read(path), back ? old.at(name) : "installed");
      }
      EXPECT_EQ(VARKBoot2Umount(), 0);
    });
  }
}

// Row 3 is "vendor" on the partition and "vender" in the package: the
// backup and the restore use the first, the install the second, and the
// install collects the lines that mention "vendor".
TEST(BootPatch, VendorRowUsesBothNames) {
  Files package = kNewPackage;
  package.push_back({"vender", "new vendor"});
  package.push_back({"vendor.sig", "signature"});
  sandbox::Run(Box(kOldBoot, package), [] {
    Enter();
    const std::string list = WritePackageList({"zImage", "rd.gz", "grub_cksum.vark", "vender"});
    ASSERT_EQ(VARKBoot2Mount(), 0);
    std::vector<PatchInfo> t = Table();
    ASSERT_EQ(VARKBootInitPatch(t.data(), kBootPatchRows), 0);
    ASSERT_EQ(t[2].fneedupdate, 1);
    ASSERT_EQ(UPDTBootPatchBackup(t.data(), kBootPatchRows), 0);
    EXPECT_EQ(Read("/volume1/varkb@ckup/vendor"), "old vendor");
    // No line mentions "vendor": the install stops at that row.
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(UPDTBootPatchInstall(t.data(), kBootPatchRows, 0), -1);
    EXPECT_EQ(CountSince(mark,
                         "updater.c:% Fail to get checksum. [/bin/grep -i vendor "
                         "checksum.vark >> /tmp/checksum.vark.tmp]"),
              1)
        << Texts(mark);
    // With a line that mentions it, "vender" is copied onto the partition.
    const std::string full = list + MakeEntry(kUpd, "vendor.sig").line;
    ASSERT_TRUE(sandbox::WriteFile(std::string(kUpd) + "/checksum.vark", full));
    ASSERT_EQ(UPDTBootPatchInstall(t.data(), kBootPatchRows, 0), 0);
    EXPECT_EQ(Read("/tmp/bootmnt/vender"), "new vendor");
    EXPECT_EQ(Read("/tmp/bootmnt/vendor"), "old vendor");
    EXPECT_EQ(Read("/tmp/bootmnt/checksum.vark"), LineOf(full, "zImage") + LineOf(full, "rd.gz") +
                                                      LineOf(full, "vendor.sig") +
                                                      LineOf(full, "grub_cksum.vark"));
    // The restore puts "vendor" back and leaves "vender".
    ASSERT_TRUE(sandbox::WriteFile("/tmp/bootmnt/vendor", "changed"));
    EXPECT_EQ(UPDTBootPatchRestore(t.data(), kBootPatchRows), 0);
    EXPECT_EQ(Read("/tmp/bootmnt/vendor"), "old vendor");
    EXPECT_EQ(Read("/tmp/bootmnt/vender"), "new vendor");
    EXPECT_EQ(VARKBoot2Umount(), 0);
  });
}

// ---------------------------------------------------------------------------
// Verification and single-file removal

TEST(BootVerify, DirectoryWithoutChecksumFile) {
  sandbox::Run(Box(kOldBoot, {}), [] {
    ASSERT_TRUE(sandbox::WriteFile("/run/dir/a", "x"));
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(VARKBootVerifyPatch("/run/dir"), -1);
    EXPECT_EQ(VARKBootVerifyPatch(""), -1);
    EXPECT_EQ(VARKBootVerifyPatch(nullptr), -1);
    EXPECT_EQ(CountSince(mark, "VARKBootVerifyPatch(%): fail to copy checksum file."), 3)
        << Texts(mark);
  });
}

TEST(RemoveBootFile, Cases) {
  Files boot = kOldBoot;
  boot.push_back({"i211-tools.txz", "driver tools"});
  sandbox::Run(Box(boot, {}), [] {
    {
      sandbox::PartitionMount m("/dev/varkboot2", false);
      ASSERT_TRUE(m.ok()) << m.error();
      ASSERT_EQ(mkdir((m / "realtek-r8168-pg-tools.txz").c_str(), 0755), 0);
    }
    struct Case {
      const char *name;
      int result;
      const char *log;  // "" none
    } cases[] = {
        {"i211Tools.tgz", 0, ""},  // not on the partition
        {"i211-tools.txz", 0, ""},
        {"realtek-r8168-pg-tools.txz", 256,
         "updater.c:% Failed to remove file:/tmp/bootmnt/realtek-r8168-pg-tools.txz, Err[1]"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTRemoveBootFile(c.name), c.result);
      EXPECT_FALSE(Mounted(kMnt));
      EXPECT_EQ(sandbox::BootSemValue(), 1);
      EXPECT_EQ(Read("/proc/sys/kernel/vark_install_flag"), "0");
      if (*c.log) {
        EXPECT_EQ(CountSince(mark, c.log), 1) << Texts(mark);
      } else {
        EXPECT_EQ(Texts(mark), "");
      }
    }
    sandbox::PartitionMount m("/dev/varkboot2");
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_FALSE(sandbox::Exists(m / "i211-tools.txz"));
    EXPECT_TRUE(sandbox::Exists(m / "zImage"));
  });
}

// A removal whose shell is killed by a signal removed nothing: its raw
// status (the signal) is the result, not success.
TEST(RemoveBootFile, KilledShellIsAFailure) {
  Files boot = kOldBoot;
  boot.push_back({"i211-tools.txz", "driver tools"});
  Appliance a = Box(boot, {});
  a.AddScript("/bin/rm", "#!/bin/sh\nkill -9 $PPID\n");
  sandbox::Run(a, [] {
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(UPDTRemoveBootFile("i211-tools.txz"), SIGKILL);
    EXPECT_EQ(
        CountSince(mark, "updater.c:% Failed to remove file:/tmp/bootmnt/i211-tools.txz, Err[9]"),
        1)
        << Texts(mark);
    EXPECT_FALSE(Mounted(kMnt));
    EXPECT_EQ(sandbox::BootSemValue(), 1);
    sandbox::PartitionMount m("/dev/varkboot2");
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_TRUE(sandbox::Exists(m / "i211-tools.txz"));
  });
}

TEST(RemoveBootFile, UnmountablePartition) {
  sandbox::Run(Box({}, {}, false), [] {
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(UPDTRemoveBootFile("i211Tools.tgz"), -1);
    EXPECT_EQ(CountSince(mark, "updater.c:% Failed to mount boot partition"), 1) << Texts(mark);
    EXPECT_EQ(sandbox::BootSemValue(), 1);
  });
}

// ---------------------------------------------------------------------------
// Mode -a

TEST(RecoverPatchMode, EndToEnd) {
  const std::string root = "/volume1/root";
  const std::string patch = root + "/.vark/patch";
  struct Case {
    const char *label;
    std::function<void()> spoil;
    int status;
  } cases[] = {
      {"valid folder", [] {}, 0},
      {"an altered file",
       [patch] { ASSERT_TRUE(sandbox::WriteFile(patch + "/zImage", "altered kernel\n")); }, 255},
      {"no checksum file", [patch] { ASSERT_EQ(unlink((patch + "/checksum.vark").c_str()), 0); },
       255},
      {"a listed file missing", [patch] { ASSERT_EQ(unlink((patch + "/rd.gz").c_str()), 0); }, 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Appliance a = Box({}, {});
    a.AddFile(patch + "/zImage", "patch kernel\n")
        .AddFile(patch + "/rd.gz", std::string(3000, 'r'))
        .AddFile(patch + "/grub/grub.cfg", "menu\n");
    auto spoil = c.spoil;
    const int status = c.status;
    sandbox::Run(a, [patch, root, spoil, status] {
      std::string list;
      for (const char *n : {"zImage", "rd.gz", "grub/grub.cfg"}) list += MakeEntry(patch, n).line;
      ASSERT_TRUE(sandbox::WriteFile(patch + "/checksum.vark", list));
      spoil();
      RunResult r = sandbox::RunUpdater({"-a", root});
      EXPECT_EQ(r.exit_status, status) << r;
      EXPECT_FALSE(r.progress.has_value()) << r;
      int failures = 0;
      for (const std::string &t : r.SyslogTexts()) {
        failures += pattern::Like(t, "updater.c:% fail to verify recover patch at " + patch);
      }
      EXPECT_EQ(failures, status == 0 ? 0 : 1) << r;
    });
  }
}

// -a comes before -p and -k in the dispatch.
TEST(RecoverPatchMode, ComesBeforePreCheckAndHooks) {
  sandbox::Run(Box({}, {}), [] {
    RunResult r = sandbox::RunUpdater({"-p", "-k", "pre", "-a", "/volume2"});
    EXPECT_EQ(r.exit_status, 255) << r;
    int n = 0;
    for (const std::string &t : r.SyslogTexts())
      n += pattern::Like(t, "updater.c:% fail to verify recover patch at /volume2/.vark/patch");
    EXPECT_EQ(n, 1) << r;
  });
}

}  // namespace
