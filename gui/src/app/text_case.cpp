#include "zorvik/gui/text_case.hpp"

#include <cstdint>
#include <vector>

#include <unicode/ustring.h>

namespace zorvik {

namespace {

// ICU works on UTF-16: convert, map, convert back, each with a second call
// when the first buffer was too small.
template <class Call>
bool fill(std::vector<UChar>& out, Call call) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = call(out.data(), static_cast<int32_t>(out.size()), status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = call(out.data(), static_cast<int32_t>(out.size()), status);
  }
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<std::size_t>(length));
  return true;
}

}  // namespace

std::string unicode_upper_case(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX / 3)) return std::string();
  std::vector<UChar> utf16(text.size());
  const bool converted = fill(utf16, [&](UChar* out, int32_t capacity, UErrorCode& status) {
    int32_t length = 0;
    u_strFromUTF8WithSub(out, capacity, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    return length;
  });
  if (!converted) return std::string();

  // "" is the root locale: no Turkish dotted I because of the user's settings.
  std::vector<UChar> upper(utf16.size() + 8);
  const bool mapped = fill(upper, [&](UChar* out, int32_t capacity, UErrorCode& status) {
    return u_strToUpper(out, capacity, utf16.data(), static_cast<int32_t>(utf16.size()), "", &status);
  });
  if (!mapped) return std::string();

  std::string result(upper.size() * 3, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(result.data(), static_cast<int32_t>(result.size()), &length, upper.data(),
              static_cast<int32_t>(upper.size()), &status);
  if (U_FAILURE(status)) return std::string();
  result.resize(static_cast<std::size_t>(length));
  return result;
}

}  // namespace zorvik
