#include "support/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include "support/internal/source.h"
#include "support/internal/temp_file.h"
#include "support/internal/unique.h"

// strsep() that passes over empty tokens. Records nothing.
char *QUELBStrSep(char **cursor, const char *delims) noexcept {
  if (!cursor || !*cursor || !delims) return nullptr;
  char *token;
  do {
    token = strsep(cursor, delims);
  } while (token && *token == '\0');
  return token;
}

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

// Removes leading and trailing blanks, then one pair of enclosing double
// quotes. dst null or equal to src works in place; dst may not start inside
// src after its first byte.
int QUELBStrTrimSpace(char *src, char *dst) noexcept {
  QUELB_LOG_NAME("str_trim_space.c");
  if (!src) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  const size_t len = strlen(src);
  if (dst && dst > src && dst <= src + len) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  if (!dst) dst = src;

  char *begin = src;
  char *const end_of_text = src + len;
  while (begin < end_of_text && IsBlank(*begin)) ++begin;
  if (begin == end_of_text) {
    dst[0] = '\0';
    return 0;
  }
  char *last = end_of_text - 1;
  while (last > begin && IsBlank(*last)) --last;
  if (last > begin && *begin == '"' && *last == '"') {
    ++begin;
    --last;
  }
  const size_t n = static_cast<size_t>(last + 1 - begin);
  memmove(dst, begin, n);
  dst[n] = '\0';
  return static_cast<int>(n);
}

namespace {

// The key test of one key="value" line, shared by the reader, the rewrite and
// QUELBFileLineKeyMatch: true when line is no comment and its first
// '='-separated piece, trimmed of blanks and one pair of double quotes,
// equals key. Writes NULs into line; the trimmed key goes to work (at least
// strlen(line) + 1 bytes), or is trimmed in place within line when work is
// null.
bool LineCarriesKey(char *line, const char *key, char *work) noexcept {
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
  quelb::UniqueMalloc<char> buf_;
  size_t cap_ = 0;
};

}  // namespace

// 1 when path (symbolic links followed) is a regular file. Records nothing.
int QUELBFileIsRegular(const char *path) noexcept {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : 0;
}

// 1 when line is no comment and its trimmed key text equals key. Cuts line
// at the '=' that ends the key text.
int QUELBFileLineKeyMatch(char *line, const char *key) noexcept {
  QUELB_LOG_NAME("file_line_key_match.c");
  if (!line || !key) return QUELB_FAIL(QUELB_ERR_BAD_ARG, 0);

  quelb::UniqueMalloc<char> work(static_cast<char *>(malloc(strlen(line) + 1)));
  if (!work.get()) return 0;
  return LineCarriesKey(line, key, work.get()) ? 1 : 0;
}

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
  LineCopy copy;
  int result = 0;

  ssize_t n;
  while ((errno = 0, n = getline(line.addr(), &line_cap, in.get())) >= 0) {
    // Passing the line over could report another occurrence, or none.
    if (!copy.Assign(line.get(), static_cast<size_t>(n) + 1))
      return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
    if (!LineCarriesKey(copy.get(), key, nullptr)) continue;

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
  // A line that could not be read for lack of memory is no end of the file:
  // the key may stand on it or after it.
  if (n < 0 && errno == ENOMEM) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
  in.reset();

  if (buf && result > cbBuf) return QUELB_FAIL(QUELB_ERR_BUFFER_SMALL, -1);
  if (result > 0) return result;
  return QUELB_FAIL(QUELB_ERR_KEY_NOT_FOUND, 0);
}

namespace {

constexpr const char kDefaultFormat[] = "%s=%s\n";

// The target does not exist: its single line is written to a new file, which
// appears under path complete or not at all.
int CreateWithLine(const char *path, const char *key, const char *value, const char *fmt) {
  QUELB_LOG_NAME("file_set_key_value.c");
  quelb::TempFile temp;
  if (const int code = temp.Create(path, 0666)) return QUELB_FAIL(code, -1);
  if (fprintf(temp.out(), fmt, key, value) < 0) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
  if (const int code = temp.Commit(path, kSourceName)) return QUELB_FAIL(code, -1);
  return 1;
}

}  // namespace

// Sets key to value in the key="value" file at path, writing the line with
// fmt (key and value as its two string arguments; null: "%s=%s\n"). The
// first line carrying the key is replaced in place, later ones are dropped,
// and a missing key is appended. The file is replaced by a rename, so it is
// either the old or the new file; a missing file is created.
int QUELBFileSetKeyValue(const char *path, const char *key, const char *value,
                         const char *fmt) noexcept {
  QUELB_LOG_NAME("file_set_key_value.c");
  if (!path || !key || !value) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  if (!fmt) fmt = kDefaultFormat;

  // Only a regular file is rewritten; anything else is never opened when it
  // can be seen beforehand, and never waited on when it appears meanwhile.
  struct stat st;
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  quelb::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return CreateWithLine(path, key, value, fmt);
    return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  }
  if (fstat(fd.get(), &st) != 0) return QUELB_FAIL(QUELB_ERR_STAT, -1);
  if (!S_ISREG(st.st_mode)) return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  const int fl = fcntl(fd.get(), F_GETFL);
  if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  quelb::UniqueFile in(fdopen(fd.get(), "r"));
  if (!in) return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  fd.release();

  quelb::TempFile temp;
  if (const int code = temp.Create(path, 0600)) return QUELB_FAIL(code, -1);
  FILE *const out = temp.out();

  quelb::UniqueMalloc<char> line;
  size_t line_cap = 0;
  LineCopy copy;
  bool replaced = false;
  bool empty = true;
  bool ends_in_newline = true;
  ssize_t n;
  while ((n = getline(line.addr(), &line_cap, in.get())) >= 0) {
    empty = false;
    ends_in_newline = n > 0 && line.get()[n - 1] == '\n';
    if (!copy.Assign(line.get(), static_cast<size_t>(n) + 1))
      return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
    if (!LineCarriesKey(copy.get(), key, nullptr)) {
      if (fwrite(line.get(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n))
        return QUELB_FAIL(QUELB_ERR_WRITE, -1);
      continue;
    }
    if (replaced) continue;  // later occurrences are dropped
    replaced = true;
    // The key as the file writes it, up to the '=' that ends it. A line
    // without that '=' (a bare key, or one behind a leading '=') has no key
    // text of its own to keep.
    const char *key_text = key;
    char *eq = strchr(line.get(), '=');
    if (line.get()[0] != '=' && eq) {
      *eq = '\0';
      key_text = line.get();
    }
    if (fprintf(out, fmt, key_text, value) < 0) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
  }
  if (ferror(in.get()) || !feof(in.get())) return QUELB_FAIL(QUELB_ERR_WRITE, -1);

  if (!replaced) {
    if (!empty && !ends_in_newline && fputc('\n', out) == EOF)
      return QUELB_FAIL(QUELB_ERR_WRITE, -1);
    if (fprintf(out, fmt, key, value) < 0) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
  }
  if (const int code = temp.CopyOwnerAndMode(st)) return QUELB_FAIL(code, -1);
  if (const int code = temp.Commit(path, kSourceName)) return QUELB_FAIL(code, -1);
  return 1;
}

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

// Makes sure an empty file exists at path unless a regular file is there.
// Never truncates, never waits on a FIFO or device, and never creates the
// target of a symbolic link.
int QUELBFileTouch(const char *path) noexcept {
  QUELB_LOG_NAME("file_touch.c");
  if (!path) {
    QUELB_LOG(LOG_ERR, "Bad parameters");
    return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  }
  if (QUELBFileIsRegular(path)) return 0;

  quelb::UniqueFd fd(
      open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    QUELB_LOG(LOG_ERR, "file exist: %s, errno=%m", path);
    return -1;
  }
  return 0;
}
