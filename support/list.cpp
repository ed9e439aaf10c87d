#include "support/list.h"

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/unicode.h"

namespace {

// The header ends where the item array begins.
constexpr int kListHeaderSize = static_cast<int>(offsetof(QUELB_LIST, items));
constexpr int kListMinSize = 512;
constexpr int kListSlotSize = static_cast<int>(sizeof(char *));

// Sets up a block of cbAlloc bytes as an empty list (sortMode 0).
void ListInitBlock(QUELB_LIST *list, int cbAlloc) noexcept {
  char *end = reinterpret_cast<char *>(list) + cbAlloc;
  list->cbAlloc = cbAlloc;
  list->nItem = 0;
  list->cbFree = cbAlloc - kListHeaderSize;
  list->sortMode = QUELB_LIST_UNSORTED;
  list->top = end;
  list->empty = end - 1;
  *list->empty = '\0';
}

// One past the block's last byte: top of an empty string area.
const char *BlockEnd(const QUELB_LIST *list) {
  return reinterpret_cast<const char *>(list) + list->cbAlloc;
}

// The byte an empty string costs beyond its NUL when it is the first string
// stored into an empty string area. Stored there, it would end at the block's
// last byte, the shared empty string that gap slots point to, and pass for a
// gap: it goes one byte lower, and the last byte stays the gaps' alone.
int64_t EmptyStringPad(const QUELB_LIST *list, size_t len) {
  return len == 0 && list->top == BlockEnd(list) ? 1 : 0;
}

// Bytes the block would hold after one growth: the header, every slot and
// the strings of the items still in the list (removed ones are dropped), as
// QUELBListExpand copies them. *anyString tells whether one is copied.
int64_t LiveBytes(const QUELB_LIST *list, bool *anyString) {
  int64_t live = kListHeaderSize + int64_t{list->nItem} * kListSlotSize;
  *anyString = false;
  for (int i = 0; i < list->nItem; ++i) {
    if (list->items[i] == list->empty) continue;
    const size_t len = strlen(list->items[i]);
    live += static_cast<int64_t>(len) + 1 + (!*anyString && len == 0 ? 1 : 0);
    *anyString = true;
  }
  return live;
}

}  // namespace

QUELB_LIST *QUELBListAlloc(int cbSize) noexcept {
  QUELB_LOG_NAME("list_alloc.c");
  int cbAlloc = cbSize < kListMinSize ? kListMinSize : cbSize;
  auto *list = static_cast<QUELB_LIST *>(malloc(static_cast<size_t>(cbAlloc)));
  if (!list) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, nullptr);
  ListInitBlock(list, cbAlloc);
  return list;
}

void QUELBListFree(QUELB_LIST *list) noexcept { free(list); }

// Empties the list and gives the whole string area back; the block and its
// sort mode stay.
void QUELBListReset(QUELB_LIST *list) noexcept {
  if (!list) return;
  list->nItem = 0;
  list->top = reinterpret_cast<char *>(list) + list->cbAlloc;
  list->cbFree = list->cbAlloc - kListHeaderSize;
}

const char *QUELBListGet(const QUELB_LIST *list, int index) noexcept {
  QUELB_LOG_NAME("list_get.c");
  if (!list || index < 0 || index >= list->nItem) return QUELB_FAIL(QUELB_ERR_BAD_ARG, nullptr);
  return list->items[index];
}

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
  const int64_t cost = cbStr + slots * kListSlotSize;

  quelb::UniqueMalloc<char> own;
  if (list->cbFree < cost + EmptyStringPad(list, len)) {
    // The first growth compacts, each one after it adds the old size.
    bool anyString;
    const int64_t live = LiveBytes(list, &anyString);
    const int64_t need = cost + (len == 0 && !anyString ? 1 : 0);
    int64_t cbFinal = 2 * int64_t{list->cbAlloc};
    while (cbFinal <= INT_MAX && cbFinal - live < need) cbFinal *= 2;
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
    while (list->cbFree < cost + EmptyStringPad(list, len)) {
      QUELB_LIST *grown = QUELBListExpand(list);
      if (!grown) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
      *ppList = list = grown;
    }
  }

  const int64_t pad = EmptyStringPad(list, len);
  list->top -= pad + cbStr;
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
  list->cbFree -= static_cast<int>(cost + pad);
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

// Takes the item out of its slot. Only the slot goes back to the free space:
// the string stays in the block (and valid) until the next growth.
const char *QUELBListRemove(QUELB_LIST *list, int index) noexcept {
  QUELB_LOG_NAME("list_remove.c");
  if (!list || list->nItem <= 0 || index < 0 || index >= list->nItem)
    return QUELB_FAIL(QUELB_ERR_BAD_ARG, nullptr);
  const char *item = list->items[index];
  --list->nItem;
  list->cbFree += kListSlotSize;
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

// Index of an item equal to str byte for byte, or -1 (an absent string
// records nothing). Gap slots are never found; an empty string that was
// stored is, since it never lies on the gaps' shared byte.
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

// Bisects items lo .. hi for str. Returns the index of an equal item (any of
// a run of equal ones), else the one's complement of the insertion index.
// With collate, a failed comparison ends the search at the current low end.
int QUELBListBSearch(const QUELB_LIST *list, int hi, int lo, const char *str,
                     int collate) noexcept {
  if (!list || !str || hi == -1) return -1;
  // Stay inside the slots in use whatever the caller passed.
  if (hi > list->nItem - 1) hi = list->nItem - 1;
  if (lo < 0) lo = 0;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int c;
    if (collate) {
      c = QUELBUnicodeUtf8StrCaseCmp(str, list->items[mid]);
      if (c == -2) return ~lo;
    } else {
      c = strcmp(str, list->items[mid]);
    }
    if (c < 0)
      hi = mid - 1;
    else if (c > 0)
      lo = mid + 1;
    else
      return mid;
  }
  return ~lo;
}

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

  ListInitBlock(grown, static_cast<int>(cbNew));
  grown->nItem = list->nItem;
  grown->sortMode = list->sortMode;
  for (int i = 0; i < list->nItem; ++i) {
    const char *item = list->items[i];
    if (item == list->empty) {
      grown->items[i] = grown->empty;
      grown->cbFree -= kListSlotSize;
      continue;
    }
    const size_t cb = strlen(item) + 1;
    const int64_t pad = EmptyStringPad(grown, cb - 1);
    grown->top -= pad + static_cast<int64_t>(cb);
    memcpy(grown->top, item, cb);
    grown->items[i] = grown->top;
    grown->cbFree -= static_cast<int>(pad + static_cast<int64_t>(cb)) + kListSlotSize;
  }
  free(list);
  return grown;
}
