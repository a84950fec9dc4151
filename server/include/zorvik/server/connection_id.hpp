#pragma once
#include <cstdint>

namespace zorvik {

// The process-wide counter both transports number their connections from;
// the first call gives 1. Never 0, never reused.
std::uint64_t next_connection_id();

}  // namespace zorvik
