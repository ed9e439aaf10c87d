// Timing for the benchmark programs of the sandbox (run on demand by the
// benchmark scripts, never by the tests).
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace bench {

// A program's argument as a whole number from 1 to max, written in decimal
// digits alone; 0 for anything else (empty, a sign, another character, 0,
// above max), which the program refuses.
inline long Positive(const char *text, long max) {
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  errno = 0;
  char *end = nullptr;
  const long n = strtol(text, &end, 10);
  return errno == 0 && *end == '\0' && n >= 1 && n <= max ? n : 0;
}

// Seconds on the monotonic clock.
inline double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The middle value of rounds (the upper one of an even count); rounds holds
// one value at least (the programs refuse a count of 0 rounds).
inline double Median(std::vector<double> rounds) {
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace bench
