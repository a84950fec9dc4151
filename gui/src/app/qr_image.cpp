#include "zorvik/gui/qr_image.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace zorvik {

namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

enum Mode { kNumeric = 0, kAlphanumeric = 1, kByte = 2, kModes = 3 };

const QrSegment::Mode* const kQrModes[kModes] = {&QrSegment::Mode::NUMERIC, &QrSegment::Mode::ALPHANUMERIC,
                                                 &QrSegment::Mode::BYTE};

// Data cost of one character in sixths of a bit: 3 digits take 10 bits, 2
// alphanumeric characters 11, a byte 8. A segment's data rounds up to whole
// bits, which is exactly its length in the standard.
constexpr std::int64_t kSixthsPerChar[kModes] = {20, 33, 48};

bool fits(Mode mode, unsigned char c) {
  switch (mode) {
    case kNumeric: return c >= '0' && c <= '9';
    case kAlphanumeric:
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '$' || c == '%' || c == '*' ||
             c == '+' || c == '-' || c == '.' || c == '/' || c == ':';
    default: return true;
  }
}

std::int64_t whole_bits(std::int64_t sixths) { return (sixths + 5) / 6 * 6; }

QrSegment make_segment(Mode mode, std::string_view run) {
  const std::string text(run);
  switch (mode) {
    case kNumeric: return QrSegment::makeNumeric(text.c_str());
    case kAlphanumeric: return QrSegment::makeAlphanumeric(text.c_str());
    default: return QrSegment::makeBytes(std::vector<std::uint8_t>(run.begin(), run.end()));
  }
}

}  // namespace

std::vector<QrSegment> qr_segments(std::string_view text, int version) {
  if (text.empty()) return {};
  const std::size_t n = text.size();
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max() / 4;
  // A segment's head: 4 bits of mode and the character count.
  std::array<std::int64_t, kModes> head{};
  for (int m = 0; m < kModes; ++m) head[m] = 6 * (4 + kQrModes[m]->numCharCountBits(version));

  // cost[i][m]: fewest sixths for the first i + 1 characters with character
  // i in a segment of mode m that is still open; from[i][m]: the mode of
  // character i - 1 on that path.
  std::vector<std::array<std::int64_t, kModes>> cost(n);
  std::vector<std::array<std::int8_t, kModes>> from(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    for (int m = 0; m < kModes; ++m) {
      cost[i][m] = kNone;
      from[i][m] = -1;
      if (!fits(static_cast<Mode>(m), c)) continue;
      if (i == 0) {
        cost[i][m] = head[m] + kSixthsPerChar[m];
        continue;
      }
      for (int p = 0; p < kModes; ++p) {
        if (cost[i - 1][p] >= kNone) continue;
        // The same segment goes on, or the previous one ends and a new one starts.
        const std::int64_t total = p == m ? cost[i - 1][p] + kSixthsPerChar[m]
                                          : whole_bits(cost[i - 1][p]) + head[m] + kSixthsPerChar[m];
        if (total < cost[i][m]) {
          cost[i][m] = total;
          from[i][m] = static_cast<std::int8_t>(p);
        }
      }
    }
  }

  int mode = kByte;
  for (int m = 0; m < kModes; ++m) {
    if (whole_bits(cost[n - 1][m]) < whole_bits(cost[n - 1][mode])) mode = m;
  }
  std::vector<int> modes(n);
  for (std::size_t i = n; i-- > 0;) {
    modes[i] = mode;
    mode = from[i][mode];
  }

  std::vector<QrSegment> segments;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i == n || modes[i] != modes[start]) {
      segments.push_back(make_segment(static_cast<Mode>(modes[start]), text.substr(start, i - start)));
      start = i;
    }
  }
  return segments;
}

std::optional<QrCode> qr_encode(std::string_view text) {
  // Within each range of versions the character counts, and so the best
  // split, stay the same; the first range whose split fits gives the
  // smallest version.
  constexpr std::pair<int, int> kRanges[] = {{1, 9}, {10, 26}, {27, 40}};
  for (const auto& [first, last] : kRanges) {
    try {
      return QrCode::encodeSegments(qr_segments(text, first), QrCode::Ecc::MEDIUM, first, last, -1,
                                    /*boostEcl=*/false);
    } catch (const qrcodegen::data_too_long&) {
    }
  }
  return std::nullopt;
}

std::optional<RgbaImage> qr_image(std::string_view text) {
  const std::optional<QrCode> code = qr_encode(text);
  if (!code) return std::nullopt;
  const int symbol = code->getSize();
  RgbaImage image;
  image.width = symbol + 2 * kQrQuietZone;
  image.height = image.width;
  image.pixels.reserve(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // getModule is light outside the symbol.
      const std::uint8_t shade = code->getModule(x - kQrQuietZone, y - kQrQuietZone) ? 0 : 255;
      image.pixels.insert(image.pixels.end(), {shade, shade, shade, 255});
    }
  }
  return image;
}

}  // namespace zorvik
