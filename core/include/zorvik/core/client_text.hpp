#pragma once
// Texts a client names itself with (device name, host) are kept short: they
// are shown in the window and written into every benchmark row.
#include <cstddef>
#include <string>

namespace zorvik {

// Longest client-supplied text kept, in bytes. A device name is a few dozen
// bytes and a host with its port at most a DNS name (253) plus ":65535".
inline constexpr std::size_t kMaxClientTextBytes = 256;

// The text cut to at most `max_bytes`, never inside a UTF-8 sequence.
std::string cap_client_text(std::string text, std::size_t max_bytes = kMaxClientTextBytes);

}  // namespace zorvik
