#include "support/conf.h"
#include "support/internal/source.h"

namespace {
int g_computed = 0;
int g_value = 0;
}  // namespace

// "supportraid" of the defaults file, read once per process.
int QUELBConfSupportRaid() noexcept {
  if (!g_computed) {
    g_computed = 1;
    g_value = QUELBConfKeyIsYes("supportraid");
  }
  return g_value;
}
