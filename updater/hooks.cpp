// The built-in pre- and post-update hooks.

#include "updater/hooks.h"

#include <syslog.h>

#include "support/internal/source.h"

// Mode -k. The hook tables are not part of this build yet: refuse rather
// than report hooks that did not run.
int UPDTHookRunAll(int pre) noexcept {
  QUELB_LOG_NAME("updater_hook.c");
  QUELB_LOG(LOG_ERR, "the %s-update hooks (-k) are not available", pre ? "pre" : "post");
  return -1;
}
