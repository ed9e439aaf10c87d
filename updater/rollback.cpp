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

// Puts a staged archive back into the package as `name`: true when done.
// When that fails it stays where it is: removing it would lose the
// package's only copy.
bool MoveBack(const char *staged, const char *name) {
  QUELB_LOG_NAME("updater.c");
  if (UPDTPutBack(staged, name) != 0) return false;
  QUELB_LOG(LOG_ERR, "moved %s back to %s/%s", staged, gUpdateDir, name);
  return true;
}

// A staged archive is the package's only copy of it when an earlier run of
// the same package that did not end moved it out of the package: the
// package lacks it, and it is the file (or the directory of files) that the
// package's checksum file lists under that name.
bool OnlyCopy(const char *staged, const char *name, bool directory) {
  char source[4096];
  snprintf(source, sizeof source, "%s/%s", gUpdateDir, name);
  if (access(source, F_OK) == 0 || access(staged, F_OK) != 0) return false;
  return directory ? UPDTIsPackageDir(staged, name) == 1 : UPDTIsPackageFile(staged, name) == 1;
}

}  // namespace

void UPDTRemoveStagedFiles() noexcept {
  QUELB_LOG_NAME("updater.c");
  char path[4096];

  snprintf(path, sizeof path, "%s/%s", gWorkVolume, kStagedTar);
  RemoveFile(path);

  // The archive that this run moved there is the only copy of the system
  // archive.
  snprintf(path, sizeof path, "%s/%s", gWorkVolume, kStagedTarGz);
  if ((gArchiveMoved && access(path, F_OK) == 0) || OnlyCopy(path, "hda1.tgz", false)) {
    if (MoveBack(path, "hda1.tgz")) gArchiveMoved = 0;
  } else {
    RemoveFile(path);
  }

  snprintf(path, sizeof path, "%s/%s", gWorkVolume, kStagedPackages);
  if (OnlyCopy(path, "packages", true)) {
    MoveBack(path, "packages");
  } else if (access(path, F_OK) == 0 &&
             QUELBProcExec("/bin/rm", "-rf", path, nullptr, nullptr) != 0) {
    QUELB_LOG(LOG_ERR, "remove %s fail [%m]", path);
  }

  const struct {
    const char *staged;
    const char *name;
  } files[] = {{kStagedIndexdb, "indexdb.txz"}, {kStagedHdpack, "varkhdpack_img.txz"}};
  for (const auto &f : files) {
    snprintf(path, sizeof path, "%s/%s", gWorkVolume, f.staged);
    if (OnlyCopy(path, f.name, false)) {
      MoveBack(path, f.name);
    } else {
      RemoveFile(path);
    }
  }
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
