// The sample appliance and update package of tests/sandbox/sample_package.h.
#include "tests/sandbox/sample_package.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/sandbox/filler.h"
#include "tests/sandbox/tree.h"
#include "tests/support/checksum_entry.h"

namespace sample {

namespace {

// Uncompressed size of the tar built by the latest WritePackage with an archive; a later package
// without one leaves it as it was.
int64_t g_tarBytes = 0;

}  // namespace

// Function-local static, so every call returns the same list.
const Files &OldBootFiles() {
  static const Files kFiles = {
      {"zImage", "installed kernel\n"},
      {"rd.gz", "installed ramdisk"},
      {"vendor", "installed vendor"},
      {"grub_cksum.vark", "installed grub sums\n"},
      {"checksum.vark", "installed checksum list\n"},
      {"VERSION", "installed version\n"},
      {"grub/grub.cfg", "menu\n"},
  };
  return kFiles;
}

// Builds the sample appliance: installed build from o, one ext4 volume, the installed and factory
// boot partitions and the system partition.
sandbox::Appliance MakeAppliance(const ApplianceOptions &o) {
  sandbox::Appliance a;
  a.HwVersion("VS-X86-SAMPLE")
      .SetVarkinfo("unique", kIdentity)
      .SetVarkinfo("supportraid", "yes")
      .SetVersion("majorversion", "6")
      .SetVersion("minorversion", "2")
      .SetVersion("buildphase", "GM")
      .SetVersion("productversion", "6.2")
      .SetVersion("buildnumber", o.installed_build)
      .AddVolume({"/volume1", o.volume_bytes, sandbox::FsType::kExt4, false, "/dev/md2"});
  // Flags that are off add no varkinfo key at all.
  if (o.dual_head) a.SetVarkinfo("support_dual_head", "yes");
  if (o.usbkelvane) a.SetVarkinfo("usbkelvane", "yes");
  sandbox::Partition boot{"/dev/varkboot2", 8 << 20, {}, o.boot_formatted};
  // The installed boot files come first, then o.extra_boot_files appended.
  for (const auto &f : OldBootFiles()) boot.files.push_back({f.first, f.second});
  for (const auto &f : o.extra_boot_files) boot.files.push_back({f.first, f.second});
  a.AddPartition(boot);
  a.AddPartition({"/dev/varkboot1",
                  4 << 20,
                  {{"zImage", "factory kernel\n"},
                   {"rd.gz", "factory ramdisk\n"},
                   {"boot/grub/grub.conf", "factory boot loader configuration\n"}},
                  o.factory_formatted});
  a.AddPartition({"/dev/md0", o.system_bytes, {{"etc.defaults/placeholder", "system\n"}}});
  // A run that verifies the boot files five times pauses 25 s; a loaded
  // machine (the suite runs at -j8 in two trees) may take several times its
  // work besides. Both deadlines stay under CTest's 300 s per case.
  a.timeout_seconds = 240;
  return a;
}

// Writes the sample package under kPackageDir from p's switches and returns the text of its
// checksum file.
std::string WritePackage(const Package &p) {
  const std::string dir = kPackageDir;
  EXPECT_EQ(system(("/bin/mkdir -p " + dir).c_str()), 0);
  if (p.boot_files) {
    EXPECT_TRUE(sandbox::WriteFile(dir + "/zImage", "new kernel of the sample package\n"));
    EXPECT_TRUE(sandbox::WriteFile(dir + "/rd.gz", filler::Bytes(5000, 1)));
    EXPECT_TRUE(sandbox::WriteFile(dir + "/grub_cksum.vark", "new grub sums\n"));
  }
  if (p.archive) {
    // A real system archive: a tar of a few files, compressed with xz.
    const std::string root = "/run/sample-root";
    EXPECT_TRUE(sandbox::WriteFile(root + "/etc/VERSION", "buildnumber=\"" + p.build + "\"\n"));
    EXPECT_TRUE(
        sandbox::WriteFile(root + "/usr/lib/libsystem.so", filler::Bytes(p.archive_bytes, 2)));
    EXPECT_EQ(system(("/bin/tar -C " + root + " -cf /run/sample.tar . && /usr/bin/xz -1 -T1 -c " +
                      "/run/sample.tar > " + dir + "/hda1.tgz")
                         .c_str()),
              0);
    struct stat st;
    EXPECT_EQ(stat("/run/sample.tar", &st), 0);
    g_tarBytes = st.st_size;
    unlink("/run/sample.tar");
    // XORs with 0x5A up to 64 bytes from the middle: a 1000-byte file has bytes 500 to 563
    // changed, a shorter one only up to its end.
    if (p.corrupt_archive) {
      std::string data = sandbox::ReadFile(dir + "/hda1.tgz").value_or("");
      for (size_t i = data.size() / 2; i < data.size() / 2 + 64 && i < data.size(); ++i)
        data[i] = static_cast<char>(data[i] ^ 0x5A);
      EXPECT_TRUE(sandbox::WriteFile(dir + "/hda1.tgz", data));
    }
  }
  if (p.packages) {
    EXPECT_TRUE(sandbox::WriteFile(dir + "/packages/Backup.spk", "package one\n"));
    EXPECT_TRUE(sandbox::WriteFile(dir + "/packages/Media.spk", "package two\n"));
  }
  if (p.indexdb) {
    EXPECT_TRUE(sandbox::WriteFile(dir + "/indexdb.txz", "index database\n"));
  }
  if (p.hdpack) {
    EXPECT_TRUE(sandbox::WriteFile(dir + "/varkhdpack_img.txz", "hardware pack\n"));
  }
  for (const auto &f : p.extra) EXPECT_TRUE(sandbox::WriteFile(dir + "/" + f.first, f.second));

  // A negative extract_kib takes the tar size rounded up to KiB: 5000 bytes give (5000 + 1023) /
  // 1024 = 5.
  const int64_t extract = p.extract_kib >= 0 ? p.extract_kib : (g_tarBytes + 1023) / 1024;
  std::string version = "unique=\"" + std::string(kIdentity) +
                        "\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"GM\"\n"
                        "productversion=\"6.2\"\nbuildnumber=\"" +
                        p.build + "\"\nextractsize=\"" + std::to_string(extract) +
                        "\"\npackageextractsize=\"" + std::to_string(p.package_kib) +
                        "\"\nindexdbextractsize=\"16\"\nvarkhdpackimgextractsize=\"16\"\n";
  EXPECT_TRUE(sandbox::WriteFile(dir + "/VERSION", version));
  EXPECT_TRUE(
      sandbox::WriteFile(dir + "/updater", sandbox::ReadFile(UPDATER_BINARY).value_or(""), 0755));

  // The package builder's checksum file: one line per regular file, those
  // in "packages/" too.
  std::vector<std::string> names;
  for (const auto &kv : tree::Snapshot(dir)) {
    // "<dir>" marks directories; checksum.vark cannot list itself, and names in p.unlisted are
    // left out, so the names follow the snapshot's key order.
    if (kv.second == "<dir>") continue;
    if (kv.first == "checksum.vark") continue;
    if (std::find(p.unlisted.begin(), p.unlisted.end(), kv.first) != p.unlisted.end()) continue;
    names.push_back(kv.first);
  }
  std::string list;
  for (const std::string &n : names) list += checksum_entry::MakeEntry(dir, n).line;
  EXPECT_TRUE(sandbox::WriteFile(dir + "/checksum.vark", list));
  return list;
}

int64_t ArchiveTarBytes() { return g_tarBytes; }

// Runs the updater copied into the package by WritePackage; the empty binary keeps RunUpdater from
// copying. The 180 s deadline stays under the appliance's 240 s.
sandbox::RunOptions RunOptions() {
  sandbox::RunOptions o;
  o.path = std::string(kPackageDir) + "/updater";
  o.binary = "";
  o.timeout_ms = 180000;
  return o;
}

// The device stays mounted only while m lives; a failed mount gives an empty map and a test
// failure.
std::map<std::string, std::string> PartitionFiles(const std::string &device) {
  sandbox::PartitionMount m(device);
  EXPECT_TRUE(m.ok()) << m.error();
  if (!m.ok()) return {};
  return tree::Snapshot(m.dir());
}

// Returns the first line holding the name with a space on each side, with its newline, or
// "(none)"; a name right before the newline does not match.
std::string LineOf(const std::string &list, const std::string &name) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    // A last line without newline ends at the last character, so substr still covers it.
    if (end == std::string::npos) end = list.size() - 1;
    std::string line = list.substr(pos, end - pos + 1);
    if (line.find(" " + name + " ") != std::string::npos) return line;
    pos = end + 1;
  }
  return "(none)";
}

}  // namespace sample
