#include <atomic>

#include "support/internal/source.h"
#include "support/unicode.h"

namespace {
std::atomic<UCollator *> g_root_collator{nullptr};
}  // namespace

UCollator *QUELBUnicodeOpenCollator() noexcept {
  QUELB_LOG_NAME("unicode_open_collator.c");
  UCollator *coll = g_root_collator.load(std::memory_order_acquire);
  if (coll) return coll;

  UErrorCode status = U_ZERO_ERROR;
  coll = ucol_open("", &status);
  if (U_FAILURE(status) && coll) {
    ucol_close(coll);
    coll = nullptr;
  }
  // A failure is not kept: the next call tries again.
  if (!coll) return QUELB_FAIL(QUELB_ERR_OPEN, nullptr);

  UCollator *expected = nullptr;
  if (!g_root_collator.compare_exchange_strong(expected, coll, std::memory_order_acq_rel)) {
    // Another thread opened it first; use that one.
    ucol_close(coll);
    coll = expected;
  }
  return coll;
}
