#include <string.h>

#include "support/conf.h"
#include "support/file.h"
#include "support/internal/source.h"
#include "support/internal/varkinfo.h"

namespace {
int g_computed = 0;
int g_value = 0;
}  // namespace

// 1 when "supportuart2" of the defaults file is exactly "yes" (lower case).
// Read once per process.
int QUELBConfSupportUart2() noexcept {
  if (!g_computed) {
    g_computed = 1;
    char value[512] = {};
    if (QUELBFileGetKeyValue(quelb::kVarkinfoDefaults, "supportuart2", value, sizeof value, 0) >
            0 &&
        strcmp(value, "yes") == 0)
      g_value = 1;
  }
  return g_value;
}
