// Timing for the benchmark programs of the sandbox (run on demand by the
// benchmark scripts, never by the tests).
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

namespace bench {

// Seconds on the monotonic clock.
inline double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The middle value of rounds (the upper one of an even count).
inline double Median(std::vector<double> rounds) {
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace bench
