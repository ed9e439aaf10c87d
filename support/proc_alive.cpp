/*
 * 1 when signal 0 reaches pid or is refused with EPERM, else 0.
 */
#include <errno.h>
#include <signal.h>

#include "support/proc.h"

int QUELBProcAlive(pid_t pid) noexcept { return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0; }
