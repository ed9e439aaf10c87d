// A sample appliance with an unpacked update package for runs of the whole
// update: the installed system, its system partition "/dev/md0", the boot
// partitions, the work volume "/volume1" and, written inside the body, the
// package in "/volume1/upd@te" with a real xz-compressed system archive and
// a checksum file that lists every file of the package.
//
//   sandbox::Run(sample::MakeAppliance({}), [] {
//     sample::WritePackage({});
//     const auto before = sample::BootFiles();
//     sandbox::RunResult r = sandbox::RunUpdater({}, sample::RunOptions());
//     ...
//   });
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace sample {

constexpr char kPackageDir[] = "/volume1/upd@te";
constexpr char kBackupDir[] = "/volume1/varkb@ckup";
constexpr char kIdentity[] = "vark_x86_sample";

using Files = std::vector<std::pair<std::string, std::string>>;

// The boot partition's files before the update.
const Files &OldBootFiles();

struct ApplianceOptions {
  uint64_t volume_bytes = 48 << 20;  // "/volume1", ext4
  uint64_t system_bytes = 24 << 20;  // "/dev/md0"
  bool boot_formatted = true;        // "/dev/varkboot2" can be mounted
  bool factory_formatted = true;     // "/dev/varkboot1" can be mounted
  std::string installed_build = "7321";
  bool dual_head = false;
  bool usbkelvane = false;  // "usbkelvane" is yes in the system information file
  Files extra_boot_files;   // added to the boot partition
};

// The appliance of the sample: installed system "6.2-<build>" of model
// kIdentity with RAID (system partition "/dev/md0"), the boot partitions
// "/dev/varkboot2" (OldBootFiles) and "/dev/varkboot1", the work volume and
// the hardware model.
sandbox::Appliance MakeAppliance(const ApplianceOptions &o);

struct Package {
  bool archive = true;               // "hda1.tgz"
  bool corrupt_archive = false;      // its xz data damaged in the middle
  size_t archive_bytes = 300 << 10;  // the system files packed into it
  int64_t extract_kib = -1;          // "extractsize"; -1: the tar's size in KiB
  int64_t package_kib = 64;          // "packageextractsize"
  bool packages = true;              // "packages/" with two files
  bool indexdb = true;               // "indexdb.txz"
  bool hdpack = true;                // "varkhdpack_img.txz"
  bool boot_files = true;            // "zImage", "rd.gz", "grub_cksum.vark"
  std::string build = "7400";
  Files extra;                        // further files of the package (name, content)
  std::vector<std::string> unlisted;  // names left out of its checksum file
};

// Inside a body: writes the package into kPackageDir, the updater binary as
// its "updater" included, and returns the package's checksum file.
std::string WritePackage(const Package &p);

// The size in bytes of the tar that WritePackage packed into "hda1.tgz".
int64_t ArchiveTarBytes();

// Options that run the package's own "updater" (argv[0] "/volume1/upd@te/
// updater"), with a deadline that leaves room for the five-second pauses of
// the boot-file verification.
sandbox::RunOptions RunOptions();

// The files of a partition, read through a read-only inspection mount.
std::map<std::string, std::string> PartitionFiles(const std::string &device);
inline std::map<std::string, std::string> BootFiles() { return PartitionFiles("/dev/varkboot2"); }

// The line of a checksum file that names `name` (its third field).
std::string LineOf(const std::string &list, const std::string &name);

}  // namespace sample
