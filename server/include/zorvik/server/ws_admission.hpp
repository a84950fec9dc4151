#pragma once
// How many WebSocket connections may live at once. Each holds a file
// descriptor for as long as it lives; without a cap, enough of them leave
// none for HTTP, and discovery and /api/shutdown stop answering.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorvik {

// Most WebSocket connections, whatever the descriptor limit.
inline constexpr std::size_t kMaxWsConnections = 512;

// The cap for a soft limit of open files: a quarter of it (64 of macOS's
// default 256), so that three quarters stay for HTTP, the listener and the
// log files; at most kMaxWsConnections. 0 stands for no limit.
std::size_t ws_connection_cap(std::uint64_t open_file_limit);

// A place among the live WebSocket connections of this process, held from
// the upgrade until the session ends; released when the last copy goes.
using WsSlot = std::shared_ptr<const void>;

// A slot, or nothing when the cap for the current soft limit is reached.
WsSlot take_ws_slot();

// Connections that hold a slot now.
std::size_t live_ws_connections();

}  // namespace zorvik
