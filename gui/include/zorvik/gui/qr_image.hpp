#pragma once
// The pairing QR code: its encoding into the shortest segments, and its
// image, one pixel per module, dark modules black, light ones white, inside
// a light quiet zone.
#include <optional>
#include <string_view>
#include <vector>

#include <qrcodegen/qrcodegen.hpp>

#include "zorvik/gui/texture.hpp"

namespace zorvik {

// The light margin, in modules, that a reader needs to find the code.
inline constexpr int kQrQuietZone = 4;

// The split of `text` into numeric, alphanumeric and byte segments with the
// fewest bits for a symbol of `version` (the split differs only between the
// version ranges 1–9, 10–26 and 27–40, whose character counts differ).
std::vector<qrcodegen::QrSegment> qr_segments(std::string_view text, int version);

// Error-correction level M, the smallest version that holds the shortest
// split of the text, no level boost, the standard mask choice. Nothing when
// the text does not fit in version 40.
std::optional<qrcodegen::QrCode> qr_encode(std::string_view text);

// The symbol with kQrQuietZone light modules on every side.
std::optional<RgbaImage> qr_image(std::string_view text);

}  // namespace zorvik
