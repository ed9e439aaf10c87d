// The rollback decision of the update run.
#include "updater/rollback.h"

#include <syslog.h>

#include "support/boot/boot_lock.h"
#include "support/internal/source.h"
#include "updater/boot_files.h"
#include "updater/package_files.h"
#include "updater/settings.h"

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
