#pragma once
// Resident memory and open descriptors of a process, from /proc: Linux only;
// elsewhere both read as 0.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace zorvik::soak {

struct ProcessStats {
  std::size_t rss_kib = 0;
  std::size_t open_fds = 0;
};

inline ProcessStats process_stats(pid_t pid) {
  ProcessStats stats;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) stats.rss_kib = std::stoul(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc / "fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++stats.open_fds;
  }
  return stats;
}

}  // namespace zorvik::soak
