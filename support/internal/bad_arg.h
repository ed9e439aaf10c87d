// The support library's message for a failed argument check: the text of the
// condition that failed and 0, behind the "%s:%d " prefix of the function's
// log name. Used inside a function that declared QUELB_LOG_NAME.
//
//   if (!szPath) return QUELB_BAD_ARG("((void *)0) != szPath", -1);
#pragma once

#include "support/internal/source.h"

#define QUELB_LOG_BAD_ARG(condition) \
  QUELB_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", condition, 0)

// Logs the message, records 0x0D00 and yields ret.
#define QUELB_BAD_ARG(condition, ret) \
  (QUELB_LOG_BAD_ARG(condition), QUELB_FAIL(QUELB_ERR_BAD_ARG, (ret)))
