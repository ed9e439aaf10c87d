// Capacity and identity checks of an update package: the system partition's
// size, the version gate, the model identity, free space for old installed
// builds and, in the installer environment, the system on disk; mode -d.
#include "updater/capacity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include "support/conf.h"
#include "support/device_request.h"
#include "support/error.h"
#include "support/fs_info.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/list.h"
#include "support/pipe.h"
#include "support/proc.h"
#include "support/system_file.h"
#include "support/volume.h"
#include "updater/settings.h"
#include "updater/status.h"
#include "updater/version.h"

namespace {

constexpr const char kRootMountPoint[] = "/tmpRoot";
constexpr const char kRaidDevice[] = "/dev/md0";
constexpr const char kSystemDisk[] = "/dev/sda";
constexpr const char kSysPartTooSmall[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and "
    "restore to factory default.";

constexpr int64_t kSysPartMarginKiB = 10240;
constexpr uint64_t kResizablePart3Start = 1333331;
constexpr int64_t kResizablePart1SectorsA = 530082;
constexpr int64_t kResizablePart1SectorsB = 273042;
constexpr uint64_t kResizableCapacityKiB = 361431;
constexpr int kFreeSpaceMaxBuild = 7277;

constexpr int kErrMountRoot = 5;
constexpr int kErrPatchVersion = 7;
constexpr int kErrSysVersion = 6;
constexpr int kErrVersionOrder = 10;
constexpr int kErrIdentity = 12;
constexpr int kErrSpace = 16;

void WriteExtraMessage(const char *text) {
  QUELB_LOG_NAME("updater.c");
  if (UPDTWriteMessageText(text) < 0) {
    QUELB_LOG(LOG_ERR, "Failed to QUELBFileSetKeyValue" QUELB_ERR_FMT, QUELB_ERR_ARGS);
  }
}

// Free space on an internal volume for an installed build up to 7277: 0 when
// some internal volume has more than twice the packages' unpacked size free,
// or when there is no internal volume; else 16.
int CheckFreeSpace(const PatchVersion &patch) {
  QUELB_LOG_NAME("updater.c");
  static constexpr const char kFunc[] = "CheckPackageSize";
  InternalVolumeRoom room = {};
  int walked = UPDTFindInternalVolumeRoom(patch.packageExtractSize, &room);
  if (walked != 0) {
    if (walked == -2)
      QUELB_LOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", QUELBErrGet());
    QUELB_LOG(LOG_ERR, "%s, err=%d", kFunc, -1);
    return kErrSpace;
  }
  if (room.internal == 0) {
    QUELB_LOG(LOG_ERR, "%s, err=%d", kFunc, 0);
    return 0;
  }
  QUELB_LOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", kFunc,
            room.listed, room.external);
  if (room.found) {
    QUELB_LOG(LOG_ERR, "%s, err=%d", kFunc, 0);
    return 0;
  }
  char text[256];
  uint64_t needKiB = 2 * static_cast<uint64_t>(patch.packageExtractSize);
  double needMiB = static_cast<double>(static_cast<int64_t>(needKiB) / 1024 + 1);
  snprintf(text, sizeof(text),
           "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
           "available.",
           needMiB);
  WriteExtraMessage(text);
  QUELB_LOG(LOG_ERR, "%s, err=%d", kFunc, -1);
  return kErrSpace;
}

// The analysis of CheckPackageSize up to its result, without the final
// unmount of the installer environment.
int CheckPackage(int installer, PatchVersion *patch) {
  QUELB_LOG_NAME("updater.c");
  if (patch == nullptr) {
    QUELB_LOG(LOG_ERR, "bad parameters");
    return kErrPatchVersion;
  }
  *patch = PatchVersion{};
  int err = kErrPatchVersion;
  if (UPDTGetPatchVersion(gUpdateDir, patch, &err) != 0) return err;

  if (!UPDTIsSysPartSufficient(patch->extractSize)) {
    WriteExtraMessage(kSysPartTooSmall);
    return kErrSpace;
  }

  SysVersion installed = {};
  err = kErrSysVersion;
  if (UPDTGetSysVersion("/", &installed, &err) != 0) return err;

  err = kErrVersionOrder;
  if (UPDTCheckVersion(&installed, patch, installer, 0, &err) != 0) return err;

  if (strncasecmp(installed.unique, patch->unique, 128) != 0) {
    QUELB_LOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", installed.unique, patch->unique);
    return kErrIdentity;
  }

  if (installed.buildNumber <= kFreeSpaceMaxBuild) {
    int code = CheckFreeSpace(*patch);
    if (code != 0) return code;
  }

  if (!installer) return 0;

  // The installer environment: the system installed on disk must pass the
  // gate too (a disk without a readable system passes).
  char dev[32] = {};
  VARKDiskSysDevicePathGet(dev, sizeof(dev));
  if (UPDTMountRoot(dev) != 0) {
    QUELB_LOG(LOG_ERR, "fail to mount root partition at %s", kRootMountPoint);
    return kErrMountRoot;
  }
  SysVersion onDisk = {};
  err = kErrSysVersion;
  if (UPDTGetSysVersion(kRootMountPoint, &onDisk, &err) != 0) return 0;
  err = kErrVersionOrder;
  if (UPDTCheckVersion(&onDisk, patch, 1, 1, &err) != 0) return err;
  return 0;
}

}  // namespace

int UPDTFindInternalVolumeRoom(int64_t packageExtractSize, InternalVolumeRoom *room) noexcept {
  if (room == nullptr) return -1;
  QUELB_LIST *list = QUELBListAlloc(1024);
  if (list == nullptr) return -1;
  quelb::ScopeGuard freeList([&list] { QUELBListFree(list); });
  FS_PATH_FILTER filter = {"/volume", FS_PATH_FILTER_RW};
  if (VARKFSPathEnum(&filter, &list) != 0) return -2;

  // Twice the unpacked packages, in KiB. A corrupt size (negative, or one
  // whose double overflows) asks for more room than any volume has.
  int64_t needKiB = 0;
  bool needable =
      packageExtractSize >= 0 && !__builtin_mul_overflow(packageExtractSize, 2, &needKiB);
  InternalVolumeRoom walk = {};
  walk.listed = list->nItem;
  for (int i = 0; i < list->nItem; ++i) {
    const char *path = QUELBListGet(list, i);
    if (path == nullptr) continue;
    VOL_PATH_INFO info = {};
    VARKVolumePathParse(path, &info);
    if (info.kind != VOL_KIND_INTERNAL) {
      ++walk.external;
      continue;
    }
    ++walk.internal;
    if (needable && (VARKFSGetFSAvailSize(path) >> 10) > static_cast<uint64_t>(needKiB)) {
      walk.found = 1;
      break;
    }
  }
  *room = walk;
  return 0;
}

int64_t RCPartitionConfigs(int partNo, const char *disk, uint64_t *pStart, uint64_t *pId) noexcept {
  if (partNo < 1 || disk == nullptr) return -1;
  if (strncmp(disk, "/dev/", 5) == 0) disk += 5;

  char partArg[64];
  char devPath[64];
  snprintf(partArg, sizeof(partArg), "-N%d", partNo);
  int n = snprintf(devPath, sizeof(devPath), "/dev/%s", disk);
  // A cut device name would ask about another disk.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(devPath)) return -1;

  FILE *fp = QUELBProcPopen("/sbin/sfdisk", "r", "-l", "-uS", partArg, devPath, nullptr);
  if (fp == nullptr) return -1;
  char line[256];
  char *got = QUELBProcFgets(line, sizeof(line), fp);
  QUELBProcPclose(fp);
  if (got == nullptr) return -1;

  // "device start end size id type...": fields at runs of blanks; a line that
  // begins with a blank has no device field.
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  const char *p = line;
  while (*p != '\0' && !isBlank(*p)) ++p;  // field 1
  const char *fields[4] = {};              // fields 2 to 5
  for (const char *&field : fields) {
    while (isBlank(*p)) ++p;
    if (*p == '\0' || *p == '\n') return -1;
    field = p;
    while (*p != '\0' && *p != '\n' && !isBlank(*p)) ++p;
  }
  if (!isBlank(*p)) return -1;  // the type's name must follow the id

  uint64_t start = strtoull(fields[0], nullptr, 10);
  int64_t size = strtoll(fields[2], nullptr, 10);
  uint64_t id = strtoull(fields[3], nullptr, 16);
  if (pStart != nullptr) *pStart = start;
  if (pId != nullptr) *pId = id;
  return size;
}

int UPDTIsSysPartResizable(int64_t part1Sectors) noexcept {
  QUELB_LOG_NAME("updater.c");
  uint64_t start = 0;
  uint64_t id = 0;
  if (RCPartitionConfigs(3, kSystemDisk, &start, &id) < 0) {
    QUELB_LOG(LOG_ERR, "RCPartitionConfigs(/dev/sda3) failed");
    return 0;
  }
  if (start <= kResizablePart3Start) {
    QUELB_LOG(LOG_ERR, "System Partition is not resizeable. (%llu)",
              static_cast<unsigned long long>(start));
    return 0;
  }
  return part1Sectors == kResizablePart1SectorsA || part1Sectors == kResizablePart1SectorsB;
}

int UPDTIsSysPartSufficient(int64_t needKiB) noexcept {
  QUELB_LOG_NAME("updater.c");
  uint64_t capacityKiB = 0;
  if (QUELBConfSupportRaid()) {
    quelb::UniqueFd fd(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
    if (!fd) {
      QUELB_LOG(LOG_ERR, "Failed to open [%s]", kRaidDevice);
      return 0;
    }
    uint64_t bytes = 0;
    if (quelb::DeviceRequest(fd.get(), BLKGETSIZE64, &bytes, sizeof bytes) != 0) {
      QUELB_LOG(LOG_ERR, "Failed to ioctl get size [BLKGETSIZE64]");
      return 0;
    }
    capacityKiB = bytes >> 10;
  } else {
    uint64_t start = 0;
    uint64_t id = 0;
    int64_t sectors = RCPartitionConfigs(1, kSystemDisk, &start, &id);
    // A negative size is no size: it must not turn into a huge capacity.
    if (sectors < 0) {
      QUELB_LOG(LOG_ERR, "RCPartitionConfigs(/dev/sda1) failed");
      return 0;
    }
    capacityKiB = UPDTIsSysPartResizable(sectors) ? kResizableCapacityKiB
                                                  : static_cast<uint64_t>(sectors >> 1);
  }
  // A negative size is no size: the partition is not known to hold it.
  if (needKiB < 0) {
    QUELB_LOG(LOG_ERR, "System Partition is not sufficient. (extract size %lld KiB is no size)",
              static_cast<long long>(needKiB));
    return 0;
  }
  uint64_t requiredKiB = static_cast<uint64_t>(needKiB) + kSysPartMarginKiB;
  if (capacityKiB < requiredKiB) {
    QUELB_LOG(LOG_ERR, "System Partition is not sufficient. (%lu < %lld)",
              static_cast<unsigned long>(capacityKiB), static_cast<long long>(requiredKiB));
    return 0;
  }
  return 1;
}

int UPDTIsRootMounted(const char *dev) noexcept {
  if (dev == nullptr || dev[0] == '\0') return 0;
  FS_INFO *info = nullptr;
  const int found = FSInfoGet(kRootMountPoint, &info);
  const int mounted = found > 0 && info != nullptr && strcmp(info->device, dev) == 0;
  FSInfoFree(info);
  return mounted;
}

int UPDTMountRoot(const char *dev) noexcept {
  QUELB_LOG_NAME("updater.c");
  // No device (a SAS model): "/bin/mount" with an empty device would mount
  // whatever /etc/fstab names for the mount point.
  if (dev == nullptr || dev[0] == '\0') {
    QUELB_LOG(LOG_ERR, "no system partition device to mount at %s", kRootMountPoint);
    return -1;
  }
  char cmd[1024];
  snprintf(cmd, sizeof(cmd), "/bin/mkdir -p %s > /dev/null 2>&1", kRootMountPoint);
  int status = UPDTShellStatus(cmd);
  if (status != 0) {
    QUELB_LOG(LOG_ERR, "fail to make directory :%s", kRootMountPoint);
    return status;
  }

  if (UPDTIsRootMounted(dev)) {
    QUELB_LOG(LOG_ERR, "already mounted. dev=%s, path=%s", dev, kRootMountPoint);
    return 0;
  }

  int n = snprintf(cmd, sizeof(cmd), "/bin/mount %s %s", dev, kRootMountPoint);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(cmd)) return -1;
  status = UPDTShellStatus(cmd);
  if (status != 0) {
    QUELB_LOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s", dev, kRootMountPoint);
    return status;
  }
  return 0;
}

int CheckPackageSize(int installer, PatchVersion *patch) noexcept {
  int code = CheckPackage(installer, patch);
  // In the installer environment "/tmpRoot" is left unmounted on every end.
  if (installer) UPDTUnmount(kRootMountPoint);
  return code;
}

int UPDTModeCheckDiskVersion(const char *dir) noexcept {
  QUELB_LOG_NAME("updater.c");
  char dev[32] = {};
  VARKDiskSysDevicePathGet(dev, sizeof(dev));
  if (UPDTMountRoot(dev) != 0) {
    QUELB_LOG(LOG_ERR, "fail to mount root partition at %s", kRootMountPoint);
    UPDTUnmount(kRootMountPoint);
    return kErrMountRoot;
  }
  quelb::ScopeGuard unmount([] { UPDTUnmount(kRootMountPoint); });

  SysVersion installed = {};
  int err = kErrSysVersion;
  if (UPDTGetSysVersion(kRootMountPoint, &installed, &err) != 0) return 0;

  PatchVersion patch = {};
  err = kErrPatchVersion;
  if (UPDTGetPatchVersion(dir, &patch, &err) != 0) return err;

  err = kErrVersionOrder;
  if (UPDTCheckVersion(&installed, &patch, 1, 1, &err) != 0) return err;
  return 0;
}
