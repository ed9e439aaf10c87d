// The lock-file table when its thread-specific key could not be created at
// start-up: every thread-specific key is taken before the library's
// initialiser runs and given back right after it.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/error.h"
#include "support/lock.h"
#include "support/proc.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/proc_probe.h"

namespace {

pthread_key_t g_taken[2048];
int g_taken_count;
int g_exhausted_with = 0;
pthread_key_t g_other_key;
bool g_other_key_ok;

__attribute__((constructor(105))) void TakeEveryKey() {
  while (g_taken_count < 2048) {
    int rc = pthread_key_create(&g_taken[g_taken_count], nullptr);
    if (rc != 0) {
      g_exhausted_with = rc;
      break;
    }
    ++g_taken_count;
  }
}

// After the library's initialisers: give the keys back, then take one for
// data of the program's own, which is likely to get the first key number.
__attribute__((constructor(130))) void GiveKeysBack() {
  for (int i = 0; i < g_taken_count; ++i) pthread_key_delete(g_taken[i]);
  g_other_key_ok = pthread_key_create(&g_other_key, nullptr) == 0;
}

LOCK_TABLE_ENTRY g_foreign[QUELB_LOCK_TABLE_ROWS + 1];

TEST(LockTableWithoutKey, TableCannotBeHadAndForkLeavesOtherDataAlone) {
  ASSERT_EQ(g_exhausted_with, EAGAIN);
  ASSERT_TRUE(g_other_key_ok);
  // Another key's data looks like a table; nothing may take it for one.
  for (auto &e : g_foreign) e = LOCK_TABLE_ENTRY{nullptr, "x", 0x10, 7, 7};
  ASSERT_EQ(pthread_setspecific(g_other_key, g_foreign), 0);

  QUELBErrSet(0, nullptr, 0);
  EXPECT_EQ(QUELBFileLockTableGet(), nullptr);
  EXPECT_EQ(QUELBErrGet(), 0x2A00);
  EXPECT_STREQ(QUELBErrFileText(), "file_lock_table_get.c");
  EXPECT_EQ(QUELBFileLockCloseAll(), -1);
  EXPECT_EQ(g_foreign[0].count1, 7);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(g_foreign[0].count1 == 7 && g_foreign[0].count2 == 7 ? 0 : 1);
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);

  // Programs still start; closing the lock files before them is skipped.
  EXPECT_EQ(QUELBProcExec("/bin/sh", "-c", "exit 4", nullptr, nullptr), 4);
  pthread_setspecific(g_other_key, nullptr);
}

// The start-up failure is logged: this program, started again inside the
// sandbox appliance, reports it on "/dev/log".
TEST(LockTableWithoutKey, StartUpLogsTheFailure) {
  sandbox::Run(sandbox::Appliance(), [] {
    sandbox::RunOptions options;
    options.trace = false;
    sandbox::RunResult r = sandbox::Execute({TEST_PROGRAM, "--gtest_list_tests"}, options);
    EXPECT_EQ(r.exit_status, 0) << r;
    int found = 0;
    for (const auto &record : r.syslog) {
      found += record.priority == (LOG_USER | LOG_ERR) &&
               probe::IsLogLine(record.text, "file_lock_table_get.c",
                                "Failed to create key (Resource temporarily unavailable)");
    }
    EXPECT_EQ(found, 1) << r;
  });
}

}  // namespace
