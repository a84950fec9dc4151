#pragma once
// Small writers for compact JSON text, shared by the server messages and the
// HTTP API so both write strings, floats and displays the same way.
#include <string>
#include <string_view>

#include "zorvik/core/display.hpp"

namespace zorvik {

// A quoted string: quote, backslash and U+0000..U+001F escaped (\b \t \n \f
// \r or \u00xx), every other byte written unchanged.
void append_json_string(std::string& out, std::string_view text);

// Not finite as null; otherwise the shortest digits that read back as the
// same value, positional for decimal exponents -5..15 (12.0, 0.00123),
// scientific beyond (1e+16, 1.5e-7).
void append_json_double(std::string& out, double value);

// {"id":..,"name":..,"left":..,"top":..,"width":..,"height":..,"primary":..}
void append_json_display_info(std::string& out, const DisplayInfo& display);

}  // namespace zorvik
