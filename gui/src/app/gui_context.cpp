#include "zorvik/gui/gui_context.hpp"

namespace zorvik {

void GuiContext::send_viewport_command(ViewportCommand command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
  }
  wake();
}

void GuiContext::request_repaint() {
  {
    std::lock_guard lock(mutex_);
    repaint_at_ = Clock::now();
  }
  wake();
}

void GuiContext::request_repaint_after(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  auto at = Clock::now() + delay;
  if (!repaint_at_ || at < *repaint_at_) repaint_at_ = at;
  // No wake-up: the shell's wait already ends at the earliest deadline it
  // read, and this one is read after the current frame.
}

TextureHandle GuiContext::load_texture(const std::string& name, const RgbaImage& image, TextureOptions options) {
  if (!texture_loader_) return nullptr;
  return texture_loader_(name, image, options);
}

std::vector<ViewportCommand> GuiContext::take_commands() {
  std::lock_guard lock(mutex_);
  std::vector<ViewportCommand> taken;
  taken.swap(commands_);
  return taken;
}

std::optional<GuiContext::Clock::time_point> GuiContext::repaint_deadline() const {
  std::lock_guard lock(mutex_);
  return repaint_at_;
}

void GuiContext::begin_frame(bool close_requested) {
  close_requested_ = close_requested;
  std::lock_guard lock(mutex_);
  repaint_at_.reset();
}

void GuiContext::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void GuiContext::wake() {
  // Called under the lock so that no wake-up reaches a shell that has
  // already removed its waker and torn the window down.
  std::lock_guard lock(mutex_);
  if (wake_) wake_();
}

}  // namespace zorvik
