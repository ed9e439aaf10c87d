// The ordinary update run: entry and analysis (stage A), the boot stage, the
// staging stage (stage C) and the post-actions.
#include "updater/update_run.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support/conf.h"
#include "support/error.h"
#include "support/file.h"
#include "support/internal/fixed_name.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/internal/write.h"
#include "support/proc.h"
#include "updater/boot_files.h"
#include "updater/boot_stage.h"
#include "updater/capacity.h"
#include "updater/ccc.h"
#include "updater/migration_backup.h"
#include "updater/package_files.h"
#include "updater/rollback.h"
#include "updater/settings.h"
#include "updater/staging.h"
#include "updater/status.h"
#include "updater/update_dir.h"
#include "updater/version.h"

namespace {

constexpr int kErrStartDir = 1;
constexpr int kErrUpdateDir = 3;
constexpr int kErrIdentity = 12;
constexpr int kErrMigration = 61;
constexpr int kErrStaging = 26;

constexpr char kPackageProgram[] = "updater_manutil";
constexpr char kNoFlashUpdate[] = "noflashupdate";
constexpr char kSysVersionFile[] = "/etc.defaults/VERSION";
constexpr char kFinalLine[] =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// The database dump for installed builds up to kDumpMaxBuild.
constexpr char kDumpScript[] = "/tmp/.@DDPGDUMP.sh";
constexpr long kDumpMaxBuild = 5873;
constexpr char kDumpScriptText[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/vark/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/vark/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/vark/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";
static_assert(sizeof kDumpScriptText - 1 == 431, "the dump script is 431 bytes");

// Enters the package's directory and makes it the update directory: 0, or 3
// when it cannot be entered or its path would be cut or is not safe to put
// into a shell command.
int EnterUpdateDir(const char *argv0) {
  QUELB_LOG_NAME("updater.c");
  // The package's own fixed name, whose rule holds for the directory at it
  // however argv0 names it.
  char fixedName[kWorkVolumeMax + sizeof "/upd@te"];
  snprintf(fixedName, sizeof fixedName, "%s/upd@te", gWorkVolume);
  char dir[kUpdateDirMax + 1];
  const char *slash = argv0 ? strrchr(argv0, '/') : nullptr;
  if (slash) {
    const size_t len = static_cast<size_t>(slash - argv0);
    if (len > kUpdateDirMax) {
      QUELB_LOG(LOG_ERR, "update directory longer than %d characters: %.64s...", kUpdateDirMax,
                argv0);
      return kErrUpdateDir;
    }
    memcpy(dir, argv0, len);
    dir[len] = '\0';
  } else {
    // The group update's own package, at its fixed name.
    memcpy(dir, fixedName, strlen(fixedName) + 1);
  }

  if (const int code = UPDTEnterPackageDir(dir, fixedName)) return code;
  char cwd[kUpdateDirMax + 1];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    const int err = errno;
    QUELB_LOG(LOG_ERR, "fail to get the update directory, errno = %d, %s", err, strerror(err));
    return kErrUpdateDir;
  }
  // Shell commands of the run are built from this path.
  if (!UPDTIsPathShellSafe(cwd)) {
    QUELB_LOG(LOG_ERR, "update directory holds a character not allowed in a path");
    return kErrUpdateDir;
  }
  memcpy(gUpdateDir, cwd, strlen(cwd) + 1);
  return 0;
}

// The work volume holds the run's backup of the boot files and what it
// stages for the next boot, and the rollback takes the moved archive back
// from there, each by name: where others may write into its top directory,
// sticky or not, or may swap it or a directory on the way to it for their
// own (quelb::DirIsKept), they may put their own in the place of any of
// them. 0, or 3 (logged) for an ordinary run on such a volume. A volume
// that cannot be opened is judged by the steps that use it.
int CheckWorkVolume() {
  QUELB_LOG_NAME("updater.c");
  quelb::UniqueFd volume(open(gWorkVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!volume || fstat(volume.get(), &st) != 0) return 0;
  struct stat walked;
  if ((st.st_mode & S_IWOTH) == 0 && quelb::DirIsKept(gWorkVolume, &walked) &&
      walked.st_dev == st.st_dev && walked.st_ino == st.st_ino) {
    return 0;
  }
  QUELB_LOG(LOG_ERR,
            "work volume %s lets others write into it: nothing of the run is backed up or staged "
            "there",
            gWorkVolume);
  return kErrUpdateDir;
}

// A small update only compares the identities: 0 or 12.
int CheckSmallUpdateIdentity() {
  QUELB_LOG_NAME("updater.c");
  bool ok = false;
  SysVersion sys = {};
  int err = 0;
  if (UPDTGetSysVersion("/", &sys, &err) == 0) {
    char path[512];
    snprintf(path, sizeof path, "%s/%s", gUpdateDir, "VERSION");
    struct stat st;
    char unique[129] = {0};
    if (stat(path, &st) != 0 || st.st_size == 0 || (st.st_mode & 0xF100) != 0x8100) {
      QUELB_LOG(LOG_ERR, "the file [%s] is not exist", path);
    } else if (QUELBFileGetKeyValue(path, "unique", unique, sizeof unique, 0) <= 0) {
      QUELB_LOG(LOG_ERR, "Fail to Read Patch Unique");
    } else if (strncasecmp(sys.unique, unique, 128) != 0) {
      QUELB_LOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", sys.unique, unique);
    } else {
      ok = true;
    }
  }
  if (ok) return 0;
  QUELB_LOG(LOG_ERR, "fail to analyze smallupdate Unique");
  return kErrIdentity;
}

// The package's own program, when it brings one; its status is only logged.
void RunPackageProgram() {
  QUELB_LOG_NAME("updater.c");
  char path[kUpdateDirMax + 1];
  const int n = snprintf(path, sizeof path, "%s/%s", gUpdateDir, kPackageProgram);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    QUELB_LOG(LOG_ERR, "path of %s too long, not executed", kPackageProgram);
    return;
  }
  if (access(path, F_OK) != 0) return;
  QUELB_LOG(LOG_ERR, "%s exist, execute %s", path, path);
  if (QUELBProcExec(path, gUpdateDir, gWorkVolume, nullptr, nullptr) != 0) {
    QUELB_LOG(LOG_ERR, "Fail to execute %s", path);
  }
}

// Stage C up to the post-actions.
UpdateRunNext StagingStage(UpdateRunState *run) {
  QUELB_LOG_NAME("updater.c");
  run->stage = 'C';
  UPDTSetProgress('C', 0);
  if (gGroupUpdate) return UPDT_RUN_GO_ON;

  if ((run->flags.migrationBackup || !run->flags.smallUpdate) && !QUELBIsUsbkelvane()) {
    if (UPDTMigrationBackup() != 0 && QUELBConfSupportDualHead()) {
      QUELB_LOG(LOG_ERR, "Failed to backup image");
      run->code = kErrMigration;
      return UPDT_RUN_ROLL_BACK;
    }
  }
  if (!run->flags.smallUpdate &&
      UPDTStageSystemArchive(&run->patch, run->flags.alwaysUnpack) != 0) {
    QUELB_LOG(LOG_ERR, "Fail to move/extract hda1 and packages!!");
    run->code = kErrStaging;
    return UPDT_RUN_ROLL_BACK;
  }
  return UPDT_RUN_GO_ON;
}

// The installed build from the system's VERSION file: true with *build when
// "buildnumber" holds a decimal number.
bool ReadInstalledBuild(long *build) {
  char text[256] = {0};
  if (QUELBFileGetKeyValue(kSysVersionFile, "buildnumber", text, sizeof text, 0) <= 0) {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (end == text || errno != 0) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return false;
  *build = value;
  return true;
}

// Writes the dump script into a new file, which appears at its path whole:
// a link or file that someone put at the path in /tmp is moved out and
// removed, never followed or reused.
bool WriteDumpScript() {
  QUELB_LOG_NAME("updater.c");
  quelb::UniqueFd fd = quelb::CreateFresh(
      kDumpScript, O_WRONLY, 0700, std::string_view(kDumpScriptText, sizeof kDumpScriptText - 1));
  bool ok = static_cast<bool>(fd);
  if (fd && fd.close() != 0) ok = false;
  if (!ok) QUELB_LOG(LOG_ERR, "failed to create script for upgrading PostgreSQL [%m]");
  return ok;
}

// The PostgreSQL dump for old installed builds; it never fails the run.
void DumpDatabase() {
  QUELB_LOG_NAME("updater.c");
  long build = 0;
  if (!ReadInstalledBuild(&build)) {
    QUELB_LOG(LOG_ERR, "Failed to get build number");
  } else if (build > kDumpMaxBuild) {
    unlink(kDumpScript);
    return;
  } else if (WriteDumpScript()) {
    if (access(kDumpScript, F_OK) == 0 &&
        QUELBProcExec("/bin/sh", kDumpScript, nullptr, nullptr, nullptr) == 0) {
      unlink(kDumpScript);
      return;
    }
    QUELB_LOG(LOG_ERR, "failed to dump database" QUELB_ERR_FMT, QUELB_ERR_ARGS);
  }
  unlink(kDumpScript);
  QUELB_LOG(LOG_ERR, "Failed to dump pgsql database.");
}

}  // namespace

int UPDTUpdateRun(const char *argv0, const UpdateRunFlags *flags) noexcept {
  QUELB_LOG_NAME("updater.c");
  UpdateRunState run = {};
  run.flags = *flags;
  run.stage = 'A';
  run.noRollback = flags->smallUpdate;
  gArchiveMoved = 0;

  run.startDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (run.startDir < 0) {
    const int err = errno;
    QUELB_LOG(LOG_ERR, "fail to open current directory. errno=%d, %s", err, strerror(err));
    run.code = kErrStartDir;
    return UPDTRunFailureTail(&run);
  }

  run.code = EnterUpdateDir(argv0);
  if (run.code != 0) return UPDTRunStop(&run);
  // Before anything is written. A group update backs nothing up and stages
  // nothing on its work volume, which may be /tmp.
  if (!gGroupUpdate) run.code = CheckWorkVolume();
  if (run.code != 0) return UPDTRunStop(&run);
  // A run that did not end may have left an archive in the package's
  // put-back folder: back in the package, or gone, before the run looks.
  UPDTFinishPutBacks();
  if (!gGroupUpdate) UPDTClearVolumeWorkFolder();

  if (!run.flags.smallUpdate && !gGroupUpdate) {
    run.code = CheckPackageSize(gInstaller, &run.patch);
    if (run.code != 0) {
      QUELB_LOG(LOG_ERR, "fail to analyze, error = %d, %s", run.code, strerror(errno));
      return UPDTRunStop(&run);
    }
  } else if (run.flags.smallUpdate) {
    run.code = CheckSmallUpdateIdentity();
    if (run.code != 0) return UPDTRunStop(&run);
  }

  if (CCCIsEnabled()) {
    run.code = UPDTCccPrepareErrCode();
    if (run.code != 0) {
      QUELB_LOG(LOG_ERR, "fail to analyze ccc, error = %d", run.code);
      return UPDTRunStop(&run);
    }
  }

  RunPackageProgram();

  UpdateRunNext next = UPDT_RUN_GO_ON;
  if (access(kNoFlashUpdate, F_OK) == 0) {
    QUELB_LOG(LOG_ERR, "==== Skip flash update ====");
    run.noRollback = 1;
  } else {
    next = UPDTBootStage(&run);
  }
  if (next == UPDT_RUN_GO_ON) next = StagingStage(&run);
  if (next == UPDT_RUN_STOP) return UPDTRunStop(&run);
  if (next == UPDT_RUN_ROLL_BACK) return UPDTRunRollBack(&run);

  UPDTSetProgress('C', 100);
  QUELB_LOG(LOG_ERR, "==== Finish updater post-action ====");
  DumpDatabase();
  run.stage = run.flags.finalStageS ? 'S' : 'R';
  UPDTSetProgress(run.stage, 0);
  QUELB_LOG(LOG_ERR, "%s", kFinalLine);
  UPDTLogWrite(kFinalLine);
  return UPDTRunEndAsSuccess(&run, 0);
}
