#pragma once
// The limit on a send, shared by both kinds of session: a peer that takes
// nothing of a send for this long is gone, and its connection is closed, so
// that the pending send fails instead of holding a session, the pen it may
// hold and its registry entry for ever.
#include <chrono>

namespace zorvik {

inline constexpr std::chrono::seconds kSendLimit{5};

}  // namespace zorvik
