#pragma once
// Pixels read back from the screen or a framebuffer, and what the tests look
// for in them: the pairing code's modules.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::test {

// Rows top to bottom, 0xRRGGBB.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;

  std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y * width + x)]; }
  bool operator==(const Pixels&) const = default;
  std::size_t count(std::uint32_t colour) const { return static_cast<std::size_t>(std::count(rgb.begin(), rgb.end(), colour)); }
};

constexpr std::uint32_t colour(int r, int g, int b) {
  return static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b);
}

// The pairing code on screen: the box of its symbol, found by its dark
// modules, the window's only pure black.
struct QrOnScreen {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};
inline std::optional<QrOnScreen> find_qr(const Pixels& pixels) {
  int left = pixels.width, top = pixels.height, right = -1, bottom = -1;
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      if (pixels.at(x, y) != 0) continue;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return std::nullopt;
  return QrOnScreen{left, top, right - left + 1, bottom - top + 1};
}

// Where the code's modules are not whole squares of `module` pixels, each
// black or white, inside a white quiet zone of `quiet` modules; empty when
// they all are.
inline std::string qr_module_faults(const Pixels& pixels, const QrOnScreen& qr, int module, int quiet) {
  std::string faults;
  const int modules = qr.height / module;
  if (qr.left - quiet * module < 0 || qr.top - quiet * module < 0 ||
      qr.left + (modules + quiet) * module > pixels.width || qr.top + (modules + quiet) * module > pixels.height) {
    return "the quiet zone is cut off";
  }
  if (qr.width != qr.height || qr.height % module != 0) {
    faults += "symbol " + std::to_string(qr.width) + " x " + std::to_string(qr.height) + " px; ";
  }
  for (int row = -quiet; row < modules + quiet; ++row) {
    for (int column = -quiet; column < modules + quiet; ++column) {
      const int x0 = qr.left + column * module;
      const int y0 = qr.top + row * module;
      const bool zone = row < 0 || column < 0 || row >= modules || column >= modules;
      const std::uint32_t shade = zone ? 0xFFFFFF : pixels.at(x0, y0);
      int wrong = 0;
      for (int y = y0; y < y0 + module; ++y) {
        for (int x = x0; x < x0 + module; ++x) wrong += pixels.at(x, y) != shade || (shade != 0 && shade != 0xFFFFFF);
      }
      if (wrong > 0) faults += "module " + std::to_string(column) + "," + std::to_string(row) + "; ";
    }
  }
  return faults;
}

}  // namespace zorvik::test
