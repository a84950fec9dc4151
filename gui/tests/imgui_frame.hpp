#pragma once
// Frames of the GUI toolkit built in memory, without a window or OpenGL, and
// a texture loader that records what it was asked to load.
#include <string>
#include <vector>

#include <imgui.h>

#include "zorvik/gui/gui_context.hpp"
#include "zorvik/gui/text_styles.hpp"

namespace zorvik::testing {

class ImGuiFrames {
 public:
  // `scale`: framebuffer pixels per point, as on a display of that density.
  explicit ImGuiFrames(float scale = 1.0f) {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(960.0f, 540.0f);
    io.DisplayFramebufferScale = ImVec2(scale, scale);
    io.DeltaTime = 1.0f / 30.0f;
    install_text_styles(io, scale);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    io.SetClipboardTextFn = [](void* user, const char* text) {
      static_cast<ImGuiFrames*>(user)->clipboard = text;
    };
    io.ClipboardUserData = this;
  }
  ~ImGuiFrames() { ImGui::DestroyContext(context_); }
  ImGuiFrames(const ImGuiFrames&) = delete;
  ImGuiFrames& operator=(const ImGuiFrames&) = delete;

  template <class Draw>
  void frame(Draw&& draw) {
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }

  std::string clipboard;

 private:
  ImGuiContext* context_;
};

// Loads nothing onto a GPU; keeps the images it was given.
struct RecordingTextures {
  struct Load {
    std::string name;
    RgbaImage image;
    TextureOptions options;
  };
  std::vector<Load> loads;

  void install(GuiContext& gui) {
    gui.set_texture_loader([this](const std::string& name, const RgbaImage& image, TextureOptions options) {
      loads.push_back({name, image, options});
      return std::make_shared<Texture>(name, image.width, image.height, loads.size());
    });
  }
};

}  // namespace zorvik::testing
