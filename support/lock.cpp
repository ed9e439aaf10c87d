/*
 * Gives each thread its own lock-file table, built on first use from the kRows template: one row
 * per path with a distinct single-bit mask, an open stream and two counters, ended by an entry of
 * mask 0 and empty path. A start-up constructor creates the thread-specific key, whose destructor
 * frees a thread's table and closes its streams at thread exit, and registers a fork child
 * handler. In a forked child that handler clears the forking thread's streams and counters;
 * QUELBFileLockCloseAll closes the calling thread's streams on demand.
 */
#include "support/lock.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "support/error.h"
#include "support/internal/init_order.h"
#include "support/internal/source.h"

namespace {

// One row of the static template copied into each new table.
struct LockRow {
  const char *path;
  int mask;
};

constexpr LockRow kRows[QUELB_LOCK_TABLE_ROWS] = {
    {"/run/varksdk/lock/lock_varkinfo", 0x800},
    {"/run/varksdk/lock/lock_pw", 0x10},
    {"/run/varksdk/lock/lock_gr", 0x20},
    {"/run/varksdk/lock/lock_rc", 0x80},
    {"/run/varksdk/lock/lock_host", 0x100},
    {"/run/varksdk/lock/lock_smb", 0x40},
    {"/run/varksdk/lock/lock_exports", 0x200},
    {"/run/varksdk/lock/lock_nw", 0x400},
    {"/run/varksdk/lock/lock_apple", 0x1000},
    {"/run/varksdk/lock/lock_snmp", 0x2000},
    {"/run/varksdk/lock/lock_win", 0x4000},
    {"/run/varksdk/lock/lock_tapebkp", 0x8000},
    {"/run/varksdk/lock/lock_connect", 0x10000},
    {"/run/varksdk/lock/lock_usbidmap", 0x20000},
    {"/run/varksdk/lock/lock_duseruid", 0x40000},
    {"/run/varksdk/lock/lock_dusergid", 0x80000},
    {"/run/varksdk/lock/lock_fstab", 0x100000},
    {"/run/varksdk/lock/lock_hotswap", 0x200000},
    {"/run/varksdk/lock/lock_space", 0x400000},
    {"/run/varksdk/lock/lock_ttys1", 0x800000},
    {"/run/varksdk/lock/lock_srvmgr", 0x1000000},
    {"/run/varksdk/lock/lock_varkmount", 0x2000000},
    {"/run/varksdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/varksdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/varksdk/lock/lock_pkg", 0x10000000},
    {"/run/varksdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/varksdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/varksdk/lock/lock_sftp_currlog", static_cast<int>(0x80000000u)},
};

pthread_key_t g_key;
// False until the key exists; a key that could not be created is never used.
bool g_key_valid = false;

}  // namespace

__attribute__((constructor(QUELB_INIT_PRIORITY_LOCK_TABLE))) void LockTableKeyInit() noexcept {
  QUELB_LOG_NAME("file_lock_table_get.c");
  // LockTableDestroy runs at thread exit for a thread whose table is non-null.
  int rc = pthread_key_create(&g_key, LockTableDestroy);
  if (rc != 0) {
    errno = rc;
    QUELB_LOG(LOG_ERR, "Failed to create key (%m)");
  } else {
    g_key_valid = true;
  }
  // Registered even without a key; the handler then returns at once.
  rc = pthread_atfork(nullptr, nullptr, LockTableAtforkChild);
  if (rc != 0) {
    errno = rc;
    QUELB_LOG(LOG_ERR, "Failed to register fork handler (%m)");
  }
}

LOCK_TABLE_ENTRY *QUELBFileLockTableGet() noexcept {
  QUELB_LOG_NAME("file_lock_table_get.c");
  if (!g_key_valid) return QUELB_FAIL(QUELB_ERR_CHILD, nullptr);
  if (void *table = pthread_getspecific(g_key)) return static_cast<LOCK_TABLE_ENTRY *>(table);

  // One extra zeroed entry past the rows is the end marker: mask 0 stops QUELBFileLockCloseAll's
  // walk, and fp and counters start null and 0.
  auto *table =
      static_cast<LOCK_TABLE_ENTRY *>(calloc(QUELB_LOCK_TABLE_ROWS + 1, sizeof(LOCK_TABLE_ENTRY)));
  if (!table) {
    QUELB_LOG(LOG_ERR, "Failed to create lock table (%m)");
    return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, nullptr);
  }
  for (int i = 0; i < QUELB_LOCK_TABLE_ROWS; ++i) {
    table[i].path = kRows[i].path;
    table[i].mask = kRows[i].mask;
  }
  table[QUELB_LOCK_TABLE_ROWS].path = "";

  int rc = pthread_setspecific(g_key, table);
  if (rc != 0) {
    errno = rc;
    QUELB_LOG(LOG_ERR, "Failed to set thread specific data (%m)");
    // The key does not own a table it failed to store, so it is freed here.
    LockTableDestroy(table);
    return QUELB_FAIL(rc == ENOMEM ? QUELB_ERR_OUT_OF_MEMORY : QUELB_ERR_CHILD, nullptr);
  }
  return table;
}

// Runs in the child of every fork, on the thread that forked.
void LockTableAtforkChild() noexcept {
  if (!g_key_valid) return;
  auto *table = static_cast<LOCK_TABLE_ENTRY *>(pthread_getspecific(g_key));
  if (!table) return;
  // Gives the child a table with no open streams and zero counts; paths and masks are kept.
  for (int i = 0; i < QUELB_LOCK_TABLE_ROWS; ++i) {
    if (table[i].fp) {
      fclose(table[i].fp);
      table[i].fp = nullptr;
    }
    table[i].count1 = 0;
    table[i].count2 = 0;
  }
}

void LockTableDestroy(void *p) noexcept {
  if (!p) return;
  auto *table = static_cast<LOCK_TABLE_ENTRY *>(p);
  for (int i = 0; i < QUELB_LOCK_TABLE_ROWS; ++i) {
    if (table[i].fp) fclose(table[i].fp);
  }
  free(table);
}

int QUELBFileLockCloseAll() noexcept {
  LOCK_TABLE_ENTRY *table = QUELBFileLockTableGet();
  if (!table) return -1;
  int result = 0;
  // Walks up to the end entry; count2 is left as it is, unlike in the fork handler.
  for (LOCK_TABLE_ENTRY *e = table; e->mask != 0; ++e) {
    e->count1 = 0;
    if (e->fp) {
      // Keeps going after a failed close so every stream is released; fp is cleared either way.
      if (fclose(e->fp) != 0) result = -1;
      e->fp = nullptr;
    }
  }
  return result;
}
