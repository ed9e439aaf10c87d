#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "support/file.h"
#include "support/internal/key_value_line.h"
#include "support/internal/source.h"
#include "support/internal/temp_file.h"
#include "support/internal/unique.h"

QUELB_SOURCE_NAME("file_set_key_value.c");

namespace {

constexpr const char kDefaultFormat[] = "%s=%s\n";

// The target does not exist: its single line is written to a new file, which
// appears under path complete or not at all.
int CreateWithLine(const char *path, const char *key, const char *value, const char *fmt) {
  quelb::TempFile temp;
  if (const int code = temp.Create(path, 0666)) return QUELB_FAIL(code, -1);
  if (fprintf(temp.out(), fmt, key, value) < 0) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
  if (const int code = temp.Commit(path)) return QUELB_FAIL(code, -1);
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
  quelb::LineCopy copy;
  bool replaced = false;
  bool empty = true;
  bool ends_in_newline = true;
  ssize_t n;
  while ((n = getline(line.addr(), &line_cap, in.get())) >= 0) {
    empty = false;
    ends_in_newline = n > 0 && line.get()[n - 1] == '\n';
    if (!copy.Assign(line.get(), static_cast<size_t>(n) + 1))
      return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
    if (!quelb::LineCarriesKey(copy.get(), key, nullptr)) {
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
  if (const int code = temp.Commit(path)) return QUELB_FAIL(code, -1);
  return 1;
}
