#pragma once
// Images handed to the GUI and the textures that hold them on the GPU.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorvik {

// Rows top to bottom, pixels left to right, four bytes each, not premultiplied.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

struct TextureOptions {
  bool nearest = false;  // nearest-neighbour sampling, for sharp pixel edges
};

// A loaded texture; releasing the last handle frees it.
class Texture {
 public:
  Texture(std::string name, int width, int height, std::uintptr_t id) : name_(std::move(name)), width_(width), height_(height), id_(id) {}
  virtual ~Texture() = default;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  const std::string& name() const { return name_; }
  int width() const { return width_; }
  int height() const { return height_; }
  std::uintptr_t id() const { return id_; }

 private:
  std::string name_;
  int width_;
  int height_;
  std::uintptr_t id_;
};

using TextureHandle = std::shared_ptr<Texture>;

}  // namespace zorvik
