#include <string.h>

#include "support/file.h"
#include "support/internal/source.h"

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

// Removes leading and trailing blanks, then one pair of enclosing double
// quotes. dst null or equal to src works in place; dst may not start inside
// src after its first byte.
int QUELBStrTrimSpace(char *src, char *dst) noexcept {
  QUELB_LOG_NAME("str_trim_space.c");
  if (!src) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  const size_t len = strlen(src);
  if (dst && dst > src && dst <= src + len) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  if (!dst) dst = src;

  char *begin = src;
  char *const end_of_text = src + len;
  while (begin < end_of_text && IsBlank(*begin)) ++begin;
  if (begin == end_of_text) {
    dst[0] = '\0';
    return 0;
  }
  char *last = end_of_text - 1;
  while (last > begin && IsBlank(*last)) --last;
  if (last > begin && *begin == '"' && *last == '"') {
    ++begin;
    --last;
  }
  const size_t n = static_cast<size_t>(last + 1 - begin);
  memmove(dst, begin, n);
  dst[n] = '\0';
  return static_cast<int>(n);
}
