#include "zorvik/server/ws_admission.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace zorvik {

namespace {

// Descriptors are a resource of the process, so the count is too.
std::atomic<std::size_t> g_live{0};

std::uint64_t current_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

std::size_t ws_connection_cap(std::uint64_t open_file_limit) {
  if (open_file_limit == 0) return kMaxWsConnections;
  return static_cast<std::size_t>(std::min<std::uint64_t>(kMaxWsConnections, open_file_limit / 4));
}

WsSlot take_ws_slot() {
  const std::size_t cap = ws_connection_cap(current_open_file_limit());
  std::size_t live = g_live.load();
  do {
    if (live >= cap) return nullptr;
  } while (!g_live.compare_exchange_weak(live, live + 1));
  // The deleter gives the place back; the pointer itself points at nothing.
  return WsSlot(static_cast<const void*>(&g_live), [](const void*) { g_live.fetch_sub(1); });
}

std::size_t live_ws_connections() { return g_live.load(); }

}  // namespace zorvik
