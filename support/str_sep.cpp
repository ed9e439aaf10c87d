#include <string.h>

#include "support/file.h"
#include "support/internal/source.h"

// strsep() that passes over empty tokens. Records nothing.
char *QUELBStrSep(char **cursor, const char *delims) noexcept {
  if (!cursor || !*cursor || !delims) return nullptr;
  char *token;
  do {
    token = strsep(cursor, delims);
  } while (token && *token == '\0');
  return token;
}
