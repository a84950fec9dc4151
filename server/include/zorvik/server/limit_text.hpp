#pragma once
// A time limit as the log lines state it: "5s", "60s"; a limit that is not
// a whole number of seconds (a test's shortened one) as "250ms".
#include <chrono>
#include <string>

namespace zorvik {

inline std::string limit_text(std::chrono::steady_clock::duration limit) {
  using std::chrono::duration_cast;
  const auto ms = duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace zorvik
