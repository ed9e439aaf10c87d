#include "support/internal/list.h"
#include "support/internal/source.h"
#include "support/list.h"

// Empties the list and gives the whole string area back; the block and its
// sort mode stay.
void QUELBListReset(QUELB_LIST *list) noexcept {
  if (!list) return;
  list->nItem = 0;
  list->top = reinterpret_cast<char *>(list) + list->cbAlloc;
  list->cbFree = list->cbAlloc - quelb::kListHeaderSize;
}
