// Small helpers shared by the benchmark programs.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qv::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A benchmark whose set-up fails has nothing to measure: it says what failed and ends.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::exit(1);
  }
}

}  // namespace qv::bench
