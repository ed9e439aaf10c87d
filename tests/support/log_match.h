// Matching of syslog texts that carry source line numbers, and counting the
// sandbox's syslog records that match.
#pragma once

#include <syslog.h>

#include <string>

#include "tests/sandbox/pattern.h"
#include "tests/sandbox/sandbox.h"

namespace logmatch {

// True when text equals pattern, where each '#' of the pattern stands for
// one or more decimal digits ("file_touch.c:# Bad parameters"); '*' and '%'
// keep their meaning of tests/sandbox/pattern.h.
inline bool Matches(const std::string &text, std::string pattern) {
  for (char &c : pattern)
    if (c == '#') c = '%';
  return pattern::Like(text, pattern);
}

// Records with this priority (LOG_USER added) whose text matches pattern.
inline int CountLogs(int level, const std::string &pattern) {
  int n = 0;
  for (const auto &r : sandbox::Syslog()) {
    if (r.priority == (LOG_USER | level) && Matches(r.text, pattern)) ++n;
  }
  return n;
}

// Records since mark (sandbox::SyslogMark), of any priority, whose text
// matches pattern.
inline int CountSince(size_t mark, const std::string &pattern) {
  int n = 0;
  for (const auto &r : sandbox::SyslogSince(mark)) n += Matches(r.text, pattern) ? 1 : 0;
  return n;
}

// The texts since mark, one a line, for failure messages.
inline std::string TextsSince(size_t mark) {
  std::string s;
  for (const auto &r : sandbox::SyslogSince(mark)) s += r.text + "\n";
  return s;
}

// Every record as "<priority>text" lines, for failure messages.
inline std::string AllLogs() {
  std::string s;
  for (const auto &r : sandbox::Syslog())
    s += "<" + std::to_string(r.priority) + ">" + r.text + "\n";
  return s;
}

}  // namespace logmatch
