#include "support/unicode.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/ustring.h>

#include <atomic>

#include "support/internal/source.h"
#include "support/internal/unique.h"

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

namespace {

// ICU takes capacities as int32_t: larger buffers cannot be handed to it.
bool UnicodeCapacityFits(int64_t units) noexcept { return units > 0 && units <= INT32_MAX; }

// What went wrong in UnicodeUpperUtf16: a code for the caller to record, or
// kUnicodeRecorded when the upper-casing has recorded its own.
constexpr int kUnicodeRecorded = -1;

// Converts the UTF-8 string src (n bytes) into 2n + 1 units of UTF-16, then
// upper-cases it into 2m + 1 units (m: the UTF-16 length), grown when
// needed. status is the caller's, carried from call to call. On success
// *upper holds the result, *cuUpper (when given) its length in units, and 0
// is returned.
int UnicodeUpperUtf16(const char *src, UErrorCode *status, quelb::UniqueMalloc<UChar> *upper,
                      int32_t *cuUpper) noexcept {
  const int64_t cuWide = 2 * static_cast<int64_t>(strlen(src)) + 1;
  if (!UnicodeCapacityFits(cuWide)) return QUELB_ERR_UNICODE;
  quelb::UniqueMalloc<UChar> wide(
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

}  // namespace

// Both sides are upper-cased before the root collation compares them, so
// letter case never decides the order.
int QUELBUnicodeUtf8StrCaseCmp(const char *s1, const char *s2) noexcept {
  QUELB_LOG_NAME("unicode_utf8str_case_cmp.c");
  if (!s1 || !s2) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -2);
  UCollator *coll = QUELBUnicodeOpenCollator();
  if (!coll) return -2;

  UErrorCode status = U_ZERO_ERROR;
  quelb::UniqueMalloc<UChar> up1, up2;
  int err = UnicodeUpperUtf16(s1, &status, &up1, nullptr);
  if (err == 0) err = UnicodeUpperUtf16(s2, &status, &up2, nullptr);
  if (err == kUnicodeRecorded) return -2;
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

int QUELBUnicodeUtf8StrUpper(const char *src, char *dest, int cbDest) noexcept {
  QUELB_LOG_NAME("unicode_utf8str_upper.c");
  if (!src || cbDest < 0 || (!dest && cbDest > 0)) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  if (!*src) {
    if (cbDest > 0) dest[0] = '\0';
    return 0;
  }

  UErrorCode status = U_ZERO_ERROR;
  quelb::UniqueMalloc<UChar> upper;
  int32_t cuUpper = 0;
  int err = UnicodeUpperUtf16(src, &status, &upper, &cuUpper);
  if (err == kUnicodeRecorded) return -1;
  if (err != 0) return QUELB_FAIL(err, -1);

  const int64_t cbUtf8 = 6 * static_cast<int64_t>(cuUpper) + 1;
  if (!UnicodeCapacityFits(cbUtf8)) return QUELB_FAIL(QUELB_ERR_UNICODE, -1);
  quelb::UniqueMalloc<char> utf8(static_cast<char *>(malloc(static_cast<size_t>(cbUtf8))));
  if (!utf8.get()) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
  int32_t len = 0;
  u_strToUTF8(utf8.get(), static_cast<int32_t>(cbUtf8), &len, upper.get(), -1, &status);
  if (U_FAILURE(status)) return QUELB_FAIL(QUELB_ERR_UNICODE, -1);

  if (cbDest > 0) {
    if (len < cbDest)
      memcpy(dest, utf8.get(), static_cast<size_t>(len) + 1);
    else
      dest[0] = '\0';
  }
  return len;
}
