#include <strings.h>
#include <syslog.h>

#include "support/file.h"
#include "support/internal/source.h"

// 1 when key's first value equals expected ignoring ASCII case, 0 when it
// differs or cannot be read, missingResult when the key is missing.
int QUELBFileCheckKeyValue(const char *path, const char *key, const char *expected,
                           int missingResult) noexcept {
  QUELB_LOG_NAME("file_check_key_value.c");
  if (!path || !key || !expected) return QUELB_FAIL(QUELB_ERR_BAD_ARG, 0);

  char value[512] = {};
  const int r = QUELBFileGetKeyValue(path, key, value, sizeof value, 0);
  if (r < 0) {
    QUELB_LOG(LOG_DEBUG, "QUELBFileGetKeyValue(%s) failed " QUELB_ERR_FMT, key, QUELB_ERR_ARGS);
    return 0;
  }
  if (r == 0) return missingResult;
  return strcasecmp(value, expected) == 0 ? 1 : 0;
}
