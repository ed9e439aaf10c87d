#include "support/conf.h"
#include "support/file.h"
#include "support/internal/source.h"
#include "support/internal/varkinfo.h"

namespace {
constexpr const char kHaRunning[] = "/tmp/.ha.running";
constexpr const char kHaNotRunning[] = "/tmp/.ha.not.running";
}  // namespace

// HA running: "support_ha" in the defaults file and "runha" in the current
// file both yes. Not cached; a "no" read from a readable file is kept in a
// marker for later calls and processes.
int VARKHaIsRunning() noexcept {
  if (QUELBFileIsRegular(kHaRunning)) return 1;
  if (QUELBFileIsRegular(kHaNotRunning)) return 0;

  const char *answered_by = quelb::kVarkinfoDefaults;
  if (QUELBFileCheckKeyValue(quelb::kVarkinfoDefaults, "support_ha", "yes", 0)) {
    answered_by = quelb::kVarkinfoCurrent;
    if (QUELBFileCheckKeyValue(quelb::kVarkinfoCurrent, "runha", "yes", 0)) return 1;
  }
  if (quelb::VarkinfoReadable(answered_by)) QUELBFileTouch(kHaNotRunning);
  return 0;
}
