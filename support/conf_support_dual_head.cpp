#include <syslog.h>
#include <unistd.h>

#include "support/conf.h"
#include "support/file.h"
#include "support/internal/source.h"
#include "support/internal/varkinfo.h"

namespace {
constexpr const char kDualHead[] = "/tmp/.dualhead";
constexpr const char kNotDualHead[] = "/tmp/.not.dualhead";
int g_answer = -1;  // -1: not asked yet
}  // namespace

// Dual-head capability. A marker under /tmp keeps the answer for later
// processes; the positive marker wins when both exist. A "no" is kept only
// when the defaults file could be read, so a file that is missing or
// unreadable at the time is asked again by the next process.
int QUELBConfSupportDualHead() noexcept {
  QUELB_LOG_NAME("conf_support_dual_head.c");
  if (g_answer != -1) return g_answer;
  if (access(kDualHead, F_OK) == 0) return g_answer = 1;
  if (access(kNotDualHead, F_OK) == 0) return g_answer = 0;

  g_answer = QUELBFileCheckKeyValue(quelb::kVarkinfoDefaults, "support_dual_head", "yes", 0);
  const char *marker = nullptr;
  if (g_answer == 1)
    marker = kDualHead;
  else if (quelb::VarkinfoReadable(quelb::kVarkinfoDefaults))
    marker = kNotDualHead;
  if (marker && QUELBFileTouch(marker) != 0) QUELB_LOG(LOG_ERR, "Failed to touch '%s'", marker);
  return g_answer;
}
