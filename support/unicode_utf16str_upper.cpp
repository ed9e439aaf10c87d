#include <stdlib.h>
#include <unicode/ustring.h>

#include "support/internal/source.h"
#include "support/unicode.h"

int QUELBUnicodeUtf16StrUpper(const UChar *src, UChar **pDest, int capacity) noexcept {
  QUELB_LOG_NAME("unicode_utf16str_upper.c");
  if (!src || !pDest || !*pDest || capacity <= 0) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);

  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToUpper(*pDest, capacity, src, -1, "", &status);
  // A result that fills the buffer exactly comes back without its NUL (a
  // warning); it is grown like one that does not fit at all.
  const bool tooSmall =
      len >= capacity && (status == U_BUFFER_OVERFLOW_ERROR || !U_FAILURE(status));
  if (!tooSmall) {
    if (U_FAILURE(status)) return QUELB_FAIL(QUELB_ERR_UNICODE, -1);
    return len;
  }
  if (len >= INT32_MAX) return QUELB_FAIL(QUELB_ERR_UNICODE, -1);

  const int32_t grownCapacity = len + 1;
  auto *grown =
      static_cast<UChar *>(realloc(*pDest, static_cast<size_t>(grownCapacity) * sizeof(UChar)));
  if (!grown) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
  *pDest = grown;

  status = U_ZERO_ERROR;
  len = u_strToUpper(*pDest, grownCapacity, src, -1, "", &status);
  if (U_FAILURE(status) || len >= grownCapacity) return QUELB_FAIL(QUELB_ERR_UNICODE, -1);
  return len;
}
