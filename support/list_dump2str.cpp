#include <stdint.h>
#include <string.h>

#include "support/internal/source.h"
#include "support/list.h"

// Joins the items with sep into buf and returns the length of the text. When
// the text and its NUL do not fit, buf keeps the items joined so far.
int QUELBListDump2Str(const QUELB_LIST *list, const char *sep, char *buf, int cbBuf) noexcept {
  QUELB_LOG_NAME("list_dump2str.c");
  if (!list || !sep || !buf || cbBuf < 1) {
    QUELB_LOG(LOG_ERR, "Parameter error");
    return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  }
  memset(buf, 0, static_cast<size_t>(cbBuf));
  const size_t cbSep = strlen(sep);
  int64_t total = 0;
  char *out = buf;
  for (int i = 0; i < list->nItem; ++i) {
    const char *item = QUELBListGet(list, i);
    const size_t cbItem = strlen(item);
    total += static_cast<int64_t>(cbItem) + (i > 0 ? static_cast<int64_t>(cbSep) : 0);
    if (total >= cbBuf) return QUELB_FAIL(QUELB_ERR_JOIN_SMALL, -1);
    if (i > 0) {
      memcpy(out, sep, cbSep);
      out += cbSep;
    }
    memcpy(out, item, cbItem);
    out += cbItem;
  }
  return static_cast<int>(total);
}
