#include "support/internal/source.h"
#include "support/list.h"

QUELB_SOURCE_NAME("list_get.c");

const char *QUELBListGet(const QUELB_LIST *list, int index) noexcept {
  if (!list || index < 0 || index >= list->nItem) return QUELB_FAIL(QUELB_ERR_BAD_ARG, nullptr);
  return list->items[index];
}
