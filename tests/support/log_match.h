// Matching of syslog texts that carry source line numbers, and counting the
// sandbox's syslog records that match.
#pragma once

#include <ctype.h>
#include <syslog.h>

#include <string>

#include "tests/sandbox/sandbox.h"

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

// Records with this priority (LOG_USER added) whose text matches pattern.
inline int CountLogs(int level, const std::string &pattern) {
  int n = 0;
  for (const auto &r : sandbox::Syslog()) {
    if (r.priority == (LOG_USER | level) && Matches(r.text, pattern)) ++n;
  }
  return n;
}

// Every record as "<priority>text" lines, for failure messages.
inline std::string AllLogs() {
  std::string s;
  for (const auto &r : sandbox::Syslog())
    s += "<" + std::to_string(r.priority) + ">" + r.text + "\n";
  return s;
}

}  // namespace logmatch
