// Log names: every function that logs or records a last error names, once at
// the top of its body, the source-file name its log prefixes and last-error
// records carry. Functions kept in one family file may carry different names.
//
//   int QUELBFileGetKeyValue(...) noexcept {
//     QUELB_LOG_NAME("file_get_key_value.c");
//     ...
//     return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
//     QUELB_LOG(LOG_ERR, "Bad parameters");
//   }
//
// QUELB_LOG_NAME is a statement, so it can only stand inside a function; a
// function that logs without naming itself does not compile.
#pragma once

#include <syslog.h>

#include "support/error.h"

#define QUELB_LOG_NAME(name)                      \
  static constexpr const char kSourceName[] = name; \
  (void)kSourceName

// Records `code` with this file's name and the current line; yields `ret`.
#define QUELB_FAIL(code, ret) (QUELBErrSet((code), kSourceName, __LINE__), (ret))
#define QUELB_RECORD(code) QUELBErrSet((code), kSourceName, __LINE__)

// syslog with the "%s:%d " prefix of this file and line.
#define QUELB_LOG(prio, fmt, ...) \
  syslog((prio), "%s:%d " fmt, kSourceName, __LINE__, ##__VA_ARGS__)
