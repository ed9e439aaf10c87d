#include <strings.h>

#include "support/conf.h"
#include "support/file.h"
#include "support/internal/source.h"
#include "support/internal/varkinfo.h"

// 1 when key is "yes" in any letter case in the defaults file. The value is
// read into 5 bytes, so a longer value is no.
int QUELBConfKeyIsYes(const char *key) noexcept {
  if (!key) return 0;
  char value[5] = {};
  if (QUELBFileGetKeyValue(quelb::kVarkinfoDefaults, key, value, sizeof value, 0) <= 0) return 0;
  return strcasecmp(value, "yes") == 0 ? 1 : 0;
}
