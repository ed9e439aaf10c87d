#include <stdlib.h>
#include <string.h>

#include "support/file.h"
#include "support/file_enum.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"

// Appends the non-empty tokens of str between the bytes of delims and returns
// how many were appended. str itself is not changed.
int QUELBStrTok(const char *str, const char *delims, QUELB_LIST **ppList) noexcept {
  QUELB_LOG_NAME("str_tok.c");
  if (!str || !delims || !ppList || !*ppList) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  quelb::UniqueMalloc<char> copy(strdup(str));
  if (!copy.get()) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);

  int count = 0;
  char *cursor = copy.get();
  while (const char *token = QUELBStrSep(&cursor, delims)) {
    if (QUELBListPush(ppList, token) < 0) return -1;
    ++count;
  }
  return count;
}
