#include "support/file_enum.h"
#include "support/internal/source.h"

// A section line begins with '[' and its last byte that is not white space
// is ']'. len is the line's byte count, newline included.
int QUELBFileIsSectionLine(const char *line, int len) noexcept {
  if (!line || len < 1 || line[0] != '[') return 0;
  int last = len - 1;
  while (last > 0) {
    char c = line[last];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') break;
    --last;
  }
  return line[last] == ']' ? 1 : 0;
}
