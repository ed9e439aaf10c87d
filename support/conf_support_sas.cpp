#include "support/conf.h"
#include "support/internal/source.h"

namespace {
int g_answer = -1;  // -1: not asked yet
}  // namespace

// "supportsas" of the defaults file, read once per process.
int QUELBConfSupportSas() noexcept {
  if (g_answer == -1) g_answer = QUELBConfKeyIsYes("supportsas");
  return g_answer;
}
