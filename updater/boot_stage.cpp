// The boot stage of the update run (stage P): obsolete driver archives, the
// boot-loader script, backup, install and verification of the boot files,
// the factory step and the BIOS step.
#include "updater/boot_stage.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <syslog.h>
#include <unistd.h>

#include "support/boot/boot_lock.h"
#include "support/internal/source.h"
#include "support/proc.h"
#include "updater/bios.h"
#include "updater/boot_files.h"
#include "updater/factory.h"
#include "updater/settings.h"
#include "updater/status.h"

namespace {

constexpr int kErrBackup = 15;
constexpr int kErrInstall = 16;
constexpr int kErrTable = 19;
constexpr int kErrBoot = 21;

constexpr char kBootMount[] = "/tmp/bootmnt";
constexpr char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr char kFactoryMarker[] = ".update_varkboot1";
constexpr const char *kObsoleteArchives[] = {"i211Tools.tgz", "i211-tools.txz",
                                             "realtek-r8168-pg-tools.txz"};
constexpr int kMaxInstalls = 5;
constexpr int kFactoryAttempts = 5;
constexpr unsigned kSettleSeconds = 5;

// Ends the stage with code; the boot partition is put away by the caller.
UpdateRunNext End(UpdateRunState *run, int code, UpdateRunNext next) {
  run->code = code;
  if (next == UPDT_RUN_ROLL_BACK) run->noRollback = 0;
  return next;
}

// A run that was killed while it held a boot partition left that partition
// mounted on the mount point: the kernel released its boot lock, but every
// later mount of the same partition there fails (EBUSY), and the run could
// never be repeated. Whatever is mounted there while this process holds the
// boot lock belongs to no live holder: it is put away under the lock.
void PutAwayLeftBootMount() {
  QUELB_LOG_NAME("updater.c");
  if (!VARKBootLock()) return;
  // Mounts left on top of one another come off one by one.
  for (int i = 0; i < 8 && umount2(kBootMount, UMOUNT_NOFOLLOW) == 0; ++i) {
    QUELB_LOG(LOG_ERR, "%s was left mounted by a run that did not end: unmounted", kBootMount);
  }
  VARKBootUnlock();
}

// The package's boot-loader script: false only when no shell could be
// started for it (its own status is not looked at).
bool RunBootLoaderScript() {
  QUELB_LOG_NAME("updater.c");
  static constexpr char kFunc[] = "VARKRedBootUpdCheckAndApply";
  if (access(kBootLoaderScript, F_OK) != 0) {
    QUELB_LOG(LOG_ERR, "%s(%d): Skip bootloader update, no %s exists", kFunc, __LINE__,
              kBootLoaderScript);
    return true;
  }
  char cmd[64];
  snprintf(cmd, sizeof cmd, "/bin/sh %s", kBootLoaderScript);
  if (system(cmd) < 0) {
    QUELB_LOG(LOG_ERR, "%s(%d):Execute %s Error", kFunc, __LINE__, cmd);
    return false;
  }
  return true;
}

// Install and verify, up to five installs; the boot partition is mounted on
// entry and, on UPDT_RUN_GO_ON, still mounted on return.
UpdateRunNext InstallAndVerify(UpdateRunState *run) {
  QUELB_LOG_NAME("updater.c");
  int failedVerifications = 0;
  for (;;) {
    if (UPDTBootPatchInstall(gPatchTable, gPatchCount, run->flags.smallUpdate) != 0) {
      QUELB_LOG(LOG_ERR, "failed to install images");
      if (!gGroupUpdate) UPDTBootPatchRestore(gPatchTable, gPatchCount);
      VARKBoot2Umount();
      return End(run, kErrInstall, UPDT_RUN_STOP);
    }
    UPDTSetProgress('P', 60);
    if (run->flags.smallUpdate) return UPDT_RUN_GO_ON;

    // Verify what the partition gives back after a fresh mount.
    VARKBoot2Umount();
    sleep(kSettleSeconds);
    if (VARKBoot2Mount() != 0) {
      QUELB_LOG(LOG_ERR, "fail to unlock boot partition");
      return End(run, kErrBoot, UPDT_RUN_STOP);
    }
    if (VARKBootVerifyPatch(kBootMount) == 0) return UPDT_RUN_GO_ON;
    QUELB_LOG(LOG_ERR, "failed to verify images, retry %d", failedVerifications);
    if (gGroupUpdate) {
      VARKBoot2Umount();
      return End(run, kErrBoot, UPDT_RUN_STOP);
    }
    if (++failedVerifications == kMaxInstalls) {
      VARKBoot2Umount();
      return End(run, kErrBoot, UPDT_RUN_ROLL_BACK);
    }
  }
}

// One attempt of the special factory update: true when all three files were
// copied onto the factory partition.
bool SpecialFactoryAttempt() {
  QUELB_LOG_NAME("updater.c");
  if (VARKBoot1Mount() != 0) {
    // The mount has released the boot lock itself: nothing to unmount.
    QUELB_LOG(LOG_ERR, "Failed to mount factory partition");
    return false;
  }
  struct Copy {
    const char *name;
    const char *dir;
  } copies[] = {{"rd.gz", ""}, {"zImage", ""}, {"grub.conf", "boot/grub/"}};
  bool ok = true;
  for (const Copy &c : copies) {
    char target[128];
    snprintf(target, sizeof target, "%s/%s%s", kBootMount, c.dir, c.name);
    if (QUELBProcExecl("/bin/cp", kProgramFlags, "-af", c.name, target, nullptr) != 0) {
      QUELB_LOG(LOG_ERR, "Failed to update %s on varkboot1", c.name);
      ok = false;
      break;
    }
  }
  VARKBoot1Umount();
  return ok;
}

// The special factory update of a group update: the package's "rd.gz",
// "zImage" and "grub.conf" onto the factory partition, up to five attempts.
bool SpecialFactoryUpdate() {
  QUELB_LOG_NAME("updater.c");
  for (int attempt = 0; attempt < kFactoryAttempts; ++attempt) {
    if (SpecialFactoryAttempt()) return true;
    QUELB_LOG(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
  }
  return false;
}

}  // namespace

UpdateRunNext UPDTBootStage(UpdateRunState *run) noexcept {
  QUELB_LOG_NAME("updater.c");
  QUELB_LOG(LOG_ERR, "==== Start flash update ====");
  QUELB_LOG(LOG_ERR, "This is X86 platform");

  PutAwayLeftBootMount();
  for (const char *name : kObsoleteArchives) {
    if (UPDTRemoveBootFile(name) < 0) return End(run, kErrBoot, UPDT_RUN_STOP);
  }

  memcpy(gPatchTable, kBootPatchTemplate, sizeof kBootPatchTemplate);
  memset(&gPatchTable[kBootPatchRows], 0, sizeof gPatchTable[kBootPatchRows]);
  gPatchCount = kBootPatchRows;
  QUELB_LOG(LOG_ERR, "The VarkBoot partitions exist.");

  UPDTSetProgress('A', 10);
  run->stage = 'P';
  UPDTSetProgress('P', 0);

  if (!RunBootLoaderScript()) {
    QUELB_LOG(LOG_ERR, "fail to check if the uboot update is needed");
    return End(run, kErrTable, UPDT_RUN_STOP);
  }

  if (VARKBoot2Mount() != 0) {
    QUELB_LOG(LOG_ERR, "fail to unlock boot partition");
    return End(run, kErrBoot, UPDT_RUN_STOP);
  }

  UPDTSetProgress('P', 10);
  if (VARKBootInitPatch(gPatchTable, gPatchCount) != 0) {
    QUELB_LOG(LOG_ERR, "fail to initialize patch info");
    VARKBoot2Umount();
    return End(run, kErrTable, UPDT_RUN_STOP);
  }

  UPDTSetProgress('P', 30);
  if (!gGroupUpdate && UPDTBootPatchBackup(gPatchTable, gPatchCount) != 0) {
    QUELB_LOG(LOG_ERR, "failed to backup images");
    VARKBoot2Umount();
    return End(run, kErrBackup, UPDT_RUN_STOP);
  }

  UPDTSetProgress('P', 40);
  const UpdateRunNext installed = InstallAndVerify(run);
  if (installed != UPDT_RUN_GO_ON) return installed;

  UPDTSetProgress('P', 70);
  VARKBoot2Umount();

  UPDTSetProgress('P', 80);
  const int factory = UPDTUpdateFactoryPartition(&run->factoryFatal);
  if (run->factoryFatal) return End(run, factory, UPDT_RUN_STOP);
  if (factory != 0) {
    QUELB_LOG(LOG_ERR, "fail to upgrade factory partition");
    return End(run, kErrBoot, UPDT_RUN_ROLL_BACK);
  }

  if (gGroupUpdate && access(kFactoryMarker, F_OK) == 0 && !SpecialFactoryUpdate()) {
    QUELB_LOG(LOG_ERR, "fail to specially upgrade factory partition");
    return End(run, kErrBoot, UPDT_RUN_ROLL_BACK);
  }

  if (UPDTUpdateBios() == -1) {
    QUELB_LOG(LOG_ERR, "fail to upgrade BIOS");
    return End(run, kErrBoot, UPDT_RUN_ROLL_BACK);
  }

  UPDTSetProgress('P', 100);
  QUELB_LOG(LOG_ERR, "==== Finish flash update ====");
  run->noRollback = 0;
  return UPDT_RUN_GO_ON;
}
