#pragma once
// Case folding for the protocol texts that compare without regard to ASCII
// letter case (host names, media types, header names, file extensions);
// bytes outside A-Z, UTF-8 sequences included, pass unchanged.
#include <string>
#include <string_view>

namespace zorvik {

// The text with A-Z turned into a-z.
std::string ascii_lower(std::string_view text);

}  // namespace zorvik
