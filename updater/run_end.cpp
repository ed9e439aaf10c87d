// The ends of an update run: as after success, the stop, and the failure
// tail.
#include "updater/run_end.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support/internal/fixed_name.h"
#include "support/internal/source.h"
#include "support/proc.h"
#include "updater/boot_files.h"
#include "updater/package_reset.h"
#include "updater/settings.h"
#include "updater/status.h"

namespace {

constexpr int kErrReturn = 2;

// Returns to the start directory and closes it; a failure makes the code 2.
void ReturnToStartDir(UpdateRunState *run) {
  QUELB_LOG_NAME("updater.c");
  if (run->startDir < 0) return;
  if (fchdir(run->startDir) != 0) {
    const int err = errno;
    QUELB_LOG(LOG_ERR, "fail to return to the start directory, errno = %d, %s; code %d becomes %d",
              err, strerror(err), run->code, kErrReturn);
    run->code = kErrReturn;
  }
  close(run->startDir);
  run->startDir = -1;
}

}  // namespace

int UPDTRunEndAsSuccess(UpdateRunState *run, int keepBackup) noexcept {
  QUELB_LOG_NAME("updater.c");
  char backup[64];
  snprintf(backup, sizeof backup, "%s/%s", gWorkVolume, kBootBackupDir);
  if (keepBackup) {
    QUELB_LOG(LOG_ERR, "%s kept: it holds the only copy of the boot files", backup);
  } else if (quelb::InSharedDir(backup) && !quelb::IsRootDir(backup)) {
    // Where every account may put names (the work volume "/tmp" of a group
    // update), only a folder that root made is the backup: anybody's link,
    // file or directory at its name is neither followed nor removed.
    struct stat st;
    if (lstat(backup, &st) == 0) {
      QUELB_LOG(LOG_ERR, "%s is not a directory of root's: left as it is", backup);
    }
  } else {
    // No longer complete before anything of it goes: a removal cut short
    // must not leave a folder that a later run keeps as a whole backup.
    char marker[96];
    snprintf(marker, sizeof marker, "%s/%s", backup, kBootBackupComplete);
    if (unlink(marker) != 0 && errno != ENOENT && errno != ENOTDIR) {
      QUELB_LOG(LOG_ERR, "fail to remove %s [%m]", marker);
    }
    const int rc = QUELBProcExec("/bin/rm", "-rf", backup, nullptr, nullptr);
    if (rc != 0) QUELB_LOG(LOG_ERR, "fail to remove %s [%d]", backup, rc);
  }
  ReturnToStartDir(run);
  if (run->code != 0) return UPDTRunFailureTail(run);
  UPDTSetProgress(run->stage, 0);
  return 0;
}

int UPDTRunStop(UpdateRunState *run) noexcept {
  ReturnToStartDir(run);
  return UPDTRunFailureTail(run);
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
