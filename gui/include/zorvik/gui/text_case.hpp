#pragma once
// Upper-casing of texts that clients send (the pen's action word).
#include <string>
#include <string_view>

namespace zorvik {

// Full Unicode upper-casing of UTF-8 text, the same in every locale ("ß"
// becomes "SS"). Each invalid byte sequence becomes U+FFFD.
std::string unicode_upper_case(std::string_view text);

}  // namespace zorvik
