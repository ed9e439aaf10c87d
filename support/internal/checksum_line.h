// Line and field reading shared by the checksum-file functions.
//
// A line holds at most 511 bytes including its newline; a field is a run of
// characters other than blank, tab, newline and NUL; a NUL ends the line.
#pragma once

#include <stdio.h>

#include <string_view>

namespace quelb::checksum {

constexpr size_t kLineMax = 511;  // bytes of a line, newline included
constexpr size_t kFieldMax = 15;  // checksum, size, sample and totals fields
constexpr size_t kNameMax = 255;  // a listed name, and any formed path
constexpr char kWorkFile[] = "/tmp/cksum.tmp";

enum class ReadResult { kLine, kEnd, kError, kTooLong };

// Reads one line into buf (NUL-terminated, newline kept). A line longer than
// kLineMax is reported, never split.
inline ReadResult ReadLine(FILE *fp, char (&buf)[kLineMax + 1]) {
  size_t len = 0;
  for (;;) {
    int c = getc(fp);
    if (c == EOF) {
      buf[len] = '\0';
      if (ferror(fp)) return ReadResult::kError;
      return len ? ReadResult::kLine : ReadResult::kEnd;
    }
    if (len == kLineMax) return ReadResult::kTooLong;
    buf[len++] = static_cast<char>(c);
    if (c == '\n') {
      buf[len] = '\0';
      return ReadResult::kLine;
    }
  }
}

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
inline bool IsFieldChar(char c) { return c != '\0' && c != ' ' && c != '\t' && c != '\n'; }

// Skips blanks, then takes the next field (empty when the line ends first).
inline std::string_view NextField(const char *&p) {
  while (IsBlank(*p)) ++p;
  const char *start = p;
  while (IsFieldChar(*p)) ++p;
  return std::string_view(start, static_cast<size_t>(p - start));
}

// A signed decimal number: optional sign, digits up to the first other
// character; no leading digits read as 0. Fields are at most kFieldMax
// characters, so the value cannot overflow.
inline long FieldNumber(std::string_view f) {
  size_t i = 0;
  bool negative = false;
  if (i < f.size() && (f[i] == '+' || f[i] == '-')) negative = f[i++] == '-';
  long v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) v = v * 10 + (f[i] - '0');
  return negative ? -v : v;
}

}  // namespace quelb::checksum
