// String list: one heap block holding a header, the item pointers (growing
// upward from the header) and the packed item strings (growing downward from
// the end of the block). The first string stored ends at the block's last
// byte, which is always 0: the empty string that gap slots (the slots an
// insert beyond the end fills) point to. An empty string stored first goes
// one byte lower instead, so that no stored string is taken for a gap.
//
// Functions that add take the address of the caller's list pointer: the block
// doubles when it is full, and the pointer is replaced then. Strings handed
// back by index or on removal live in the block: they stay valid until the
// list grows, is reset or is freed, and the caller never frees them. Such a
// string may be inserted into the same list again.
#pragma once

// Sort modes (the sortMode field). Set the field while the list is empty;
// any other value keeps the list unsorted.
enum : int {
  QUELB_LIST_UNSORTED = 0,
  QUELB_LIST_SORT_BYTES = 0x01,    // byte order (strcmp)
  QUELB_LIST_SORT_COLLATE = 0x10,  // root collation, letter case ignored
};

struct QUELB_LIST {
  int cbAlloc;    // size of the whole block in bytes (at least 512)
  int nItem;      // slots in use, gap slots included
  int cbFree;     // bytes between the end of the slots and top
  int sortMode;   // QUELB_LIST_*
  char *top;      // lowest byte of the string area
  char *empty;    // the block's last byte, always 0: what gap slots point to
  char *items[];  // one pointer per slot, directly after the header
};

QUELB_LIST *QUELBListAlloc(int cbSize) noexcept;
void QUELBListFree(QUELB_LIST *list) noexcept;
void QUELBListReset(QUELB_LIST *list) noexcept;
const char *QUELBListGet(const QUELB_LIST *list, int index) noexcept;
int QUELBListInsertAt(QUELB_LIST **ppList, int index, const char *str) noexcept;
int QUELBListPush(QUELB_LIST **ppList, const char *str) noexcept;
int QUELBListPushFront(QUELB_LIST **ppList, const char *str) noexcept;
const char *QUELBListRemove(QUELB_LIST *list, int index) noexcept;
const char *QUELBListRemoveFirst(QUELB_LIST *list) noexcept;
const char *QUELBListRemoveLast(QUELB_LIST *list) noexcept;
int QUELBListFind(const QUELB_LIST *list, const char *str) noexcept;
int QUELBListDump2Str(const QUELB_LIST *list, const char *sep, char *buf, int cbBuf) noexcept;
int QUELBListBSearch(const QUELB_LIST *list, int hi, int lo, const char *str, int collate) noexcept;
QUELB_LIST *QUELBListExpand(QUELB_LIST *list) noexcept;
