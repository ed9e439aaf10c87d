// Matching of syslog texts that carry source line numbers.
#pragma once

#include <ctype.h>

#include <string>

namespace logmatch {

// True when text equals pattern, where each '#' of the pattern stands for
// one or more decimal digits ("file_touch.c:# Bad parameters").
inline bool Matches(const std::string &text, const std::string &pattern) {
  size_t t = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == '#') {
      const size_t start = t;
      while (t < text.size() && isdigit(static_cast<unsigned char>(text[t]))) ++t;
      if (t == start) return false;
    } else if (t >= text.size() || text[t++] != pattern[p]) {
      return false;
    }
  }
  return t == text.size();
}

}  // namespace logmatch
