#pragma once
// The pairing QR code as an image: one pixel per module, dark modules black,
// light ones white, no quiet zone.
#include <optional>
#include <string_view>

#include "zorvik/gui/texture.hpp"

namespace zorvik {

// Error-correction level M, the smallest version that holds the text, no
// level boost. Nothing when the text does not fit in version 40.
std::optional<RgbaImage> qr_image(std::string_view text);

}  // namespace zorvik
