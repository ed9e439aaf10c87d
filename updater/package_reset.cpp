// The package-setting reset after a failed update.
#include "updater/package_reset.h"

#include <string.h>
#include <syslog.h>

#include "support/error.h"
#include "support/file.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/list.h"
#include "support/service.h"

namespace {

// Read for its key "buildnumber"; the reset runs only when that value is exactly kResetBuild.
constexpr char kVersionFile[] = "/etc.defaults/VERSION";
// The installed build whose failed update leaves the entry behind.
constexpr char kResetBuild[] = "7135";
constexpr char kEntry[] = "wym-upgrade";

// Removes the entry from the "custom" list of every package service.
void RemoveUpgradeEntry() {
  QUELB_LOG_NAME("updater.c");
  QUELB_LIST *services = QUELBListAlloc(1024);
  QUELB_LIST *entries = QUELBListAlloc(1024);
  // Captured by reference because VARKServiceEnum and VARKServiceCfgConfigInfoGet take the lists'
  // addresses, so the guard frees whatever each pointer holds at return.
  const quelb::ScopeGuard freeLists([&services, &entries] {
    QUELBListFree(services);
    QUELBListFree(entries);
  });
  if (!services || !entries) {
    QUELB_LOG(LOG_ERR, "Failed to alloc list " QUELB_ERR_FMT, QUELB_ERR_ARGS);
    return;
  }
  if (VARKServiceEnum(&services) < 0) {
    QUELB_LOG(LOG_ERR, "Failed to enum service " QUELB_ERR_FMT, QUELB_ERR_ARGS);
    return;
  }
  for (int i = 0; i < services->nItem; ++i) {
    const char *const name = QUELBListGet(services, i);
    if (!name || !VARKServiceIsPackage(name)) continue;
    // The one entries list is reused, so it is cleared before each service's list is read into it.
    QUELBListReset(entries);
    // A failure on one service is logged and the loop goes on to the next, so one broken package
    // does not stop the others.
    if (VARKServiceCfgConfigInfoGet(name, SERVICECFG_TYPE_CUSTOM, &entries) < 0) {
      QUELB_LOG(LOG_ERR, "Failed to get info of %s " QUELB_ERR_FMT, name, QUELB_ERR_ARGS);
      continue;
    }
    const int at = QUELBListFind(entries, kEntry);
    // A service whose list lacks the entry is not written back.
    if (at < 0) continue;
    if (!QUELBListRemove(entries, at) ||
        VARKServiceCfgConfigInfoSet(name, SERVICECFG_TYPE_CUSTOM, entries) < 0)
      QUELB_LOG(LOG_ERR, "Failed to reset %s " QUELB_ERR_FMT, name, QUELB_ERR_ARGS);
  }
}

}  // namespace

void UPDTPackageSettingReset() noexcept {
  QUELB_LOG_NAME("updater.c");
  char build[16] = {0};
  if (QUELBFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof build, 0) < 0) {
    QUELB_LOG(LOG_ERR, "Failed to get build number " QUELB_ERR_FMT, QUELB_ERR_ARGS);
    return;
  }
  // Compared whole with strcmp: a build "71350" or "713" does not match.
  if (strcmp(build, kResetBuild) != 0) {
    QUELB_LOG(LOG_ERR, "No need to reset reason for v.%s ", build);
    return;
  }
  QUELB_LOG(LOG_ERR, "Start reset reason for v.%s ", build);
  RemoveUpgradeEntry();
}
