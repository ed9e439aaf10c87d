/*
 * Compares two UTF-8 strings without regard to letter case. Each string is turned into upper-cased
 * UTF-16 by the shared helper, and the process-wide root collator then orders the two results.
 */
#include "support/internal/source.h"
#include "support/internal/unicode.h"
#include "support/internal/unique.h"
#include "support/unicode.h"

// Both sides are upper-cased before the root collation compares them, so
// letter case never decides the order.
int QUELBUnicodeUtf8StrCaseCmp(const char *s1, const char *s2) noexcept {
  QUELB_LOG_NAME("unicode_utf8str_case_cmp.c");
  if (!s1 || !s2) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -2);
  UCollator *coll = QUELBUnicodeOpenCollator();
  // A failed open has already been recorded by QUELBUnicodeOpenCollator, so this returns -2
  // without recording again.
  if (!coll) return -2;

  UErrorCode status = U_ZERO_ERROR;
  quelb::UniqueMalloc<UChar> up1, up2;
  int err = quelb::UnicodeUpperUtf16(s1, &status, &up1, nullptr);
  // The second string is converted only when the first succeeded, and both conversions share one
  // status.
  if (err == 0) err = quelb::UnicodeUpperUtf16(s2, &status, &up2, nullptr);
  // kUnicodeRecorded means the upper-casing has recorded its own error. Any other nonzero code is
  // recorded here.
  if (err == quelb::kUnicodeRecorded) return -2;
  if (err != 0) return QUELB_FAIL(err, -2);

  switch (ucol_strcoll(coll, up1.get(), -1, up2.get(), -1)) {
    case UCOL_LESS:
      return -1;
    case UCOL_EQUAL:
      return 0;
    default:
      return 1;
  }
}
