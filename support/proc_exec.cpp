/*
 * Runs path with up to four arguments through QUELBProcExecl, passing flags 0xBB.
 */
#include "support/proc.h"

int QUELBProcExec(const char *path, const char *arg1, const char *arg2, const char *arg3,
                  const char *arg4) noexcept {
  return QUELBProcExecl(path, 0xBB, arg1, arg2, arg3, arg4, nullptr);
}
