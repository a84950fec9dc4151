// The parts of the status-bar component that every platform shares: the
// two event channels, item ids and the record of the icons that exist.
#include "zorvik/gui/status_bar.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace zorvik {

namespace {

// Both queues share one mutex and one condition variable, so a single waiter can take events from
// either channel.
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

// Holds weak pointers only, so being listed here never keeps an icon alive.
struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<const StatusIcon>> icons;
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

StatusMenuItem StatusMenu::make_item(std::string text, bool enabled) {
  // Ids are shared across all menus and count up from 1, so the first item made gets "1" and the
  // next "2", whichever menu each belongs to.
  static std::atomic<unsigned> next{1};
  return StatusMenuItem{std::to_string(next++), std::move(text), enabled};
}

void register_status_icon(const std::shared_ptr<const StatusIcon>& icon) {
  std::lock_guard lock(registry().mutex);
  auto& icons = registry().icons;
  // Expired entries are pruned only here, when a new icon is registered.
  icons.erase(std::remove_if(icons.begin(), icons.end(), [](auto& weak) { return weak.expired(); }), icons.end());
  icons.push_back(icon);
}

void post_icon_event(IconEvent event) {
  {
    std::lock_guard lock(channels().mutex);
    channels().icon_events.push_back(event);
  }
  // Notified after the lock is released, so a woken waiter does not block at once on the mutex.
  channels().ready.notify_all();
}

void post_menu_event(MenuEvent event) {
  {
    std::lock_guard lock(channels().mutex);
    channels().menu_events.push_back(std::move(event));
  }
  channels().ready.notify_all();
}

namespace {

bool any_event() { return !channels().icon_events.empty() || !channels().menu_events.empty(); }

// With the lock held and an event ready.
StatusBarEvent take_event() {
  // Menu events are taken before icon events, so a queued menu choice is returned ahead of clicks
  // posted earlier.
  if (!channels().menu_events.empty()) {
    MenuEvent event = std::move(channels().menu_events.front());
    channels().menu_events.pop_front();
    return event;
  }
  IconEvent event = channels().icon_events.front();
  channels().icon_events.pop_front();
  return event;
}

}  // namespace

StatusBarEvent wait_status_bar_event() {
  std::unique_lock lock(channels().mutex);
  // The predicate also covers events posted before the wait began and spurious wake-ups.
  channels().ready.wait(lock, any_event);
  return take_event();
}

std::optional<StatusBarEvent> wait_status_bar_event_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(channels().mutex);
  // False only when no event arrived within the limit.
  if (!channels().ready.wait_for(lock, limit, any_event)) return std::nullopt;
  return take_event();
}

std::vector<std::shared_ptr<const StatusIcon>> live_status_icons() {
  std::lock_guard lock(registry().mutex);
  std::vector<std::shared_ptr<const StatusIcon>> alive;
  for (auto& weak : registry().icons) {
    // Icons already gone are skipped, not removed from the registry.
    if (auto icon = weak.lock()) alive.push_back(std::move(icon));
  }
  return alive;
}

}  // namespace zorvik
