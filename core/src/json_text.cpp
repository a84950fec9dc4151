/*
 * Serialises values into JSON text by appending to a caller's string. Strings are quoted and
 * escaped, and doubles get the fewest digits that read back as the same value. A display record
 * becomes an object with fixed keys, built from these helpers.
 */
#include "zorvik/core/json_text.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace zorvik {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only the quote, the backslash and bytes below 0x20 are escaped. Bytes from 0x80 up are
    // copied unchanged, so UTF-8 passes through as it is and nothing is validated.
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_json_double(std::string& out, double value) {
  // NaN and the infinities have no JSON form, so they become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // signbit also catches -0.0, which comes out as "-0.0".
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  // The shortest round-trip digits in scientific form, e.g. "1.5e-07":
  // split into the digit string and the decimal exponent.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e_pos + 1);
  // from_chars rejects a leading '+' but reads a '-', so only the plus is removed.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const auto count = static_cast<int>(digits.size());
  // Exponents from -5 to 15 are written in plain decimal. For example, "1.5e-04" gives 0.00015 and
  // "1.2345e+02" gives 123.45. "1e+15" gives 1, fifteen zeros and ".0", so an integral value still
  // reads as a double.
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (count <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return;
  }
  // Outside that range the exponent loses its plus sign padding and leading zeros, so "1.5e-07"
  // becomes 1.5e-7 and "1e+16" stays 1e+16.
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

void append_json_display_info(std::string& out, const DisplayInfo& display) {
  out += "{\"id\":";
  out += std::to_string(display.id);
  out += ",\"name\":";
  append_json_string(out, display.name);
  out += ",\"left\":";
  out += std::to_string(display.left);
  out += ",\"top\":";
  out += std::to_string(display.top);
  out += ",\"width\":";
  out += std::to_string(display.width);
  out += ",\"height\":";
  out += std::to_string(display.height);
  out += ",\"primary\":";
  out += display.primary ? "true" : "false";
  out.push_back('}');
}

}  // namespace zorvik
