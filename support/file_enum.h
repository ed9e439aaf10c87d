// Functions that fill a caller's string list: directory entries, the section
// names of a key="value" file, the lines of a file and the tokens of a
// string; and the name and line pattern test they use.
//
// None of them allocates the list: they append to *ppList, which is replaced
// when the list grows.
#pragma once

#include "support/list.h"

// Flags of QUELBFileEnumDir and QUELBFileLineMatch.
enum : int {
  QUELB_MATCH_PREFIX = 0x02,        // the pattern stands at the start of the text
  QUELB_MATCH_SUFFIX = 0x04,        // ... at its end, before its last newline
  QUELB_ENUM_DIRS = 0x40,           // list directories
  QUELB_ENUM_FILES = 0x80,          // list regular files
  QUELB_MATCH_IGNORE_CASE = 0x400,  // compare the upper-cased texts
};

int QUELBFileEnumDir(const char *dir, const char *pattern, QUELB_LIST **ppList, int flags) noexcept;
int QUELBFileIsSectionLine(const char *line, int len) noexcept;
int QUELBFileEnumSection(const char *path, QUELB_LIST **ppList) noexcept;
int QUELBFileLineMatch(const char *text, const char *pattern, int flags) noexcept;
int QUELBFileReadLines(const char *path, QUELB_LIST **ppList) noexcept;
int QUELBStrTok(const char *str, const char *delims, QUELB_LIST **ppList) noexcept;
