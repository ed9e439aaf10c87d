#include <string.h>

#include "support/internal/source.h"
#include "support/list.h"
#include "support/unicode.h"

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
