/*
 * Normalises short user text for name lookups: it strictly decodes UTF-8, trims white space at
 * both ends, lower-cases each code point with a built-in table, and encodes the result back to
 * UTF-8. Any malformed byte sequence makes the whole call return nothing, instead of a partial
 * result. The table covers only the ranges it lists; other code points pass through unchanged.
 */
#include "unicode_text.hpp"

#include <cstddef>
#include <cstdint>

namespace zorvik {

namespace {

// Decodes well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is enough capacity.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t c;
    if (b0 < 0x80) {
      len = 1;
      c = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      c = b0 & 0x07;
    } else {
      return std::nullopt;
    }
    // A truncated sequence at the end of the input fails the whole decode.
    if (text.size() - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      // Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
      c = (c << 6) | (b & 0x3F);
    }
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

// Expects a value that decode_utf8 would accept; 0xE9 is written back as C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool in(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

// Upper and lower case alternate in these blocks: even code point upper, odd lower.
bool even_upper_pair(char32_t c) {
  return in(c, 0x0100, 0x012F) || in(c, 0x0132, 0x0137) || in(c, 0x014A, 0x0177) ||
         in(c, 0x0460, 0x0481) || in(c, 0x048A, 0x04BF) || in(c, 0x04D0, 0x052F) ||
         in(c, 0x1E00, 0x1E95) || in(c, 0x1EA0, 0x1EFF) || in(c, 0x03D8, 0x03EF);
}

// Odd code point upper, even lower.
bool odd_upper_pair(char32_t c) {
  return in(c, 0x0139, 0x0148) || in(c, 0x0179, 0x017E) || in(c, 0x04C1, 0x04CE);
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return in(c, 0x0009, 0x000D) || c == 0x0020 || c == 0x0085 || c == 0x00A0 || c == 0x1680 ||
         in(c, 0x2000, 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Returns a string because one code point can lower into two: U+0130 gives 'i' followed by U+0307.
std::u32string lower_code_point(char32_t c) {
  if (in(c, U'A', U'Z')) return {static_cast<char32_t>(c + 0x20)};
  if (c < 0x80) return {c};
  // Latin-1
  if ((in(c, 0x00C0, 0x00DE)) && c != 0x00D7) return {static_cast<char32_t>(c + 0x20)};
  // Latin Extended-A
  if (c == 0x0130) return {U'i', 0x0307};
  if (c == 0x0178) return {0x00FF};
  // In the even-upper blocks only even code points move up by one, so 0x0100 becomes 0x0101 and
  // 0x0101 stays.
  if (even_upper_pair(c)) return {(c % 2 == 0) ? c + 1 : c};
  // In the odd-upper blocks the odd code point moves up, so 0x0139 becomes 0x013A.
  if (odd_upper_pair(c)) return {(c % 2 == 1) ? c + 1 : c};
  if (c == 0x04C0) return {0x04CF};
  if (c == 0x1E9E) return {0x00DF};
  // Greek
  if (c == 0x0386) return {0x03AC};
  if (in(c, 0x0388, 0x038A)) return {static_cast<char32_t>(c + 0x25)};
  if (c == 0x038C) return {0x03CC};
  if (in(c, 0x038E, 0x038F)) return {static_cast<char32_t>(c + 0x3F)};
  // U+03A2 is excluded from the shift, so it maps to itself.
  if (in(c, 0x0391, 0x03AB) && c != 0x03A2) return {static_cast<char32_t>(c + 0x20)};
  // Cyrillic
  if (in(c, 0x0400, 0x040F)) return {static_cast<char32_t>(c + 0x50)};
  if (in(c, 0x0410, 0x042F)) return {static_cast<char32_t>(c + 0x20)};
  // Armenian
  if (in(c, 0x0531, 0x0556)) return {static_cast<char32_t>(c + 0x30)};
  // Letter-like signs that fold into letters
  if (c == 0x2126) return {0x03C9};  // ohm sign
  if (c == 0x212A) return {U'k'};    // kelvin sign
  if (c == 0x212B) return {0x00E5};  // angstrom sign
  // Full-width Latin
  if (in(c, 0xFF21, 0xFF3A)) return {static_cast<char32_t>(c + 0x20)};
  return {c};
}

// Example: "  Undo\n" gives "undo". All-white-space input gives an empty string, not nothing, and
// white space inside the text is kept.
std::optional<std::string> trim_and_lower(std::string_view text) {
  auto decoded = decode_utf8(text);
  if (!decoded) return std::nullopt;
  const std::u32string& cps = *decoded;
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && is_unicode_white_space(cps[begin])) ++begin;
  while (end > begin && is_unicode_white_space(cps[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    for (char32_t lc : lower_code_point(cps[i])) append_utf8(out, lc);
  }
  return out;
}

}  // namespace zorvik
