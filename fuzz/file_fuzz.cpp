// key="value" files (support/file.h): reading a key, the line primitives,
// and the rewrite of a key.
//
// Input: a line with the key, a line with the value, "%%", then the file.
// Besides looking for crashes, the target checks that a rewrite keeps its
// promise: afterwards the key reads back as the value written (for a key and
// a value that the grammar can carry: a plain key, a value without quotes,
// line ends or blanks at its ends).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "support/file.h"

namespace {

constexpr char kPath[] = "/tmp/keys.conf";

bool PlainKey(const std::string &key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool CarriableValue(const std::string &value) {
  if (value.empty() || value.size() > 1024) return false;
  if (value.find_first_of(std::string("\"\n\r\0", 4)) != std::string::npos) return false;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !blank(value.front()) && !blank(value.back());
}

std::string ReadBack(const std::string &key, int flags) {
  std::vector<char> buf(2048, '\0');
  const int n =
      QUELBFileGetKeyValue(kPath, key.c_str(), buf.data(), static_cast<int>(buf.size()), flags);
  if (n <= 0) return "<" + std::to_string(n) + ">";
  return std::string(buf.data());
}

void Check(bool ok, const char *what, const std::string &key, const std::string &value,
           const std::string &got) {
  if (ok) return;
  fprintf(stderr, "%s: key [%s] value [%s] read back [%s]\n", what, key.c_str(), value.c_str(),
          got.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::PrivateMounts();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> parts = fuzz::Split(data, size, 2);
  std::string key = fuzz::FirstLine(&parts[0]);
  std::string value = fuzz::FirstLine(&parts[0]);
  const std::string &content = parts[1];
  // The C interface sees the texts up to their first NUL.
  key = key.c_str();
  value = value.c_str();

  // The line primitives on every line of the file.
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    std::string copy = line;
    QUELBFileLineKeyMatch(copy.data(), key.c_str());
    copy = line;
    std::vector<char> dst(copy.size() + 1);
    QUELBStrTrimSpace(copy.data(), dst.data());
    QUELBStrTrimSpace(copy.data(), nullptr);
    copy = line;
    char *cursor = copy.data();
    while (QUELBStrSep(&cursor, "=")) {
    }
    start = end + 1;
  }

  // Reading.
  fuzz::WriteFile(kPath, content);
  for (int flags : {0, 1}) {
    QUELBFileGetKeyValue(kPath, key.c_str(), nullptr, 0, flags);
    char small[8];
    QUELBFileGetKeyValue(kPath, key.c_str(), small, sizeof small, flags);
    ReadBack(key, flags);
  }
  QUELBFileCheckKeyValue(kPath, key.c_str(), value.c_str(), 7);

  // Rewriting, into the existing file or a new one, with the default line
  // format and with quotes.
  const bool checkable = PlainKey(key) && CarriableValue(value);
  static const char *const kFormats[] = {nullptr, "%s=\"%s\"\n"};
  for (const char *fmt : kFormats) {
    if (content.empty()) {
      unlink(kPath);
    } else {
      fuzz::WriteFile(kPath, content);
    }
    const int r = QUELBFileSetKeyValue(kPath, key.c_str(), value.c_str(), fmt);
    if (!checkable) continue;
    Check(r == 1, "rewrite failed", key, value, std::to_string(r));
    for (int flags : {0, 1}) {
      const std::string got = ReadBack(key, flags);
      Check(got == value, "rewritten key reads back otherwise", key, value, got);
    }
  }
  unlink(kPath);
  return 0;
}
