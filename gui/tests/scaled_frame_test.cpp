// The Control Center's frame drawn by the real renderer into an off-screen
// framebuffer at one and at two framebuffer pixels per point, as on a plain
// and on a Retina display (an X display has framebuffers of the window's
// size, so the Retina case is made here): text as sharp at two as at one,
// and the pairing code's modules whole pixels at both. And the window's own
// loop, told the scale through its options, rasterising its text for it.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "imgui_frame.hpp"
#include "scoped_env.hpp"
#include "screen_pixels.hpp"
#include "virtual_display.hpp"
#include "zorvik/core/mock_injector.hpp"
#include "zorvik/gui/control_center_app.hpp"
#include "zorvik/gui/native_app.hpp"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::colour;
using test::Pixels;

// An OpenGL context of a hidden window on a virtual display of its own.
class OffscreenContext {
 public:
  OffscreenContext() {
    if (display_.name().empty()) return;
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    if (!glfwInit()) return;
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    window_ = glfwCreateWindow(64, 64, "offscreen", nullptr, nullptr);
    if (window_) glfwMakeContextCurrent(window_);
  }
  ~OffscreenContext() {
    if (window_) glfwDestroyWindow(window_);
    glfwTerminate();
  }
  bool ready() const { return window_ != nullptr; }

 private:
  test::VirtualDisplay display_;
  GLFWwindow* window_ = nullptr;
};

class GlTexture final : public Texture {
 public:
  GlTexture(const std::string& name, const RgbaImage& image, GLuint id)
      : Texture(name, image.width, image.height, id), id_(id) {}
  ~GlTexture() override { glDeleteTextures(1, &id_); }

 private:
  GLuint id_;
};

TextureHandle load_texture(const std::string& name, const RgbaImage& image, TextureOptions options) {
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  const GLint filter = options.nearest ? GL_NEAREST : GL_LINEAR;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.pixels.data());
  return std::make_shared<GlTexture>(name, image, id);
}

// An RGBA framebuffer object of the given size, bound while it lives.
class Framebuffer {
 public:
  Framebuffer(int width, int height) : width_(width), height_(height) {
    glGenTextures(1, &colour_);
    glBindTexture(GL_TEXTURE_2D, colour_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_, 0);
  }
  ~Framebuffer() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteTextures(1, &colour_);
  }
  bool complete() const { return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE; }

  Pixels read() const {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(width_ * height_ * 4));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    Pixels pixels{width_, height_, {}};
    pixels.rgb.reserve(static_cast<std::size_t>(width_ * height_));
    // OpenGL's rows run bottom to top.
    for (int y = height_ - 1; y >= 0; --y) {
      for (int x = 0; x < width_; ++x) {
        const unsigned char* p = &bytes[static_cast<std::size_t>((y * width_ + x) * 4)];
        pixels.rgb.push_back(colour(p[0], p[1], p[2]));
      }
    }
    return pixels;
  }

 private:
  int width_;
  int height_;
  GLuint colour_ = 0;
  GLuint framebuffer_ = 0;
};

// Written as PNG (through ImageMagick's convert) for a look at it.
void save(const Pixels& pixels, const std::string& name) {
  const fs::path dir(ZORVIK_SCREENSHOT_DIR);
  fs::create_directories(dir);
  const fs::path raw = dir / (name + ".ppm");
  {
    std::ofstream out(raw, std::ios::binary);
    out << "P6\n" << pixels.width << " " << pixels.height << "\n255\n";
    for (std::uint32_t rgb : pixels.rgb) {
      const char bytes[3] = {static_cast<char>(rgb >> 16), static_cast<char>(rgb >> 8), static_cast<char>(rgb)};
      out.write(bytes, 3);
    }
  }
  const fs::path png = dir / (name + ".png");
  const std::string command = "timeout 60 convert " + raw.string() + " " + png.string();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  fs::remove(raw);
  std::cout << "screenshot: " << png.string() << std::endl;
}

struct FrameSetup {
  float atlas_scale;        // the pixels per point the text is rasterised for
  float framebuffer_scale;  // the framebuffer's pixels per point
  std::string device;       // a connected client's name; none when empty
  // The framebuffer scale of a display the window was drawn on before it
  // moved (and its text rasterised for); none when 0.
  float moved_from = 0.0f;
};

// The Control Center's window (960 × 540 points) drawn as `setup` says.
Pixels draw_frame(const FrameSetup& setup) {
  testing::ImGuiFrames frames(setup.moved_from > 0.0f ? setup.moved_from : setup.atlas_scale);
  ImGuiIO& io = ImGui::GetIO();
  EXPECT_TRUE(ImGui_ImplOpenGL3_Init(nullptr));
  Pixels pixels;
  {
    UiEventQueue relay = make_ui_event_queue();
    auto gui = std::make_shared<GuiContext>();
    gui->set_texture_loader(load_texture);
    ControlCenterApp app(std::move(relay.receiver), std::make_shared<MockInjector>(), 8765);
    app.gui = gui;
    if (!setup.device.empty()) {
      relay.sender.send(UiEvent{UiEvent::ClientConnected{setup.device, "Wi-Fi (tablet)", false}});
    }
    const auto draw = [&](float scale) {
      io.DisplayFramebufferScale = ImVec2(scale, scale);
      Framebuffer target(static_cast<int>(io.DisplaySize.x * scale), static_cast<int>(io.DisplaySize.y * scale));
      EXPECT_TRUE(target.complete());
      // The top bar sizes itself to its content over the first frames.
      for (int i = 0; i < 3; ++i) {
        ImGui_ImplOpenGL3_NewFrame();
        frames.frame([&] { app.update(*gui); });
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      }
      return target.read();
    };
    if (setup.moved_from > 0.0f) {
      draw(setup.moved_from);
      // As the window's loop does between frames when the scale changed.
      EXPECT_TRUE(rescale_text_styles(io, setup.framebuffer_scale));
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      EXPECT_TRUE(ImGui_ImplOpenGL3_CreateFontsTexture());
    }
    pixels = draw(setup.framebuffer_scale);
  }
  ImGui_ImplOpenGL3_Shutdown();
  return pixels;
}

// How soft the edges of the window's title are: of the pixels its glyphs
// touch (blue over the panel), the share that is only partly covered. A
// glyph rasterised for the framebuffer has edges a pixel wide; one stretched
// from a smaller rasterisation has edges as wide as the stretch.
double soft_edge_share(const Pixels& pixels, float scale) {
  // The title, rgb(66, 133, 244), over the panel, rgb(10, 12, 18), in the
  // top 36 points and left 300, where nothing else is drawn.
  int touched = 0, partial = 0;
  for (int y = 0; y < static_cast<int>(36 * scale); ++y) {
    for (int x = 0; x < static_cast<int>(300 * scale); ++x) {
      const double cover = (static_cast<double>(pixels.at(x, y) & 0xFF) - 18.0) / (244.0 - 18.0);
      if (cover <= 0.1) continue;
      ++touched;
      if (cover < 0.9) ++partial;
    }
  }
  return touched ? static_cast<double>(partial) / touched : 1.0;
}

class ScaledFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(context_.ready()) << "no OpenGL context on Xvfb"; }
  OffscreenContext context_;
};

// Twice the framebuffer's pixels: the text rasterised for them is as sharp
// as at one pixel per point; drawing the one-pixel rasterisation there (a
// stretch) is not.
TEST_F(ScaledFrameTest, TextAtFramebufferScaleTwoIsAsSharpAsAtOne) {
  const Pixels one = draw_frame({1.0f, 1.0f, ""});
  const Pixels two = draw_frame({2.0f, 2.0f, ""});
  const Pixels stretched = draw_frame({1.0f, 2.0f, ""});
  save(one, "scale-1");
  save(two, "scale-2");
  save(stretched, "scale-2-stretched");
  const double at_one = soft_edge_share(one, 1.0f);
  const double at_two = soft_edge_share(two, 2.0f);
  const double stretch = soft_edge_share(stretched, 2.0f);
  std::cout << "soft edge share: scale 1 " << at_one << ", scale 2 " << at_two << ", stretched " << stretch
            << std::endl;
  EXPECT_LE(at_two, at_one);
  EXPECT_GT(stretch, at_two * 1.3);
}

// Where a card's 1-point border is not exactly `scale` pixels of its colour
// between the panel outside and the card's fill inside, along its top edge
// and its left edge; empty when it is.
std::string border_faults(const Pixels& pixels, int scale, std::uint32_t border, std::uint32_t outside,
                          std::uint32_t inside) {
  // The top edge: the first long run of the border's colour.
  for (int y = 0; y < pixels.height; ++y) {
    int x = 0;
    while (x < pixels.width && pixels.at(x, y) != border) ++x;
    int end = x;
    while (end < pixels.width && pixels.at(end, y) == border) ++end;
    if (end - x < 200 * scale) continue;
    std::string faults;
    const auto across = [&](auto pixel, const char* edge) {
      if (pixel(-1) != outside) faults += std::string(edge) + ": not the panel outside; ";
      for (int i = 0; i < scale; ++i) {
        if (pixel(i) != border) faults += std::string(edge) + ": pixel " + std::to_string(i) + " not the border; ";
      }
      if (pixel(scale) != inside) faults += std::string(edge) + ": not the fill inside; ";
    };
    const int middle = (x + end) / 2;
    across([&](int i) { return pixels.at(middle, y + i); }, "top");
    const int row = y + 20 * scale;
    int left = 0;
    while (left < pixels.width && pixels.at(left, row) != border) ++left;
    if (left == pixels.width) return "no left edge";
    across([&](int i) { return pixels.at(left + i, row); }, "left");
    return faults;
  }
  return "no border";
}

// A window moved to a display of another scale: its text is rasterised
// again and uploaded, and its frame is the one drawn there from the start.
TEST_F(ScaledFrameTest, MovedToADisplayOfAnotherScaleTheFrameIsAsIfDrawnThereFromTheStart) {
  for (const auto& [from, to] : {std::pair{1.0f, 2.0f}, std::pair{2.0f, 1.0f}}) {
    SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
    const Pixels moved = draw_frame({to, to, "", from});
    const Pixels there = draw_frame({to, to, ""});
    EXPECT_EQ(moved.width, there.width);
    EXPECT_TRUE(moved == there);
    if (to == 2.0f) save(moved, "scale-2-after-move");
  }
}

// The pairing code's modules and the card borders are whole pixels at both
// scales, the code also when a long client name makes the Dashboard scroll
// and its column odd in width.
TEST_F(ScaledFrameTest, TheQrModulesAndCardBordersAreWholePixelsAtBothScales) {
  std::string long_name = "Studio";
  while (long_name.size() < 300) long_name += " Drawing Tablet";
  for (const float scale : {1.0f, 2.0f}) {
    for (const std::string& device : {std::string(), long_name}) {
      const std::string name =
          std::string("qr-scale-") + (scale == 1.0f ? "1" : "2") + (device.empty() ? "-waiting" : "-scrolling");
      SCOPED_TRACE(name);
      const Pixels pixels = draw_frame({scale, scale, device});
      save(pixels, name);
      const std::optional<test::QrOnScreen> qr = test::find_qr(pixels);
      ASSERT_TRUE(qr);
      // 25 modules of 5 points.
      const int module = static_cast<int>(5 * scale);
      EXPECT_EQ(qr->height, 25 * module);
      EXPECT_EQ(test::qr_module_faults(pixels, *qr, module, 4), "");
      // The waiting banner's amber border.
      if (device.empty()) {
        EXPECT_EQ(border_faults(pixels, static_cast<int>(scale), colour(255, 179, 0), colour(10, 12, 18),
                                colour(28, 24, 14)),
                  "");
      }
    }
  }
}

// What one frame of the window's loop drew its heading with: the scale the
// loop was told, the heading's glyph "H" as it is in the font texture that
// the renderer holds (its inked rows), and the heading's size in points.
struct LoopFrame {
  float scale;
  int ink_rows;
  float width_points;
};

// A page with the heading on it. Each frame it notes what the frame draws
// with, then tells the loop the next scale of `scales`, and closes the
// window after the last.
class ScaleProbeApp final : public GuiApp {
 public:
  ScaleProbeApp(std::vector<float> scales, std::atomic<float>& scale, std::vector<LoopFrame>& frames)
      : scales_(std::move(scales)), scale_(scale), frames_(frames) {}

  void update(GuiContext& gui) override {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::Begin("probe", nullptr, ImGuiWindowFlags_NoDecoration);
    styled_label(kHeading, TextStyle::Heading);
    ImGui::End();
    ImGui::PushFont(text_style_font(TextStyle::Heading));
    const float width = ImGui::CalcTextSize(kHeading).x;
    ImGui::PopFont();
    frames_.push_back({scale_.load(), uploaded_ink_rows('H'), width});
    if (++step_ < scales_.size()) {
      scale_ = scales_[step_];
      gui.request_repaint();
    } else {
      gui.send_viewport_command(ViewportCommand::close());
    }
  }


 private:
  static constexpr const char* kHeading = "Zorvik Control Center";

  // The rows of the glyph's rectangle in the uploaded font texture that hold ink.
  static int uploaded_ink_rows(ImWchar c) {
    const ImGuiIO& io = ImGui::GetIO();
    const ImFontGlyph* glyph = text_style_font(TextStyle::Heading)->FindGlyphNoFallback(c);
    if (!glyph) return -1;
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(io.Fonts->TexID)));
    GLint width = 0, height = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    std::vector<unsigned char> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    // The glyph's place as the atlas the fonts use gives it; a texture of
    // another size is not that atlas.
    if (width != io.Fonts->TexWidth || height != io.Fonts->TexHeight) return -1;
    const int x0 = static_cast<int>(std::lround(glyph->U0 * static_cast<float>(width)));
    const int x1 = static_cast<int>(std::lround(glyph->U1 * static_cast<float>(width)));
    const int y0 = static_cast<int>(std::lround(glyph->V0 * static_cast<float>(height)));
    const int y1 = static_cast<int>(std::lround(glyph->V1 * static_cast<float>(height)));
    int rows = 0;
    for (int y = y0; y < y1; ++y) {
      bool ink = false;
      for (int x = x0; x < x1 && !ink; ++x) ink = rgba[(static_cast<std::size_t>(y) * width + x) * 4 + 3] > 127;
      rows += ink;
    }
    return rows;
  }

  std::vector<float> scales_;
  std::atomic<float>& scale_;
  std::vector<LoopFrame>& frames_;
  std::size_t step_ = 0;
};

// The window's loop (not a copy of its steps) told the framebuffer scale
// through its options, at the start and as it changes between frames, as
// when the window moves between a plain and a Retina display: each frame's
// heading comes from a texture rasterised at that scale (twice the rows of
// ink at two as at one, the same again on return) at the same size in points.
TEST(WindowLoopScale, TheLoopRasterisesItsTextAtTheScaleItIsToldEachFrame) {
  test::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  test::ScopedEnv x_display("DISPLAY", display.name());
  test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  for (const std::vector<float>& scales : {std::vector<float>{1, 2, 1}, std::vector<float>{2, 1, 2}}) {
    SCOPED_TRACE("scales " + std::to_string(scales[0]) + ", " + std::to_string(scales[1]) + ", " +
                 std::to_string(scales[2]));
    std::atomic<float> scale{scales[0]};
    NativeOptions options;
    options.app_name = "zorvik-loop-scale-test";
    options.title = "Zorvik Control Center";
    options.width = 400;
    options.height = 120;
    options.framebuffer_scale = [&scale] { return scale.load(); };
    std::vector<LoopFrame> frames;
    auto ran = run_native(options, [&](CreationContext&) -> std::unique_ptr<GuiApp> {
      return std::make_unique<ScaleProbeApp>(scales, scale, frames);
    });
    ASSERT_TRUE(ran) << ran.error().message;
    // One frame per scale, and the frame that closes the window.
    ASSERT_GE(frames.size(), scales.size());
    std::map<float, int> ink;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const LoopFrame& frame = frames[i];
      SCOPED_TRACE("frame " + std::to_string(i) + " at scale " + std::to_string(frame.scale));
      if (i < scales.size()) EXPECT_EQ(frame.scale, scales[i]);
      ASSERT_GT(frame.ink_rows, 0) << "no glyph in the uploaded font texture, or a texture of another size";
      // Every frame at one scale alike: on return to a scale, its rasterisation again.
      const auto [known, added] = ink.emplace(frame.scale, frame.ink_rows);
      if (!added) EXPECT_EQ(frame.ink_rows, known->second);
      EXPECT_NEAR(frame.width_points, frames.front().width_points, 1.0f) << "the layout changed";
    }
    ASSERT_EQ(ink.size(), 2u);
    std::cout << "ink rows of the heading's H: " << ink[1.0f] << " at scale 1, " << ink[2.0f] << " at scale 2"
              << std::endl;
    EXPECT_NEAR(ink[2.0f], 2 * ink[1.0f], 2) << "not rasterised at the scale";
  }
}

}  // namespace
}  // namespace zorvik
