/*
 * Walks the lock table up to its zero-mask entry, zeroing count1 and closing each stream; -1 if
 * any fclose fails.
 */
#include <stdio.h>

#include "support/internal/source.h"
#include "support/lock.h"

int QUELBFileLockCloseAll() noexcept {
  LOCK_TABLE_ENTRY *table = QUELBFileLockTableGet();
  if (!table) return -1;
  int result = 0;
  for (LOCK_TABLE_ENTRY *e = table; e->mask != 0; ++e) {
    e->count1 = 0;
    if (e->fp) {
      if (fclose(e->fp) != 0) result = -1;
      e->fp = nullptr;
    }
  }
  return result;
}
