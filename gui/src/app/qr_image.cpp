#include "zorvik/gui/qr_image.hpp"

#include <string>
#include <vector>

#include <qrcodegen/qrcodegen.hpp>

namespace zorvik {

std::optional<RgbaImage> qr_image(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  try {
    const std::string data(text);
    const std::vector<QrSegment> segments = QrSegment::makeSegments(data.c_str());
    const QrCode code = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                               QrCode::MAX_VERSION, -1, /*boostEcl=*/false);
    RgbaImage image;
    image.width = code.getSize();
    image.height = code.getSize();
    image.pixels.reserve(static_cast<std::size_t>(image.width * image.height * 4));
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const std::uint8_t shade = code.getModule(x, y) ? 0 : 255;
        image.pixels.insert(image.pixels.end(), {shade, shade, shade, 255});
      }
    }
    return image;
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  }
}

}  // namespace zorvik
