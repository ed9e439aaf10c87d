#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include "support/file.h"
#include "support/file_enum.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"

namespace {
constexpr int kMaxSectionLine = 1024;  // bytes, newline included
}  // namespace

// Appends the name of every section line of path ("[name]"), in file order
// and with duplicates, and returns the list's item count.
int QUELBFileEnumSection(const char *path, QUELB_LIST **ppList) noexcept {
  QUELB_LOG_NAME("file_enum_section.c");
  if (!path || !ppList || !*ppList) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  quelb::UniqueFile f(fopen(path, "re"));
  if (!f) return QUELB_FAIL(QUELB_ERR_OPEN, -1);

  quelb::UniqueMalloc<char> line;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(line.addr(), &cap, f.get())) >= 0) {
    const int len = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (!QUELBFileIsSectionLine(line.get(), len)) continue;
    if (n >= kMaxSectionLine) return -1;

    char name[kMaxSectionLine] = {};
    memcpy(name, line.get(), static_cast<size_t>(n));
    QUELBStrTrimSpace(name, nullptr);
    // A NUL inside the line can hide its closing bracket.
    char *close = strrchr(name, ']');
    if (!close) continue;
    *close = '\0';
    if (QUELBListPush(ppList, name + 1) < 0) return -1;
  }
  // A read error is not the end of the file: the list would be short.
  if (ferror(f.get())) return -1;
  return (*ppList)->nItem;
}
