#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include "support/file.h"
#include "support/internal/key_value_line.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"

// Reads the value of key. Returns the value's size with its NUL, 0 when the
// key is missing or has no value, -1 on failure. flags bit 0: the last
// occurrence decides instead of the first. buf null with cbBuf 0 asks for the
// size only.
int QUELBFileGetKeyValue(const char *path, const char *key, char *buf, int cbBuf,
                         int flags) noexcept {
  QUELB_LOG_NAME("file_get_key_value.c");
  if (flags < 0 || !path || !key || (!buf && cbBuf != 0)) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  const bool last_wins = (flags & 1) != 0;

  quelb::UniqueFile in(fopen(path, "re"));
  if (!in) return QUELB_FAIL(QUELB_ERR_OPEN, -1);

  quelb::UniqueMalloc<char> line;
  size_t line_cap = 0;
  quelb::LineCopy copy;
  int result = 0;

  ssize_t n;
  while ((n = getline(line.addr(), &line_cap, in.get())) >= 0) {
    // Passing the line over could report another occurrence, or none.
    if (!copy.Assign(line.get(), static_cast<size_t>(n) + 1))
      return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
    if (!quelb::LineCarriesKey(copy.get(), key, nullptr)) continue;

    char *cursor = line.get();
    QUELBStrSep(&cursor, "=");
    char *value = QUELBStrSep(&cursor, "\n");
    if (!value) {
      if (last_wins) continue;
      break;
    }
    result = QUELBStrTrimSpace(value, nullptr) + 1;
    if (buf && result <= cbBuf) memcpy(buf, value, static_cast<size_t>(result));
    if (!last_wins) break;
  }
  in.reset();

  if (buf && result > cbBuf) return QUELB_FAIL(QUELB_ERR_BUFFER_SMALL, -1);
  if (result > 0) return result;
  return QUELB_FAIL(QUELB_ERR_KEY_NOT_FOUND, 0);
}
