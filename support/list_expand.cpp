#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "support/internal/list.h"
#include "support/internal/source.h"
#include "support/list.h"

// Copies the list into a block of twice the size. Strings of removed items
// are left behind, so the new block is also compacted. The old block is
// freed on success and untouched on failure.
QUELB_LIST *QUELBListExpand(QUELB_LIST *list) noexcept {
  QUELB_LOG_NAME("list_expand.c");
  if (!list) return QUELB_FAIL(QUELB_ERR_BAD_ARG, nullptr);
  long long cbNew = 2LL * list->cbAlloc;
  if (cbNew > INT_MAX) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, nullptr);
  auto *grown = static_cast<QUELB_LIST *>(malloc(static_cast<size_t>(cbNew)));
  if (!grown) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, nullptr);

  quelb::ListInitBlock(grown, static_cast<int>(cbNew));
  grown->nItem = list->nItem;
  grown->sortMode = list->sortMode;
  for (int i = 0; i < list->nItem; ++i) {
    const char *item = list->items[i];
    if (item == list->empty) {
      grown->items[i] = grown->empty;
      grown->cbFree -= quelb::kListSlotSize;
      continue;
    }
    size_t cb = strlen(item) + 1;
    grown->top -= cb;
    memcpy(grown->top, item, cb);
    grown->items[i] = grown->top;
    grown->cbFree -= static_cast<int>(cb) + quelb::kListSlotSize;
  }
  free(list);
  return grown;
}
