// The key test of one key="value" line, shared by the reader, the rewrite and
// QUELBFileLineKeyMatch.
#pragma once

#include <string.h>

#include "support/file.h"

namespace quelb {

// True when line is no comment and its first '='-separated piece, trimmed of
// blanks and one pair of double quotes, equals key. Writes NULs into line;
// the trimmed key goes to work (at least strlen(line) + 1 bytes), or is
// trimmed in place within line when work is null.
inline bool LineCarriesKey(char *line, const char *key, char *work) noexcept {
  if (line[0] == '#' || line[0] == ';') return false;
  char *cursor = line;
  char *token = QUELBStrSep(&cursor, "=");
  if (!token) return false;
  if (!work) work = token;
  if (QUELBStrTrimSpace(token, work) < 0) return false;
  return strcmp(work, key) == 0;
}

}  // namespace quelb
