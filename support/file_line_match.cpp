#include <stdlib.h>

#include <string_view>

#include "support/file_enum.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/unicode.h"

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
