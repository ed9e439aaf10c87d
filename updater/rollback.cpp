// The rollback decision, the removal of the staged files and the failure
// tail of the update run.
#include "updater/rollback.h"

#include <errno.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include "support/boot/boot_lock.h"
#include "support/internal/source.h"
#include "support/proc.h"
#include "updater/boot_files.h"
#include "updater/package_reset.h"
#include "updater/settings.h"
#include "updater/staging.h"
#include "updater/status.h"

namespace {

// Unlinks path when it exists; a failure is only logged.
void RemoveFile(const char *path) {
  QUELB_LOG_NAME("updater.c");
  if (access(path, F_OK) != 0) return;
  if (unlink(path) != 0) QUELB_LOG(LOG_ERR, "unlink %s fail [%m]", path);
}

// Puts the archive that this run moved to the work volume back into the
// package as "hda1.tgz". When that fails it stays where it is: removing it
// would lose the system archive.
void MoveArchiveBack(const char *staged) {
  QUELB_LOG_NAME("updater.c");
  char source[4096];
  snprintf(source, sizeof source, "%s/hda1.tgz", gUpdateDir);
  if (QUELBProcExec("/bin/mv", "-f", staged, source, nullptr) == 0) {
    gArchiveMoved = 0;
    QUELB_LOG(LOG_ERR, "moved %s back to %s", staged, source);
    return;
  }
  QUELB_LOG(LOG_ERR, "fail to move %s back to %s; kept as the only copy of the system archive",
            staged, source);
}

}  // namespace

void UPDTRemoveStagedFiles() noexcept {
  QUELB_LOG_NAME("updater.c");
  char path[4096];

  snprintf(path, sizeof path, "%s/%s", gWorkVolume, kStagedTar);
  RemoveFile(path);

  snprintf(path, sizeof path, "%s/%s", gWorkVolume, kStagedTarGz);
  if (gArchiveMoved && access(path, F_OK) == 0) {
    MoveArchiveBack(path);
  } else {
    RemoveFile(path);
  }

  snprintf(path, sizeof path, "%s/%s", gWorkVolume, kStagedPackages);
  if (access(path, F_OK) == 0 && QUELBProcExec("/bin/rm", "-rf", path, nullptr, nullptr) != 0) {
    QUELB_LOG(LOG_ERR, "remove %s fail [%m]", path);
  }

  snprintf(path, sizeof path, "%s/%s", gWorkVolume, kStagedIndexdb);
  RemoveFile(path);
  snprintf(path, sizeof path, "%s/%s", gWorkVolume, kStagedHdpack);
  RemoveFile(path);
}

int UPDTRunRollBack(UpdateRunState *run) noexcept {
  QUELB_LOG_NAME("updater.c");
  if (run->noRollback || gGroupUpdate) return UPDTRunEndAsSuccess(run, 0);

  if (VARKBoot2Mount() != 0) {
    QUELB_LOG(LOG_ERR, "fail to rollback flash (mount)");
    return UPDTRunStop(run);
  }
  // A restore that failed leaves the backup folder as the only copy of the
  // boot files that the partition had: it is kept.
  int keepBackup = 0;
  if (UPDTBootPatchRestore(gPatchTable, gPatchCount) != 0) {
    QUELB_LOG(LOG_ERR, "fail to rollback flash (restore)");
    keepBackup = 1;
  }
  VARKBoot2Umount();
  UPDTRemoveStagedFiles();
  return UPDTRunEndAsSuccess(run, keepBackup);
}

int UPDTRunFailureTail(UpdateRunState *run) noexcept {
  QUELB_LOG_NAME("updater.c");
  UPDTPackageSettingReset();
  char text[128];
  snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", run->code);
  QUELB_LOG(LOG_ERR, "%s", text);
  UPDTLogWrite(text);
  UPDTSetProgress(run->stage, -run->code);
  return run->code;
}
