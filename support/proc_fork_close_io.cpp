#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "support/internal/child.h"
#include "support/internal/source.h"
#include "support/proc.h"

pid_t QUELBProcForkCloseIO() noexcept {
  QUELB_LOG_NAME("proc_fork_close_io.c");
  // Whatever the caller has buffered is written once, by the caller, and not
  // a second time by a child that ends through exit().
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    QUELB_LOG(LOG_ERR, "fork error, errno=%m");
    return -1;
  }
  if (pid == 0) quelb::ChildNullStdio(0x7);
  return pid;
}
