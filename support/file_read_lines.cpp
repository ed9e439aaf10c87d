#include <stdio.h>

#include "support/file_enum.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"

namespace {
constexpr int kChunk = 1024;  // a line arrives in pieces of at most 1023 bytes
}  // namespace

// Appends the lines of path, each with its newline; a line longer than 1023
// bytes arrives as several items.
int QUELBFileReadLines(const char *path, QUELB_LIST **ppList) noexcept {
  QUELB_LOG_NAME("file_read_lines.c");
  if (!path || !ppList || !*ppList) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  quelb::UniqueFile f(fopen(path, "re"));
  if (!f) return QUELB_FAIL(QUELB_ERR_OPEN, -1);

  char buf[kChunk];
  while (fgets(buf, sizeof buf, f.get())) {
    if (QUELBListPush(ppList, buf) < 0) return -1;
  }
  return ferror(f.get()) ? -1 : 0;
}
