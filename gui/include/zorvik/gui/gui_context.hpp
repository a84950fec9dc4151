#pragma once
// The handle through which the window is steered. Any thread may send
// viewport commands and ask for repaints; the shell applies them on the
// main thread. The per-frame close request and texture loading belong to
// the main thread, inside a frame.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvik/gui/texture.hpp"

namespace zorvik {

struct ViewportCommand {
  enum class Kind : std::uint8_t { InnerSize, Resizable, Minimized, Visible, Focus, Close, CancelClose };
  Kind kind = Kind::Focus;
  float width = 0.0f;
  float height = 0.0f;
  bool flag = false;

  static ViewportCommand inner_size(float width, float height) { return {Kind::InnerSize, width, height, false}; }
  static ViewportCommand resizable(bool on) { return {Kind::Resizable, 0, 0, on}; }
  static ViewportCommand minimized(bool on) { return {Kind::Minimized, 0, 0, on}; }
  static ViewportCommand visible(bool on) { return {Kind::Visible, 0, 0, on}; }
  static ViewportCommand focus() { return {Kind::Focus, 0, 0, false}; }
  static ViewportCommand close() { return {Kind::Close, 0, 0, false}; }
  static ViewportCommand cancel_close() { return {Kind::CancelClose, 0, 0, false}; }

  bool operator==(const ViewportCommand&) const = default;
};

class GuiContext {
 public:
  using Clock = std::chrono::steady_clock;
  using TextureLoader = std::function<TextureHandle(const std::string& name, const RgbaImage& image,
                                                    TextureOptions options)>;

  // Any thread.
  void send_viewport_command(ViewportCommand command);
  void request_repaint();
  // The shortest pending delay wins.
  void request_repaint_after(std::chrono::milliseconds delay);

  // Main thread, inside a frame: whether the window was asked to close
  // (close button or close command) before this frame.
  bool close_requested() const { return close_requested_; }
  // Main thread: uploads an image; nothing when there is no loader.
  TextureHandle load_texture(const std::string& name, const RgbaImage& image, TextureOptions options);

  // The shell's side.
  std::vector<ViewportCommand> take_commands();
  std::optional<Clock::time_point> repaint_deadline() const;
  // Starts a frame: repaint requests made from now on ask for another one.
  void begin_frame(bool close_requested);
  void set_waker(std::function<void()> wake);
  void set_texture_loader(TextureLoader loader) { texture_loader_ = std::move(loader); }

 private:
  void wake();

  mutable std::mutex mutex_;
  std::vector<ViewportCommand> commands_;
  std::optional<Clock::time_point> repaint_at_;
  std::function<void()> wake_;
  bool close_requested_ = false;      // main thread only
  TextureLoader texture_loader_;      // main thread only
};

using GuiContextHandle = std::shared_ptr<GuiContext>;

}  // namespace zorvik
