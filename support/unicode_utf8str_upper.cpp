/*
 * Upper-cases a UTF-8 string by way of UTF-16. The shared helper converts and upper-cases the
 * text, u_strToUTF8 turns it back into UTF-8 in a scratch buffer, and the result reaches dest only
 * when it fits there with its NUL.
 */
#include <string.h>

#include "support/internal/source.h"
#include "support/internal/unicode.h"
#include "support/internal/unique.h"
#include "support/unicode.h"

int QUELBUnicodeUtf8StrUpper(const char *src, char *dest, int cbDest) noexcept {
  QUELB_LOG_NAME("unicode_utf8str_upper.c");
  if (!src || cbDest < 0 || (!dest && cbDest > 0)) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  // Empty input skips ICU altogether and gives length 0.
  if (!*src) {
    if (cbDest > 0) dest[0] = '\0';
    return 0;
  }

  UErrorCode status = U_ZERO_ERROR;
  quelb::UniqueMalloc<UChar> upper;
  int32_t cuUpper = 0;
  int err = quelb::UnicodeUpperUtf16(src, &status, &upper, &cuUpper);
  if (err == quelb::kUnicodeRecorded) return -1;
  if (err != 0) return QUELB_FAIL(err, -1);

  // One UTF-16 unit never needs more than 3 UTF-8 bytes, so 6 bytes per unit plus the NUL is
  // always enough; 10 units give 61 bytes.
  const int64_t cbUtf8 = 6 * static_cast<int64_t>(cuUpper) + 1;
  if (!quelb::UnicodeCapacityFits(cbUtf8)) return QUELB_FAIL(QUELB_ERR_UNICODE, -1);
  quelb::UniqueMalloc<char> utf8(static_cast<char *>(malloc(static_cast<size_t>(cbUtf8))));
  if (!utf8.get()) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
  int32_t len = 0;
  u_strToUTF8(utf8.get(), static_cast<int32_t>(cbUtf8), &len, upper.get(), -1, &status);
  if (U_FAILURE(status)) return QUELB_FAIL(QUELB_ERR_UNICODE, -1);

  // A result that is too big still returns its length, so a caller can size a buffer. For example,
  // len 12 with cbDest 12 leaves "" in dest and returns 12.
  if (cbDest > 0) {
    if (len < cbDest)
      memcpy(dest, utf8.get(), static_cast<size_t>(len) + 1);
    else
      dest[0] = '\0';
  }
  return len;
}
