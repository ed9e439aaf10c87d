// Deterministic content for the sandbox's sample package and benchmarks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace filler {

// n bytes that depend only on n and seed, and that xz compresses a little.
inline std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((i % 7 == 0) ? 'a' + (x >> 24) % 26 : (x >> 16) & 0xFF);
  }
  return s;
}

}  // namespace filler
