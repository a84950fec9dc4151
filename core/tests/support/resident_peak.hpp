#pragma once
// The process's resident size and its peak, for tests and benchmarks that
// measure what one step costs in memory (Linux's /proc; elsewhere nothing).
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::test {

// A size in KiB that /proc/self/status gives for `field` ("VmRSS", or
// "VmHWM" for the peak); nothing where there is none.
inline std::optional<std::size_t> status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::stoul(line.substr(prefix.size()));
  }
  return std::nullopt;
}

// Sets the peak (VmHWM) back to the present resident size by writing "5" to
// /proc/self/clear_refs; false where that cannot be done.
inline bool reset_resident_peak() {
  std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
  if (!clear) return false;
  const bool written = std::fputs("5", clear) >= 0;
  return std::fclose(clear) == 0 && written;
}

}  // namespace zorvik::test
