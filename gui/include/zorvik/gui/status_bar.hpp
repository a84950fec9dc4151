#pragma once
// The status-bar icon and menu component: the few operations the tray uses,
// so that a macOS build links the system's status item behind the same
// calls. Menus and icons are made on the main thread; the two event
// channels are process-wide and another thread waits on both at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvik/core/result.hpp"
#include "zorvik/gui/texture.hpp"

namespace zorvik {

struct StatusMenuItem {
  std::string id;  // assigned by the component, unique within the process
  std::string text;
  bool enabled = true;
};

class StatusMenu {
 public:
  explicit StatusMenu(bool auto_enable_items) : auto_enable_items_(auto_enable_items) {}
  // A new item with a fresh id, without keyboard shortcut.
  static StatusMenuItem make_item(std::string text, bool enabled);
  void append(const StatusMenuItem& item) { items_.push_back(item); }
  const std::vector<StatusMenuItem>& items() const { return items_; }
  bool auto_enable_items() const { return auto_enable_items_; }

 private:
  bool auto_enable_items_;
  std::vector<StatusMenuItem> items_;
};

// An icon in the status bar; releasing the last handle removes it.
class StatusIcon {
 public:
  virtual ~StatusIcon() = default;
  virtual const RgbaImage& image() const = 0;
  virtual const std::string& tooltip() const = 0;
  virtual const StatusMenu& menu() const = 0;
};

// Main thread. Fails when the image is not width × height RGBA or the
// status bar cannot be reached (no desktop session bus). It does not wait
// for the status bar to answer: the icon shows once it has, which may be
// never.
Result<std::shared_ptr<StatusIcon>> create_status_icon(RgbaImage image, std::string tooltip, StatusMenu menu);

// Main thread, from the window's event loop: lets the component handle its
// native events, which is where it fills the two channels.
void pump_status_bar_events();

// Main thread, by the window's event loop: `wake` is then called, from
// another thread, whenever the component has native events waiting for
// pump_status_bar_events, so that a loop asleep in its idle wait handles a
// click at once. An empty function stops the calls; none is running once
// this returns.
void set_status_bar_waker(std::function<void()> wake);

enum class PointerButton : std::uint8_t { Left, Right, Middle };

struct IconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  PointerButton button = PointerButton::Left;
  bool released = false;  // for Click: the button went up (true) or down (false)
};

struct MenuEvent {
  std::string id;
};

using StatusBarEvent = std::variant<IconEvent, MenuEvent>;

// The component's two channels. The component fills them on the main thread.
void post_icon_event(IconEvent event);
void post_menu_event(MenuEvent event);
// Blocks until either channel has an event; when both do, either may come first.
StatusBarEvent wait_status_bar_event();
// The same, giving up after `limit`.
std::optional<StatusBarEvent> wait_status_bar_event_for(std::chrono::milliseconds limit);

// The icons that exist now, newest last: what the status bar shows.
std::vector<std::shared_ptr<const StatusIcon>> live_status_icons();
// Called by the platform's implementation for every icon it creates.
void register_status_icon(const std::shared_ptr<const StatusIcon>& icon);

}  // namespace zorvik
