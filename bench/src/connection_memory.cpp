/*
 * Measures how much resident memory the server process gains for each open WebSocket connection.
 * It reads the server's RSS, opens up to `connections` clients, waits `settle` and reads again,
 * then closes them all by leaving the inner scope, waits once more and reads a third time. A
 * failed RSS read, or not one connection accepted, yields nothing at all.
 */
#include <thread>

#include "scenarios.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

namespace zorvik::bench {

std::optional<MemoryFigures> measure_connection_memory(std::uint16_t port, pid_t pid, int connections,
                                                       std::chrono::milliseconds settle) {
  MemoryFigures figures;
  figures.connections = connections;
  const auto before = process_rss_kib(pid);
  if (!before) return std::nullopt;
  figures.rss_before_kib = *before;
  {
    std::vector<std::unique_ptr<WsClient>> clients;
    clients.reserve(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i) {
      // The server caps its WebSocket connections (a quarter of its open-file
      // limit): the figure is taken over as many as it accepts.
      auto ws = WsClient::open(port, std::chrono::milliseconds(5000));
      // Opening stops at the first refusal, and the figures use the number of connections actually
      // held.
      if (!ws) break;
      clients.push_back(std::move(ws));
    }
    if (clients.empty()) return std::nullopt;
    figures.connections = static_cast<int>(clients.size());
    std::this_thread::sleep_for(settle);
    const auto open = process_rss_kib(pid);
    if (!open) return std::nullopt;
    figures.rss_open_kib = *open;
  }
  // The clients vector was destroyed at the end of the block above, so every connection is closed
  // before this wait.
  std::this_thread::sleep_for(settle);
  const auto after = process_rss_kib(pid);
  if (!after) return std::nullopt;
  figures.rss_after_close_kib = *after;
  // Example: 10240 KiB before and 20480 KiB with 1000 open gives (20480 - 10240) / 1000 = 10.24
  // KiB per connection.
  figures.per_connection_kib = (figures.rss_open_kib - figures.rss_before_kib) / figures.connections;
  return figures;
}

}  // namespace zorvik::bench
