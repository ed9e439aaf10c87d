#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "support/internal/list.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/list.h"

namespace {

// Bytes the block would hold after one growth: the header, every slot and
// the strings of the items still in the list (removed ones are dropped).
int64_t LiveBytes(const QUELB_LIST *list) {
  int64_t live = quelb::kListHeaderSize + int64_t{list->nItem} * quelb::kListSlotSize;
  for (int i = 0; i < list->nItem; ++i)
    if (list->items[i] != list->empty) live += static_cast<int64_t>(strlen(list->items[i])) + 1;
  return live;
}

}  // namespace

// Stores a copy of str at slot index (sorted lists pick the slot themselves)
// and returns the slot. An index beyond the end fills the slots in between
// with the empty string. A list that must grow past INT_MAX bytes refuses the
// insert and stays as it was.
int QUELBListInsertAt(QUELB_LIST **ppList, int index, const char *str) noexcept {
  QUELB_LOG_NAME("list_insert.c");
  if (!ppList || !*ppList || !str || index < 0) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  QUELB_LIST *list = *ppList;
  size_t len = strlen(str);
  if (len >= INT_MAX) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
  const int64_t cbStr = static_cast<int64_t>(len) + 1;

  int pos = index;
  if (list->sortMode == QUELB_LIST_SORT_BYTES || list->sortMode == QUELB_LIST_SORT_COLLATE) {
    int r =
        QUELBListBSearch(list, list->nItem - 1, 0, str, list->sortMode == QUELB_LIST_SORT_COLLATE);
    pos = r < 0 ? ~r : r;
  }

  const int64_t slots = pos < list->nItem ? 1 : int64_t{pos} - list->nItem + 1;
  const int64_t cost = cbStr + slots * quelb::kListSlotSize;

  quelb::UniqueMalloc<char> own;
  if (list->cbFree < cost) {
    // The first growth compacts, each one after it adds the old size.
    const int64_t live = LiveBytes(list);
    int64_t cbFinal = 2 * int64_t{list->cbAlloc};
    while (cbFinal <= INT_MAX && cbFinal - live < cost) cbFinal *= 2;
    if (cbFinal > INT_MAX) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
    // A string the list handed out (an item, or a removed one) lives in the
    // block that the growth frees: copy it out first.
    const uintptr_t at = reinterpret_cast<uintptr_t>(str);
    const uintptr_t block = reinterpret_cast<uintptr_t>(list);
    if (at >= block && at - block < static_cast<uintptr_t>(list->cbAlloc)) {
      own.reset(static_cast<char *>(malloc(static_cast<size_t>(cbStr))));
      if (!own.get()) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
      memcpy(own.get(), str, static_cast<size_t>(cbStr));
      str = own.get();
    }
    while (list->cbFree < cost) {
      QUELB_LIST *grown = QUELBListExpand(list);
      if (!grown) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
      *ppList = list = grown;
    }
  }

  list->top -= cbStr;
  memcpy(list->top, str, static_cast<size_t>(cbStr));
  if (pos < list->nItem) {
    memmove(&list->items[pos + 1], &list->items[pos],
            static_cast<size_t>(list->nItem - pos) * sizeof(char *));
    ++list->nItem;
  } else {
    for (int i = list->nItem; i < pos; ++i) list->items[i] = list->empty;
    list->nItem = pos + 1;
  }
  list->items[pos] = list->top;
  list->cbFree -= static_cast<int>(cost);
  return pos;
}

int QUELBListPush(QUELB_LIST **ppList, const char *str) noexcept {
  QUELB_LOG_NAME("list_insert.c");
  if (!ppList || !*ppList || !str) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  return QUELBListInsertAt(ppList, (*ppList)->nItem, str);
}

int QUELBListPushFront(QUELB_LIST **ppList, const char *str) noexcept {
  QUELB_LOG_NAME("list_insert.c");
  if (!ppList || !*ppList || !str) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  return QUELBListInsertAt(ppList, 0, str);
}
