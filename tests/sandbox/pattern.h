// A small text pattern for log lines and file contents: '*' matches any run
// of characters, '#' one digit, '%' one or more digits; every other
// character matches itself.
#pragma once

#include <string>

namespace pattern {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool MatchAt(const std::string &t, size_t i, const std::string &p, size_t j) {
  while (j < p.size()) {
    const char c = p[j];
    if (c == '*') {
      for (size_t k = i; k <= t.size(); ++k)
        if (MatchAt(t, k, p, j + 1)) return true;
      return false;
    }
    if (c == '%') {
      if (i >= t.size() || !IsDigit(t[i])) return false;
      size_t end = i;
      while (end < t.size() && IsDigit(t[end])) ++end;
      for (size_t k = end; k > i; --k)
        if (MatchAt(t, k, p, j + 1)) return true;
      return false;
    }
    if (i >= t.size()) return false;
    if (c == '#' ? !IsDigit(t[i]) : t[i] != c) return false;
    ++i;
    ++j;
  }
  return i == t.size();
}

// True when the whole of text matches pat.
inline bool Like(const std::string &text, const std::string &pat) {
  return MatchAt(text, 0, pat, 0);
}

}  // namespace pattern
