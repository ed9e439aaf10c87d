// Per-thread table of the appliance's lock files.
#pragma once

#include <stdio.h>

#include "support/internal/init_order.h"

struct LOCK_TABLE_ENTRY {
  FILE *fp;          // open stream of the lock file, null while closed
  const char *path;  // "/run/varksdk/lock/..." ("" in the end entry)
  int mask;          // single bit; 0 only in the end entry
  int count1;
  int count2;
};

// Rows of a table, not counting the end entry.
enum : int { QUELB_LOCK_TABLE_ROWS = 28 };

// The calling thread's table (created on first use), or null with the last
// error set.
LOCK_TABLE_ENTRY *QUELBFileLockTableGet() noexcept;
// Closes every open lock file of the calling thread; 0, or -1 when the table
// cannot be had or a close failed.
int QUELBFileLockCloseAll() noexcept;

// Start-up initialiser, run before main (the priority must be on this first
// declaration): the thread-specific key and the fork child handler.
__attribute__((constructor(QUELB_INIT_PRIORITY_LOCK_TABLE))) void LockTableKeyInit() noexcept;
void LockTableAtforkChild() noexcept;
void LockTableDestroy(void *table) noexcept;
