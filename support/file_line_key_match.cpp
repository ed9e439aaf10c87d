#include <stdlib.h>
#include <string.h>

#include "support/file.h"
#include "support/internal/key_value_line.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"

// 1 when line is no comment and its trimmed key text equals key. Cuts line
// at the '=' that ends the key text.
int QUELBFileLineKeyMatch(char *line, const char *key) noexcept {
  QUELB_LOG_NAME("file_line_key_match.c");
  if (!line || !key) return QUELB_FAIL(QUELB_ERR_BAD_ARG, 0);

  quelb::UniqueMalloc<char> work(static_cast<char *>(malloc(strlen(line) + 1)));
  if (!work.get()) return 0;
  return quelb::LineCarriesKey(line, key, work.get()) ? 1 : 0;
}
