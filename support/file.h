// key="value" files and the string primitives of their line grammar.
#pragma once

// Splits off the text before the next byte of delims and advances *cursor past it; QUELBStrTok
// keeps calling it until it returns null.
char *QUELBStrSep(char **cursor, const char *delims) noexcept;
// With a null dst it trims src in place; the length it returns leaves out the NUL, which
// QUELBFileGetKeyValue adds back.
int QUELBStrTrimSpace(char *src, char *dst) noexcept;
int QUELBFileIsRegular(const char *path) noexcept;
int QUELBFileLineKeyMatch(char *line, const char *key) noexcept;
// Returns the value's size including its NUL, 0 for a missing key, -1 on failure.
int QUELBFileGetKeyValue(const char *path, const char *key, char *buf, int cbBuf,
                         int flags) noexcept;
int QUELBFileSetKeyValue(const char *path, const char *key, const char *value,
                         const char *fmt) noexcept;
int QUELBFileCheckKeyValue(const char *path, const char *key, const char *expected,
                           int missingResult) noexcept;
int QUELBFileTouch(const char *path) noexcept;
