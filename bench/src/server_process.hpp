#pragma once
// The zorvik server under measurement: started as a child process on a free
// port (or an instance already running), and its CPU time and resident size
// read from /proc.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::bench {

// User plus system CPU time of all the process's threads, in seconds.
std::optional<double> process_cpu_seconds(pid_t pid);
// Resident set size in KiB.
std::optional<double> process_rss_kib(pid_t pid);

class ServerProcess {
 public:
  // Starts `binary --headless --mock -p <port>` with its HOME (and so its
  // log folder) in `home`, DNS-SD off, and its output in `home`/server.log.
  ServerProcess(const std::filesystem::path& binary, std::uint16_t port, const std::filesystem::path& home);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Milliseconds from the start to the first answered GET /api/discovery;
  // nothing when it does not answer within `limit` or exits.
  std::optional<double> wait_until_answering(std::chrono::milliseconds limit);
  // Ctrl+C, then a kill when it has not ended within a few seconds.
  void stop();
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_;
  std::filesystem::path log_path_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace zorvik::bench
