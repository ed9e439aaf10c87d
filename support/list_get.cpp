/*
 * Returns slot index's string, or null for an out-of-range index; gap slots give the list's empty
 * string.
 */
#include "support/internal/source.h"
#include "support/list.h"

const char *QUELBListGet(const QUELB_LIST *list, int index) noexcept {
  QUELB_LOG_NAME("list_get.c");
  if (!list || index < 0 || index >= list->nItem) return QUELB_FAIL(QUELB_ERR_BAD_ARG, nullptr);
  return list->items[index];
}
