#include "support/file_enum.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string_view>

#include "support/file.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/unicode.h"

namespace {

constexpr size_t kPathMax = 4096;

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

}  // namespace

// Appends the names of dir's subdirectories (0x40) and regular files (0x80),
// symbolic links followed, in the order the directory yields them; with a
// pattern, only names that QUELBFileLineMatch accepts under the same flags.
// Returns the list's item count.
int QUELBFileEnumDir(const char *dir, const char *pattern, QUELB_LIST **ppList,
                     int flags) noexcept {
  QUELB_LOG_NAME("file_enum_dir.c");
  if (!dir || !ppList || !*ppList || flags < 0) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  std::unique_ptr<DIR, DirCloser> d(opendir(dir));
  if (!d) return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  if (!(flags & (QUELB_ENUM_DIRS | QUELB_ENUM_FILES))) flags |= QUELB_ENUM_DIRS | QUELB_ENUM_FILES;

  char path[kPathMax];
  for (;;) {
    errno = 0;
    const dirent *entry = readdir(d.get());
    if (!entry) {
      // An error is not the end of the directory: the list would be short.
      if (errno != 0) return -1;
      break;
    }
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // A path that does not fit would name some other file.
    if (static_cast<size_t>(snprintf(path, sizeof path, "%s/%s", dir, name)) >= sizeof path)
      continue;
    struct stat st;
    if (stat(path, &st) != 0) continue;
    const bool keep = (S_ISDIR(st.st_mode) && (flags & QUELB_ENUM_DIRS)) ||
                      (S_ISREG(st.st_mode) && (flags & QUELB_ENUM_FILES));
    if (!keep) continue;
    if (pattern && QUELBFileLineMatch(name, pattern, flags) != 1) continue;
    if (QUELBListPush(ppList, name) < 0) return -1;
  }
  return (*ppList)->nItem;
}

// A section line begins with '[' and its last byte that is not white space
// is ']'. len is the line's byte count, newline included.
int QUELBFileIsSectionLine(const char *line, int len) noexcept {
  if (!line || len < 1 || line[0] != '[') return 0;
  int last = len - 1;
  while (last > 0) {
    char c = line[last];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') break;
    --last;
  }
  return line[last] == ']' ? 1 : 0;
}

namespace {
constexpr int kMaxSectionLine = 1024;  // bytes, newline included
}  // namespace

// Appends the name of every section line of path ("[name]"), in file order
// and with duplicates, and returns the list's item count.
int QUELBFileEnumSection(const char *path, QUELB_LIST **ppList) noexcept {
  QUELB_LOG_NAME("file_enum_section.c");
  if (!path || !ppList || !*ppList) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  quelb::UniqueFile f(fopen(path, "re"));
  if (!f) return QUELB_FAIL(QUELB_ERR_OPEN, -1);

  quelb::UniqueMalloc<char> line;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(line.addr(), &cap, f.get())) >= 0) {
    const int len = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (!QUELBFileIsSectionLine(line.get(), len)) continue;
    if (n >= kMaxSectionLine) return -1;

    char name[kMaxSectionLine] = {};
    memcpy(name, line.get(), static_cast<size_t>(n));
    QUELBStrTrimSpace(name, nullptr);
    // A NUL inside the line can hide its closing bracket.
    char *close = strrchr(name, ']');
    if (!close) continue;
    *close = '\0';
    if (QUELBListPush(ppList, name + 1) < 0) return -1;
  }
  // A read error is not the end of the file: the list would be short.
  if (ferror(f.get())) return -1;
  return (*ppList)->nItem;
}

namespace {

enum class Upper { kOk, kFailed, kNoMemory };

// Upper-cases src into a buffer of the size the result needs: upper-casing
// can make UTF-8 longer than its source.
Upper UpperCopy(const char *src, quelb::UniqueMalloc<char> *out) {
  int len = QUELBUnicodeUtf8StrUpper(src, nullptr, 0);
  if (len < 0) return Upper::kFailed;
  out->reset(static_cast<char *>(malloc(static_cast<size_t>(len) + 1)));
  if (!out->get()) return Upper::kNoMemory;
  if (QUELBUnicodeUtf8StrUpper(src, out->get(), len + 1) != len) return Upper::kFailed;
  return Upper::kOk;
}

}  // namespace

// 1 when pattern stands at the start (0x02), at the end before the last
// newline (0x04) or anywhere (neither) in text; 0x400 compares the
// upper-cased texts. Comment lines (';' or '#' first) never match.
int QUELBFileLineMatch(const char *text, const char *pattern, int flags) noexcept {
  QUELB_LOG_NAME("file_line_match.c");
  if (!text || !pattern || flags < 0) return QUELB_FAIL(QUELB_ERR_BAD_ARG, 0);
  if (text[0] == ';' || text[0] == '#') return 0;

  std::string_view t = text, p = pattern;
  quelb::UniqueMalloc<char> upperText, upperPattern;
  if (flags & QUELB_MATCH_IGNORE_CASE) {
    Upper r = UpperCopy(text, &upperText);
    if (r == Upper::kOk) r = UpperCopy(pattern, &upperPattern);
    if (r == Upper::kNoMemory) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, 0);
    if (r == Upper::kFailed) return 0;  // the upper-casing recorded why
    t = upperText.get();
    p = upperPattern.get();
  }

  if (flags & QUELB_MATCH_PREFIX) return t.substr(0, p.size()) == p;
  if (flags & QUELB_MATCH_SUFFIX) {
    size_t end = t.rfind('\n');
    if (end == std::string_view::npos) end = t.size();
    return p.size() <= end && t.substr(end - p.size(), p.size()) == p;
  }
  return t.find(p) != std::string_view::npos;
}

namespace {
constexpr int kChunk = 1024;  // a line arrives in pieces of at most 1023 bytes
}  // namespace

// Appends the lines of path, each with its newline; a line longer than 1023
// bytes arrives as several items.
int QUELBFileReadLines(const char *path, QUELB_LIST **ppList) noexcept {
  QUELB_LOG_NAME("file_read_lines.c");
  if (!path || !ppList || !*ppList) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  quelb::UniqueFile f(fopen(path, "re"));
  if (!f) return QUELB_FAIL(QUELB_ERR_OPEN, -1);

  char buf[kChunk];
  while (fgets(buf, sizeof buf, f.get())) {
    if (QUELBListPush(ppList, buf) < 0) return -1;
  }
  return ferror(f.get()) ? -1 : 0;
}

// Appends the non-empty tokens of str between the bytes of delims and returns
// how many were appended. str itself is not changed.
int QUELBStrTok(const char *str, const char *delims, QUELB_LIST **ppList) noexcept {
  QUELB_LOG_NAME("str_tok.c");
  if (!str || !delims || !ppList || !*ppList) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  quelb::UniqueMalloc<char> copy(strdup(str));
  if (!copy.get()) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);

  int count = 0;
  char *cursor = copy.get();
  while (const char *token = QUELBStrSep(&cursor, delims)) {
    if (QUELBListPush(ppList, token) < 0) return -1;
    ++count;
  }
  return count;
}
