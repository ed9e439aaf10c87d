/*
 * Allocates cbSize bytes, raised to quelb::kListMinSize when smaller, and lets
 * quelb::ListInitBlock set the block up; a failed malloc records QUELB_ERR_OUT_OF_MEMORY and
 * returns null.
 */
#include <stdlib.h>

#include "support/internal/list.h"
#include "support/internal/source.h"
#include "support/list.h"

QUELB_LIST *QUELBListAlloc(int cbSize) noexcept {
  QUELB_LOG_NAME("list_alloc.c");
  int cbAlloc = cbSize < quelb::kListMinSize ? quelb::kListMinSize : cbSize;
  auto *list = static_cast<QUELB_LIST *>(malloc(static_cast<size_t>(cbAlloc)));
  if (!list) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, nullptr);
  quelb::ListInitBlock(list, cbAlloc);
  return list;
}
