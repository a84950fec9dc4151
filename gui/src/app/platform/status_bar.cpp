// Stand-in for the system status item on machines without one: it keeps
// the icon, tooltip and menu it was given where tests can read them, and
// its channels carry whatever the platform's events would be. Like the real
// component it needs the desktop session, here its message bus.
#include "zorvik/gui/status_bar.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace zorvik {

namespace {

struct Channels {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<IconEvent> icon_events;
  std::deque<MenuEvent> menu_events;
};

// Never destroyed: a detached thread may still wait on it at process exit.
Channels& channels() {
  static Channels* instance = new Channels;
  return *instance;
}

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<const StatusIcon>> icons;
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

class RecordedStatusIcon final : public StatusIcon {
 public:
  RecordedStatusIcon(RgbaImage image, std::string tooltip, StatusMenu menu)
      : image_(std::move(image)), tooltip_(std::move(tooltip)), menu_(std::move(menu)) {}
  const RgbaImage& image() const override { return image_; }
  const std::string& tooltip() const override { return tooltip_; }
  const StatusMenu& menu() const override { return menu_; }

 private:
  RgbaImage image_;
  std::string tooltip_;
  StatusMenu menu_;
};

bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address;
}

}  // namespace

StatusMenuItem StatusMenu::make_item(std::string text, bool enabled) {
  static std::atomic<unsigned> next{1};
  return StatusMenuItem{std::to_string(next++), std::move(text), enabled};
}

Result<std::shared_ptr<StatusIcon>> create_status_icon(RgbaImage image, std::string tooltip, StatusMenu menu) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return Error{"the icon image is not width x height RGBA"};
  }
  if (!session_bus_present()) return Error{"no desktop session bus"};
  auto icon = std::make_shared<RecordedStatusIcon>(std::move(image), std::move(tooltip), std::move(menu));
  std::lock_guard lock(registry().mutex);
  auto& icons = registry().icons;
  icons.erase(std::remove_if(icons.begin(), icons.end(), [](auto& weak) { return weak.expired(); }), icons.end());
  icons.push_back(icon);
  return std::shared_ptr<StatusIcon>(icon);
}

void post_icon_event(IconEvent event) {
  {
    std::lock_guard lock(channels().mutex);
    channels().icon_events.push_back(event);
  }
  channels().ready.notify_all();
}

void post_menu_event(MenuEvent event) {
  {
    std::lock_guard lock(channels().mutex);
    channels().menu_events.push_back(std::move(event));
  }
  channels().ready.notify_all();
}

StatusBarEvent wait_status_bar_event() {
  std::unique_lock lock(channels().mutex);
  channels().ready.wait(lock, [] { return !channels().icon_events.empty() || !channels().menu_events.empty(); });
  if (!channels().menu_events.empty()) {
    MenuEvent event = std::move(channels().menu_events.front());
    channels().menu_events.pop_front();
    return event;
  }
  IconEvent event = channels().icon_events.front();
  channels().icon_events.pop_front();
  return event;
}

std::vector<std::shared_ptr<const StatusIcon>> live_status_icons() {
  std::lock_guard lock(registry().mutex);
  std::vector<std::shared_ptr<const StatusIcon>> alive;
  for (auto& weak : registry().icons) {
    if (auto icon = weak.lock()) alive.push_back(std::move(icon));
  }
  return alive;
}

}  // namespace zorvik
