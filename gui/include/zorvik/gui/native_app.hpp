#pragma once
// The application shell: one native window with Dear ImGui on GLFW and
// OpenGL, run on the main thread. It applies viewport commands, draws a
// frame whenever a repaint is due or input arrives, and ends when a close
// request survives a frame.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zorvik/core/result.hpp"
#include "zorvik/gui/gui_context.hpp"

namespace zorvik {

// How long the loop sleeps while nothing asks for a repaint, unless the
// options say otherwise.
inline constexpr std::chrono::milliseconds kIdleWait{250};

struct NativeOptions {
  std::string app_name;
  std::string title;
  int width = 960;
  int height = 540;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximize_button = true;
  // Input, viewport commands and the status-bar icon's events end the
  // sleep sooner.
  std::chrono::milliseconds idle_wait = kIdleWait;
  // Framebuffer pixels per window point, which the text is rasterised for,
  // read at start and before every frame. Empty: the framebuffer's width
  // over the window's, as the window system reports them.
  std::function<float()> framebuffer_scale;
};

// What the toolkit hands the application creator.
struct CreationContext {
  GuiContextHandle gui;
};

class GuiApp {
 public:
  virtual ~GuiApp() = default;
  // Once per frame, on the main thread, between the toolkit's frame start and its rendering.
  virtual void update(GuiContext& gui) = 0;
};

using AppCreator = std::function<std::unique_ptr<GuiApp>(CreationContext&)>;

// Returns when the window has closed for good; an error when the window
// could not be made (no display, no OpenGL).
Result<std::monostate> run_native(const NativeOptions& options, AppCreator creator);

}  // namespace zorvik
