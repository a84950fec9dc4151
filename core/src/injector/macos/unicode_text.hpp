#pragma once
// Small Unicode helpers for matching names typed on a tablet. No locale, no
// external library: UTF-8 in, UTF-8 out.
#include <optional>
#include <string>
#include <string_view>

namespace zorvik {

// Strips Unicode White_Space code points from both ends and lower-cases the
// rest (ASCII, Latin-1, Latin Extended-A and Additional, Greek, Cyrillic,
// Armenian, full-width Latin, letter-like signs). Nothing when text is not valid UTF-8.
std::optional<std::string> trim_and_lower(std::string_view text);

bool is_unicode_white_space(char32_t c);
// The lower-case form of one code point (İ becomes two code points, i and a combining dot).
std::u32string lower_code_point(char32_t c);

}  // namespace zorvik
