// Per-thread last-error record and the support library's error codes.
#pragma once

// Error codes: low byte 0, printed with "0x%04X".
enum : int {
  QUELB_ERR_NONE = 0x0000,
  QUELB_ERR_BUFFER_SMALL = 0x0100,
  QUELB_ERR_OUT_OF_MEMORY = 0x0200,
  QUELB_ERR_FILE_MISSING = 0x0700,
  QUELB_ERR_NOT_DIR_PATH = 0x0800,
  QUELB_ERR_OPEN = 0x0900,
  QUELB_ERR_SHORT_READ = 0x0A00,
  QUELB_ERR_WRITE = 0x0B00,
  QUELB_ERR_BAD_ARG = 0x0D00,
  QUELB_ERR_KEY_NOT_FOUND = 0x2000,
  QUELB_ERR_SEEK = 0x2600,
  QUELB_ERR_STAT = 0x2700,
  QUELB_ERR_RENAME = 0x2800,
  QUELB_ERR_CHILD = 0x2A00,
  QUELB_ERR_NO_DIR = 0x3100,
  QUELB_ERR_BEFORE_START = 0x3200,
  QUELB_ERR_CHECKSUM = 0x3800,
  QUELB_ERR_MKDIR = 0x3C00,
  QUELB_ERR_JSON = 0x4000,
  QUELB_ERR_UNICODE = 0x8000,
  QUELB_ERR_SYSTEM = 0x8100,
  QUELB_ERR_VOLINFO = 0x8300,
  QUELB_ERR_FORK = 0x9700,
  QUELB_ERR_PATH_COMPONENT = 0xA100,
  QUELB_ERR_JOIN_SMALL = 0xBF00,
  QUELB_ERR_NOT_PIPE = 0xE300,
  QUELB_ERR_VOLTAB = 0xF100,
};

int QUELBErrGet() noexcept;
const char *QUELBErrGetFile() noexcept;
int QUELBErrGetLine() noexcept;
void QUELBErrSet(int code, const char *file, int line) noexcept;

int QUELBErrorLogSet(const char *path, const char *msg) noexcept;

// The file name of the last error for printing: "(null)" before the first
// failure, so it can always be passed to "%s".
const char *QUELBErrFileText() noexcept;

// "[0x%04X %s:%d]" behind a message, with its three arguments:
//   syslog(LOG_ERR, "%s:%d failed " QUELB_ERR_FMT, ..., QUELB_ERR_ARGS);
#define QUELB_ERR_FMT "[0x%04X %s:%d]"
#define QUELB_ERR_ARGS QUELBErrGet(), QUELBErrFileText(), QUELBErrGetLine()
