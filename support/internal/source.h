// Per-source-file helpers: every source file names itself once, and its log
// prefixes and last-error records carry that name.
//
//   QUELB_SOURCE_NAME("file_get_key_value.c");
//   ...
//   return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
//   QUELB_LOG(LOG_ERR, "Bad parameters");
#pragma once

#include <syslog.h>

#include "support/error.h"

#define QUELB_SOURCE_NAME(name) \
  namespace {                   \
  constexpr const char kSourceName[] = name; \
  }

// Records `code` with this file's name and the current line; yields `ret`.
#define QUELB_FAIL(code, ret) (QUELBErrSet((code), kSourceName, __LINE__), (ret))
#define QUELB_RECORD(code) QUELBErrSet((code), kSourceName, __LINE__)

// syslog with the "%s:%d " prefix of this file and line.
#define QUELB_LOG(prio, fmt, ...) \
  syslog((prio), "%s:%d " fmt, kSourceName, __LINE__, ##__VA_ARGS__)
