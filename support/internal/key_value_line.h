// The key test of one key="value" line, shared by the reader, the rewrite and
// QUELBFileLineKeyMatch, and the line copy the reader and the rewrite test.
#pragma once

#include <stdlib.h>
#include <string.h>

#include "support/file.h"
#include "support/internal/unique.h"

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

// A copy of the line just read, for LineCarriesKey to cut up while the line
// itself stays whole. The buffer grows as longer lines come and is reused.
class LineCopy {
 public:
  // Copies size bytes of line (the line with its NUL); false when memory
  // runs out.
  bool Assign(const char *line, size_t size) noexcept {
    if (size > cap_) {
      char *grown = static_cast<char *>(realloc(buf_.get(), size));
      if (!grown) return false;
      buf_.release();
      buf_.reset(grown);
      cap_ = size;
    }
    memcpy(buf_.get(), line, size);
    return true;
  }
  char *get() const noexcept { return buf_.get(); }

 private:
  UniqueMalloc<char> buf_;
  size_t cap_ = 0;
};

}  // namespace quelb
