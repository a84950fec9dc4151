/*
 * Gives each call a process-wide id from one atomic counter, starting at 1.
 */
#include "zorvik/server/connection_id.hpp"

#include <atomic>

namespace zorvik {

namespace {
std::atomic<std::uint64_t> g_next_connection_id{1};
}

std::uint64_t next_connection_id() { return g_next_connection_id.fetch_add(1); }

}  // namespace zorvik
