// The ordinary update run.
#include "updater/update_run.h"

#include <syslog.h>

#include "support/internal/source.h"
#include "updater/settings.h"

// The ordinary update run is not part of this build yet.
int UPDTUpdateRun(const char *, const UpdateRunFlags *) noexcept {
  QUELB_LOG_NAME("updater.c");
  QUELB_LOG(LOG_ERR, "the update run is not available (work volume %s, group update %d)",
            gWorkVolume, gGroupUpdate);
  return -1;
}
