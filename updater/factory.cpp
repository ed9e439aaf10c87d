// The factory step: verify the factory partition ("/dev/varkboot1") against
// its checksum files, up to five attempts; and mode -f.
#include "updater/factory.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "support/boot/boot_lock.h"
#include "support/checksum.h"
#include "support/internal/source.h"
#include "support/system_file.h"
#include "updater/settings.h"
#include "updater/update_dir.h"

namespace {

constexpr const char kBootMountPoint[] = "/tmp/bootmnt";
constexpr const char kFactoryGrubDir[] = "boot/grub/";
constexpr int kFactoryAttempts = 5;
constexpr int kErrFactory = 21;

}  // namespace

int UPDTGetFactoryUpdateFlags() noexcept {
  QUELB_LOG_NAME("updater.c");
  char model[32] = {};
  if (VARKHwVersionGet(model, sizeof(model)) < 0) {
    QUELB_LOG(LOG_ERR, "Failed to get HW version");
  } else {
    QUELB_LOG(LOG_ERR, "This model %s needs no factory upgrade", model);
  }
  return 0;
}

int VARKFactoryVerifyPatch(int flags) noexcept {
  static constexpr const char kFunc[] = "VARKFactoryVerifyPatch";
  if (flags == 0) {
    syslog(LOG_ERR, "%s(%d): invalid parameters.", kFunc, __LINE__);
    return -1;
  }
  // Bit 0 checks the "boot/grub/" tree under the mount point, and any value of 2 or more checks
  // the whole mount point. For flags 3 both checks run, grub first; for flags 2 only the root is
  // checked.
  if (flags & 1) {
    char dir[4096];
    snprintf(dir, sizeof(dir), "%s/%s", kBootMountPoint, kFactoryGrubDir);
    if (VARKChecksumVerifyDir(dir) != 0) {
      syslog(LOG_ERR, "%s(%d): fail to verify checksum.", kFunc, __LINE__);
      return -1;
    }
  }
  if (flags >= 2) {
    if (VARKChecksumVerifyDir(kBootMountPoint) != 0) {
      syslog(LOG_ERR, "%s(%d): fail to verify checksum.", kFunc, __LINE__);
      return -1;
    }
  }
  return 0;
}

int UPDTUpdateFactoryPartitionWith(int *fatal, const FactoryUpdateOps &ops) noexcept {
  QUELB_LOG_NAME("updater.c");
  if (fatal == nullptr) {
    QUELB_LOG(LOG_ERR, "Error parameter");
    return kErrFactory;
  }
  *fatal = 0;
  int result = 0;
  // Every failed attempt overwrites result, so the caller sees only the last attempt's code. For
  // example, five negative flag values return the fifth one, and a mount failure followed by a
  // verify failure returns 21.
  for (int attempt = 0; attempt < kFactoryAttempts; ++attempt) {
    int flags = ops.getFlags();
    if (flags == 0) return 0;
    // A negative flag value is retried without mounting anything.
    if (flags < 0) {
      QUELB_LOG(LOG_INFO, "failed to update factory partition, retry %d", attempt);
      result = flags;
      continue;
    }
    if (ops.mount() != 0) {
      // A failed mount has released the boot lock itself: nothing to unmount.
      QUELB_LOG(LOG_ERR, "Failed to mount factory partition");
      result = kErrFactory;
      continue;
    }
    int verified = ops.verify(flags);
    // The partition is unmounted before the verdict is looked at, so it is not left mounted on
    // either the success or the failure path.
    ops.umount();
    if (verified == 0) return 0;
    QUELB_LOG(LOG_ERR, "failed to verify images, retry %d", attempt);
    // During a group update the first verify failure ends the loop and is marked fatal, with no
    // further attempts.
    if (gGroupUpdate) {
      *fatal = 1;
      return kErrFactory;
    }
    result = kErrFactory;
  }
  return result;
}

int UPDTUpdateFactoryPartition(int *fatal) noexcept {
  static const FactoryUpdateOps kOps = {
      UPDTGetFactoryUpdateFlags,
      [] { return VARKBoot1Mount(); },
      [] { return VARKBoot1Umount(); },
      VARKFactoryVerifyPatch,
  };
  return UPDTUpdateFactoryPartitionWith(fatal, kOps);
}

int UPDTModeFactoryUpdate(const char *dir) noexcept {
  QUELB_LOG_NAME("updater.c");
  // gUpdateDir is set before the package directory is entered. Any non-zero code from
  // UPDTEnterPackageDir becomes the exit status.
  snprintf(gUpdateDir, sizeof(gUpdateDir), "%s", dir);
  if (const int code = UPDTEnterPackageDir(dir, nullptr)) return code;
  // This mode does not read the fatal flag; only the returned code matters.
  int fatal = 0;
  return UPDTUpdateFactoryPartition(&fatal);
}
