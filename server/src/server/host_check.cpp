/*
 * Decides whether a Host header is accepted. IP literals pass; names pass when they are localhost,
 * end in .local, or equal this machine's name from gethostname, alone or followed by a dot and
 * more labels. User info, other host kinds and empty names fail.
 */
#include "zorvik/server/host_check.hpp"

#include <unistd.h>

#include <array>

#include <boost/url/parse.hpp>

#include "zorvik/core/ascii_text.hpp"

namespace zorvik {

namespace {

// Space and tab fail here too, so "box .local" is refused before parsing.
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

}  // namespace

bool is_trusted_host(std::string_view host_header, std::string_view own_host_name) {
  if (host_header.empty() || !is_visible_ascii(host_header)) return false;
  const auto authority = boost::urls::parse_authority(host_header);
  if (!authority || authority->has_userinfo()) return false;
  switch (authority->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return true;
    case boost::urls::host_type::name:
      break;
    default:
      return false;
  }
  std::string name = ascii_lower(authority->encoded_host());
  // "name." is the same name written as fully qualified.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (name == "localhost" || name.ends_with(".local")) return true;
  const std::string own = ascii_lower(own_host_name);
  if (own.empty()) return false;
  // Own name "box" accepts "box" and "box.lan" but not "boxer", since the next character must be a
  // dot.
  return name == own || (name.size() > own.size() && name.starts_with(own) && name[own.size()] == '.');
}

std::string own_host_name() {
  std::array<char, 256> buffer{};
  // One byte is held back so the zeroed buffer still ends in a zero even when a long name is cut.
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return std::string(buffer.data());
}

}  // namespace zorvik
