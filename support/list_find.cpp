#include <string.h>

#include "support/internal/source.h"
#include "support/list.h"

// Index of an item equal to str byte for byte, or -1 (an absent string
// records nothing). Gap slots are never found.
int QUELBListFind(const QUELB_LIST *list, const char *str) noexcept {
  QUELB_LOG_NAME("list_find.c");
  if (!list || !str || list->sortMode == QUELB_LIST_SORT_COLLATE)
    return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  if (list->sortMode == QUELB_LIST_SORT_BYTES) {
    int r = QUELBListBSearch(list, list->nItem - 1, 0, str, 0);
    return r < 0 ? -1 : r;
  }
  for (int i = 0; i < list->nItem; ++i) {
    if (list->items[i] == list->empty) continue;
    if (strcmp(list->items[i], str) == 0) return i;
  }
  return -1;
}
