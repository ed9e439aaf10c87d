// The cluster compatibility step: whether the cluster function is on, the
// compatibility verdict, the preparation through the cluster's programs and
// its rollback.
#include "updater/ccc.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "support/error.h"
#include "support/file.h"
#include "support/internal/fixed_name.h"
#include "support/internal/source.h"
#include "support/proc.h"

namespace {

constexpr const char kCccInfo[] = "/usr/vark/etc/ccc/cccinfo.conf";
constexpr const char kIncompatibleMarker[] = "/usr/vark/etc/ccc/incompatible.upgrading";
constexpr const char kForceMarker[] = "/tmp/.ccc.force.incompatible.upgrade";
constexpr const char kOverrideRecord[] = "/tmp/ccc.compatibility.record.overwrite.qc";
constexpr const char kVersionFile[] = "/etc.defaults/VERSION";

constexpr const char kSystemPrepare[] = "/usr/vark/bin/varkcccupgradeprepare";
constexpr const char kPackagePrepare[] =
    "/var/packages/Virtualization/target/bin/varkcccupgradeprepare";
constexpr const char kClusterTool[] = "/var/packages/Virtualization/target/bin/varkccctool";
constexpr const char kGuestTool[] = "/var/packages/Virtualization/target/bin/varkcccguest";

// The built-in compatibility record: the first compatible build and the
// critical small-fix number.
constexpr int kCompatibleBuild = 15126;
constexpr int kCriticalSmallFix = 0;

// QUELBProcExec's child set-up, for the run that needs the whole wait status.
constexpr int kExecFlags = QUELB_PROC_NULL_STDIO | QUELB_PROC_CLOSE_LOCKS |
                           QUELB_PROC_KEEP_PATH_ONLY | QUELB_PROC_CHDIR_ROOT |
                           QUELB_PROC_SETSID | QUELB_PROC_PRIO_ZERO;

// Verdicts of the compatibility check.
constexpr int kCompatible = 0;
constexpr int kUndecided = 1;
constexpr int kIncompatible = 2;

// Results of the preparation that are not a prepare program's own status.
constexpr int kPrepareAlreadyUpgrading = 1;
constexpr int kPrepareFailed = 4;

int RunProgram(const char *path, const char *arg) noexcept {
  return QUELBProcExec(path, arg, nullptr, nullptr, nullptr);
}

// Base-10 conversion into an int: text that does not begin with a number
// gives 0, a number beyond the range of an int the nearest int.
int ToInt(const char *text) noexcept {
  const long value = strtol(text, nullptr, 10);
  return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// The number that text holds whole: an optional sign and decimal digits
// within the range of an int.
bool ParseNumber(const char *text, int *out) noexcept {
  const char *digits = text + (text[0] == '-' || text[0] == '+' ? 1 : 0);
  if (digits[0] < '0' || digits[0] > '9') return false;
  char *end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
  *out = static_cast<int>(value);
  return true;
}

// The force marker and the override record lie in the world-writable /tmp:
// only a file that root made there (quelb::IsRootFile) may steer the step. 1
// when path is one; a path that exists and is not one is logged and gives 0.
int IsRootOwnedRegular(const char *path) noexcept {
  QUELB_LOG_NAME("ccc.c");
  if (quelb::IsRootFile(path)) return 1;
  struct stat st;
  if (lstat(path, &st) == 0) QUELB_LOG(LOG_ERR, "Ignore %s: not a regular file owned by root", path);
  return 0;
}

// Sets the effective user id (user) or group id, leaving the real and saved
// ids as they are, with the log lines of the privilege switch.
bool SetEffectiveId(bool user, unsigned id) noexcept {
  QUELB_LOG_NAME("ccc.c");
  const char *name = user ? "resuid" : "resgid";
  const int r = user ? setresuid(-1, id, -1) : setresgid(-1, id, -1);
  if (r != 0) {
    char text[1024] = {};
    const int err = errno;
    QUELB_LOG(LOG_AUTH | LOG_ERR, "ERROR: set%s(%d, %d, %d) [%s]", name, -1, static_cast<int>(id),
              -1, strerror_r(err, text, sizeof text));
    return false;
  }
  if (id == 0) QUELB_LOG(LOG_AUTH | LOG_INFO, "WARNING: set%s(%d, %d, %d)", name, -1, 0, -1);
  return true;
}

struct SavedIds {
  uid_t uid;
  gid_t gid;
};

// Raises the effective ids to root for one file access; a step that fails
// skips the rest, and the access is made with whatever ids are in force.
SavedIds ENTERCriticalSection() noexcept {
  QUELB_LOG_NAME("ccc.c");
  const SavedIds saved{geteuid(), getegid()};
  if ((saved.gid != 0 && !SetEffectiveId(false, 0)) || (saved.uid != 0 && !SetEffectiveId(true, 0)))
    QUELB_LOG(LOG_AUTH | LOG_ERR, "ERROR: ENTERCriticalSection");
  return saved;
}

// Puts the effective ids of ENTERCriticalSection back: the group while the
// user is root, then the user.
void LEAVECriticalSection(const SavedIds &saved) noexcept {
  QUELB_LOG_NAME("ccc.c");
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  bool ok = true;
  if (uid != saved.uid) ok = SetEffectiveId(true, 0);
  if (ok && gid != saved.gid) ok = SetEffectiveId(false, saved.gid);
  if (ok && uid != saved.uid) ok = SetEffectiveId(true, saved.uid);
  if (!ok) QUELB_LOG(LOG_AUTH | LOG_ERR, "ERROR: LEAVECriticalSection");
}

template <typename Access>
int Privileged(Access access) noexcept {
  const SavedIds saved = ENTERCriticalSection();
  const int result = access();
  LEAVECriticalSection(saved);
  return result;
}

// The incompatible branch: the first prepare program present, without
// falling back to the next when it fails. 0 when it succeeded.
int PrepareIncompatible() noexcept {
  QUELB_LOG_NAME("ccc.c");
  QUELB_LOG(LOG_ERR, "New version WYM is INCOMPATIBLE");
  static constexpr struct {
    const char *path;
    const char *arg;
  } kPreparePrograms[] = {
      {kSystemPrepare, nullptr},
      {kPackagePrepare, nullptr},
      {kClusterTool, "--wym-upgrade-prepare"},
  };
  for (const auto &program : kPreparePrograms) {
    if (!QUELBFileIsRegular(program.path)) continue;
    const int status = RunProgram(program.path, program.arg);
    if (status == -1) {
      QUELB_LOG(LOG_ERR, "CCC upgrade prepare failed");
      return kPrepareFailed;
    }
    if (status > 0) {
      QUELB_LOG(LOG_ERR, "CCC upgrade prepare result[%d]", status);
      return status;
    }
    QUELB_LOG(LOG_ERR, "CCC upgrade prepare success");
    return 0;
  }
  QUELB_LOG(LOG_ERR, "Failed to find upgrade prepare binary");
  QUELB_LOG(LOG_ERR, "CCC upgrade prepare failed");
  return kPrepareFailed;
}

// The compatible branch: the guests are shut down; a failure does not stop
// the update.
void PrepareCompatible() noexcept {
  QUELB_LOG_NAME("ccc.c");
  QUELB_LOG(LOG_ERR, "New version WYM is compatible with current cluster");
  QUELB_LOG(LOG_ERR, "Start to shutdown guests before upgrading");
  if (!QUELBFileIsRegular(kGuestTool)) {
    QUELB_LOG(LOG_ERR, "Failed to exec %s, file not exist", kGuestTool);
    return;
  }
  if (RunProgram(kGuestTool, "-S") == -1)
    QUELB_LOG(LOG_ERR, "Failed to shutdown guests before upgrading");
}

}  // namespace

int CCCIsEnabled() noexcept {
  return Privileged([] { return QUELBFileCheckKeyValue(kCccInfo, "runccc", "yes", 0); });
}

int CCCIsIncompatibleUpgrading() noexcept {
  return Privileged([] { return QUELBFileIsRegular(kIncompatibleMarker); });
}

int CCCGetBuildNumber(int *build, int *smallFix) noexcept {
  QUELB_LOG_NAME("ccc.c");
  if (!build || !smallFix) {
    QUELB_LOG(LOG_ERR, "error parameter");
    return -1;
  }
  // Without a build number nothing can be decided: build 0 would pass as
  // one or the other verdict by accident.
  char buildText[64] = {};
  if (QUELBFileGetKeyValue(kVersionFile, "buildnumber", buildText, sizeof buildText, 0) <= 0) {
    QUELB_LOG(LOG_ERR, "Get buildnumber fail" QUELB_ERR_FMT, QUELB_ERR_ARGS);
    return -1;
  }
  int buildNumber;
  if (!ParseNumber(buildText, &buildNumber)) {
    QUELB_LOG(LOG_ERR, "Get buildnumber fail, not a number [%s]", buildText);
    return -1;
  }

  char smallFixText[16] = {};
  if (QUELBFileGetKeyValue(kVersionFile, "smallfixnumber", smallFixText, sizeof smallFixText, 0) <
      0) {
    QUELB_LOG(LOG_ERR, "Get smallfixnumber fail" QUELB_ERR_FMT, QUELB_ERR_ARGS);
    smallFixText[0] = '\0';
  }
  *build = buildNumber;
  *smallFix = ToInt(smallFixText);
  return 0;
}

int CCCGetCompatibleRecord(int *verNum, int *critNum) noexcept {
  QUELB_LOG_NAME("ccc.c");
  if (!verNum || !critNum) {
    QUELB_LOG(LOG_ERR, "error parameter");
    return -1;
  }
  int build = kCompatibleBuild;
  int critical = kCriticalSmallFix;
  // The override replaces both values or none.
  char buildText[64] = {};
  char criticalText[16] = {};
  if (IsRootOwnedRegular(kOverrideRecord) &&
      QUELBFileGetKeyValue(kOverrideRecord, "vernum_compatible", buildText, sizeof buildText, 0) >
          1 &&
      QUELBFileGetKeyValue(kOverrideRecord, "critnum_compatible", criticalText,
                           sizeof criticalText, 0) > 1) {
    int overrideBuild, overrideCritical;
    if (ParseNumber(buildText, &overrideBuild) && ParseNumber(criticalText, &overrideCritical)) {
      build = overrideBuild;
      critical = overrideCritical;
      QUELB_LOG(LOG_ERR, "use compatibility.record.overwrite.qc %d:%d", build, critical);
    } else {
      QUELB_LOG(LOG_ERR, "Ignore %s: not a number [%s:%s]", kOverrideRecord, buildText,
                criticalText);
    }
  }
  *verNum = build;
  *critNum = critical;
  return 0;
}

int CCCCheckCompatible() noexcept {
  int build, smallFix, compatibleBuild, criticalSmallFix;
  if (CCCGetBuildNumber(&build, &smallFix) != 0) return kUndecided;
  if (CCCGetCompatibleRecord(&compatibleBuild, &criticalSmallFix) != 0) return kUndecided;
  if (build < compatibleBuild) return kIncompatible;
  if (build > compatibleBuild) return kCompatible;
  return smallFix < criticalSmallFix ? kIncompatible : kCompatible;
}

int CCCUpgradePrepare() noexcept {
  QUELB_LOG_NAME("ccc.c");
  QUELB_LOG(LOG_ERR, "CCC host upgrade preparing...");
  if (CCCIsIncompatibleUpgrading()) {
    QUELB_LOG(LOG_ERR, "Cluster is already under incompatible upgrading...");
    return kPrepareAlreadyUpgrading;
  }

  const int verdict = CCCCheckCompatible();
  if (IsRootOwnedRegular(kForceMarker) || verdict == kIncompatible) {
    const int result = PrepareIncompatible();
    if (result != 0) return result;
  } else if (verdict == kCompatible) {
    PrepareCompatible();
  } else {
    QUELB_LOG(LOG_ERR, "Failed to check compatible version");
    return -1;
  }

  // The preparation is done: the cluster's boot-up flag goes, whatever the
  // tool answers.
  if (QUELBFileIsRegular(kClusterTool)) RunProgram(kClusterTool, "--bootup-init-flag-remove");
  return 0;
}

int CCCUpgradePrepareRollback() noexcept {
  QUELB_LOG_NAME("ccc.c");
  if (!QUELBFileIsRegular(kClusterTool)) {
    QUELB_LOG(LOG_ERR, "Failed to exec %s, file not exist", kClusterTool);
    return -1;
  }
  char *const argv[] = {const_cast<char *>(kClusterTool),
                        const_cast<char *>("--wym-upgrade-prepare-rollback"), nullptr};
  int status = 0;
  if (quelb::ExecvWait(kClusterTool, kExecFlags, argv, &status) != 0) {
    QUELB_LOG(LOG_ERR, "CCC upgrade prepare rollback failed");
    return -1;
  }
  // The tool's own answer is kept in the log; only a tool that did not run
  // to its end fails the rollback, whatever exit status it gave.
  if (WIFSIGNALED(status)) {
    QUELB_LOG(LOG_ERR, "CCC upgrade prepare rollback tool killed by signal[%d]", WTERMSIG(status));
    QUELB_LOG(LOG_ERR, "CCC upgrade prepare rollback failed");
    return -1;
  }
  QUELB_LOG(LOG_ERR, "CCC upgrade prepare rollback tool exit status[%d]", WEXITSTATUS(status));
  QUELB_LOG(LOG_ERR, "CCC upgrade prepare rollback result[%d]", 0);
  return 0;
}

int UPDTCccPrepareErrCode() noexcept {
  // Indexed by the preparation's result taken as unsigned: everything
  // outside 0..3, the negative results included, is 57.
  static constexpr int kCodes[] = {0, 0, 56, 58};
  const unsigned result = static_cast<unsigned>(CCCUpgradePrepare());
  return result < sizeof kCodes / sizeof kCodes[0] ? kCodes[result] : 57;
}
