#include <string.h>

#include "support/internal/list.h"
#include "support/internal/source.h"
#include "support/list.h"

// Takes the item out of its slot. Only the slot goes back to the free space:
// the string stays in the block (and valid) until the next growth.
const char *QUELBListRemove(QUELB_LIST *list, int index) noexcept {
  QUELB_LOG_NAME("list_remove.c");
  if (!list || list->nItem <= 0 || index < 0 || index >= list->nItem)
    return QUELB_FAIL(QUELB_ERR_BAD_ARG, nullptr);
  const char *item = list->items[index];
  --list->nItem;
  list->cbFree += quelb::kListSlotSize;
  memmove(&list->items[index], &list->items[index + 1],
          static_cast<size_t>(list->nItem - index) * sizeof(char *));
  return item;
}

const char *QUELBListRemoveFirst(QUELB_LIST *list) noexcept {
  QUELB_LOG_NAME("list_remove.c");
  if (!list) return QUELB_FAIL(QUELB_ERR_BAD_ARG, nullptr);
  return QUELBListRemove(list, 0);
}

const char *QUELBListRemoveLast(QUELB_LIST *list) noexcept {
  QUELB_LOG_NAME("list_remove.c");
  if (!list) return QUELB_FAIL(QUELB_ERR_BAD_ARG, nullptr);
  return QUELBListRemove(list, list->nItem - 1);
}
