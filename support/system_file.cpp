#include "support/system_file.h"

#include <stdio.h>
#include <string.h>

#include "support/internal/unique.h"
#include "support/proc.h"

// The hardware model string: the first line of the kernel's file, cut at
// the first "-j".
int VARKHwVersionGet(char *buf, int cbBuf) noexcept {
  if (!buf || cbBuf <= 0) return -1;
  quelb::UniqueFile f(fopen("/proc/sys/kernel/vark_hw_version", "re"));
  if (!f) return -1;
  memset(buf, 0, static_cast<size_t>(cbBuf));
  if (!QUELBProcFgets(buf, cbBuf, f.get())) return -1;
  if (char *cut = strstr(buf, "-j")) *cut = '\0';
  return 0;
}
