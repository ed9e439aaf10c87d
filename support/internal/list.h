// Layout helpers shared by the string list's source files.
#pragma once

#include <stddef.h>

#include "support/list.h"

namespace quelb {

// The header ends where the item array begins.
constexpr int kListHeaderSize = static_cast<int>(offsetof(QUELB_LIST, items));
constexpr int kListMinSize = 512;
constexpr int kListSlotSize = static_cast<int>(sizeof(char *));

// Sets up a block of cbAlloc bytes as an empty list (sortMode 0).
inline void ListInitBlock(QUELB_LIST *list, int cbAlloc) noexcept {
  char *end = reinterpret_cast<char *>(list) + cbAlloc;
  list->cbAlloc = cbAlloc;
  list->nItem = 0;
  list->cbFree = cbAlloc - kListHeaderSize;
  list->sortMode = QUELB_LIST_UNSORTED;
  list->top = end;
  list->empty = end - 1;
  *list->empty = '\0';
}

}  // namespace quelb
