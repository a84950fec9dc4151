/*
 * Turns the host name into a service instance name. Trailing ".local" suffixes are removed, each
 * code point other than an ASCII letter, digit or hyphen becomes one '-', and hyphens at either
 * end are trimmed. For example, "Café Mac.local" gives "Caf--Mac". A name that cannot be read or
 * is not valid UTF-8 gives kHostNameUnreadable, and one with nothing left gives kHostNameUnusable.
 */
#include "zorvik/core/instance_name.hpp"

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace zorvik {

namespace {

constexpr std::string_view kLocalSuffix = ".local";
constexpr std::size_t kHostNameMax = 255;

// The byte length of the UTF-8 sequence that starts at `at`, or 0 when the
// bytes there are not a valid sequence (overlong forms, surrogates and code
// points past U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  // Leads 0xC0 and 0xC1, which could only start an overlong two-byte form, fall to the else
  // branch. So do bare continuation bytes and leads above 0xF4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid too.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return 0;
  if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return 0;
  return length;
}

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::optional<std::string> read_host_name() {
  std::array<char, kHostNameMax + 1> buffer{};
  // gethostname gets one byte less than the buffer holds, so the spare last byte can always take
  // the terminator.
  if (::gethostname(buffer.data(), kHostNameMax) != 0) return std::nullopt;
  buffer[kHostNameMax] = '\0';  // a truncated name need not be terminated
  return std::string(buffer.data());
}

}  // namespace

std::string instance_name_from_host_name(const std::optional<std::string>& host_name) {
  if (!host_name) return std::string(kHostNameUnreadable);
  std::string_view name = *host_name;
  while (name.ends_with(kLocalSuffix)) name.remove_suffix(kLocalSuffix.size());

  std::string result;
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t length = utf8_sequence_length(name, at);
    if (length == 0) return std::string(kHostNameUnreadable);
    // Inner hyphens are not merged, so "a b.c" becomes "a-b-c" and two replaced code points in a
    // row give two hyphens.
    const bool keep = length == 1 && (is_ascii_alphanumeric(name[at]) || name[at] == '-');
    result += keep ? name[at] : '-';
    at += length;
  }

  const auto first = result.find_first_not_of('-');
  if (first == std::string::npos) return std::string(kHostNameUnusable);
  const auto last = result.find_last_not_of('-');
  return result.substr(first, last - first + 1);
}

std::string make_instance_name() { return instance_name_from_host_name(read_host_name()); }

}  // namespace zorvik
