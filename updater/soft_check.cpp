// Mode -p: the pre-update compatibility check.
#include "updater/soft_check.h"

#include <syslog.h>

#include "support/internal/source.h"
#include "updater/settings.h"

// Mode -p. The compatibility check is not part of this build yet: refuse
// rather than report a check that did not run.
int UPDTSoftCheck() noexcept {
  QUELB_LOG_NAME("updater_util.c");
  QUELB_LOG(LOG_ERR, "the pre-update compatibility check (-p) is not available (language %s)",
            gMsgLanguage);
  return -1;
}
