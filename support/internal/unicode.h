// UTF-8 to upper-cased UTF-16, shared by the Unicode functions.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "support/error.h"
#include "support/internal/unique.h"
#include "support/unicode.h"

namespace quelb {

// ICU takes capacities as int32_t: larger buffers cannot be handed to it.
inline bool UnicodeCapacityFits(int64_t units) noexcept { return units > 0 && units <= INT32_MAX; }

// What went wrong in UnicodeUpperUtf16: a code for the caller to record, or
// kUnicodeRecorded when the upper-casing has recorded its own.
constexpr int kUnicodeRecorded = -1;

// Converts the UTF-8 string src (n bytes) into 2n + 1 units of UTF-16, then
// upper-cases it into 2m + 1 units (m: the UTF-16 length), grown when
// needed. status is the caller's, carried from call to call. On success
// *upper holds the result, *cuUpper (when given) its length in units, and 0
// is returned.
inline int UnicodeUpperUtf16(const char *src, UErrorCode *status, UniqueMalloc<UChar> *upper,
                             int32_t *cuUpper) noexcept {
  const int64_t cuWide = 2 * static_cast<int64_t>(strlen(src)) + 1;
  if (!UnicodeCapacityFits(cuWide)) return QUELB_ERR_UNICODE;
  UniqueMalloc<UChar> wide(
      static_cast<UChar *>(malloc(static_cast<size_t>(cuWide) * sizeof(UChar))));
  if (!wide.get()) return QUELB_ERR_OUT_OF_MEMORY;
  int32_t cuSrc = 0;
  u_strFromUTF8(wide.get(), static_cast<int32_t>(cuWide), &cuSrc, src, -1, status);
  if (U_FAILURE(*status)) return QUELB_ERR_UNICODE;

  const int64_t cuUp = 2 * static_cast<int64_t>(cuSrc) + 1;
  if (!UnicodeCapacityFits(cuUp)) return QUELB_ERR_UNICODE;
  upper->reset(static_cast<UChar *>(malloc(static_cast<size_t>(cuUp) * sizeof(UChar))));
  if (!upper->get()) return QUELB_ERR_OUT_OF_MEMORY;
  int len = QUELBUnicodeUtf16StrUpper(wide.get(), upper->addr(), static_cast<int>(cuUp));
  if (len < 0) return kUnicodeRecorded;
  if (cuUpper) *cuUpper = len;
  return 0;
}

}  // namespace quelb
