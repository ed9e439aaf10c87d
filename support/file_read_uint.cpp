/*
 * Reads one unsigned decimal from path: -1 when it cannot be opened, 0 when it does not parse,
 * otherwise the value cast to int.
 */
#include <stdio.h>

#include "support/internal/unique.h"
#include "support/proc.h"

int QUELBFileReadUInt(const char *path) noexcept {
  if (!path) return -1;
  quelb::UniqueFile f(fopen(path, "re"));
  if (!f) return -1;
  unsigned value = 0;
  if (fscanf(f.get(), "%u\n", &value) != 1) return 0;
  return static_cast<int>(value);
}
