/*
 * Turns normalised pen input into CoreGraphics events on the target display. inject_pointer
 * updates the stroke state, stores the position and shapes the pressure through the shared state.
 * It then maps x and y onto the display's pixel bounds, picks the event type from the action and
 * pen state, and posts a tablet-point mouse event, returning the microseconds spent creating and
 * posting it. send_hotkey normalises a name and posts a key down and key up. refresh_displays
 * rebuilds the display list from the active-display query, ordered left to right.
 */
#include "zorvik/core/mac_injector.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/core_graphics.hpp"
#include "saturating.hpp"
#include "unicode_text.hpp"

namespace zorvik {

namespace {

// Capacity of the id buffer used for the display query; more active displays than this are not
// read.
constexpr std::uint32_t kMaxDisplays = 16;
// Button code treated as the right button; any other value posts left-button events.
constexpr std::uint8_t kRightButton = 2;

// Placeholder list used until refresh_displays replaces it, or kept when the query fails.
std::vector<DisplayInfo> initial_displays() {
  return {{0, display_name(0, true), 0, 0, 2560, 1600, true}};
}

// Maps a normalised coordinate onto [origin, origin + extent - 1]. The sum is
// taken in 64 bits: a saturated origin plus an offset must not overflow.
double map_axis(float normalised, std::int32_t origin, std::int32_t extent) {
  // NaN maps to the origin, and values outside 0..1 are clamped to the edges.
  float c = std::isnan(normalised) ? 0.0f : std::clamp(normalised, 0.0f, 1.0f);
  // A zero or negative extent gives last = 0, so every input maps to the origin.
  const std::int64_t last = std::max<std::int64_t>(static_cast<std::int64_t>(extent) - 1, 0);
  const float span = static_cast<float>(last);
  // Example: normalised 0.5, origin 1920, extent 1920 gives span 1919; 0.5 * 1919 = 959.5 rounds
  // to 960, and the result is 2880.
  const std::int32_t offset = round_to_int32(static_cast<double>(std::round(c * span)));
  return static_cast<double>(static_cast<std::int64_t>(origin) + offset);
}

// Move is a drag only while the pen is down, and a mouse move otherwise. Leave ends a stroke like
// Up. Hover, and anything past the switch, gives a plain mouse move.
CGEventType event_type(PointerAction action, bool right, bool pen_down) {
  switch (action) {
    case PointerAction::Down: return right ? kCGEventRightMouseDown : kCGEventLeftMouseDown;
    case PointerAction::Move:
      if (!pen_down) return kCGEventMouseMoved;
      return right ? kCGEventRightMouseDragged : kCGEventLeftMouseDragged;
    case PointerAction::Up:
    case PointerAction::Leave: return right ? kCGEventRightMouseUp : kCGEventLeftMouseUp;
    case PointerAction::Hover: break;
  }
  return kCGEventMouseMoved;
}

// Degrees become a fraction of 90 clamped to -1..1; for example, 45 gives 0.5 and 120 gives 1.0.
double tilt_field(std::int16_t degrees) {
  return std::clamp(static_cast<double>(degrees) / 90.0, -1.0, 1.0);
}

struct Hotkey {
  std::string_view name;
  CGKeyCode key;
  CGEventFlags flags;
};

constexpr CGKeyCode kKeySpace = 49;
constexpr CGKeyCode kKeyEscape = 53;
constexpr CGKeyCode kKeyZ = 6;
constexpr CGKeyCode kKeyB = 11;
constexpr CGKeyCode kKeyE = 14;

// The lookup key is the lower-cased, trimmed name. The first three names all press the same space
// key, and only undo and redo carry modifier flags.
const std::array<Hotkey, 8> kHotkeys{{
    {"pan", kKeySpace, 0},
    {"space_down", kKeySpace, 0},
    {"space_up", kKeySpace, 0},
    {"esc", kKeyEscape, 0},
    {"undo", kKeyZ, static_cast<CGEventFlags>(kCGEventFlagMaskCommand)},
    {"redo", kKeyZ, static_cast<CGEventFlags>(kCGEventFlagMaskCommand | kCGEventFlagMaskShift)},
    {"brush", kKeyB, 0},
    {"eraser", kKeyE, 0},
}};

// A failed creation is skipped silently. Flags are set only when non-zero, and each created event
// is released after posting.
void post_key(CGKeyCode key, CGEventFlags flags, bool down) {
  CGEventRef event = CGEventCreateKeyboardEvent(nullptr, key, down);
  if (event == nullptr) return;
  if (flags != 0) CGEventSetFlags(event, flags);
  CGEventPost(kCGHIDEventTap, event);
  CFRelease(event);
}

}  // namespace

// The placeholder list gives the state a display before the first query; the refresh then swaps in
// the real list if the query succeeds.
MacInjector::MacInjector() : StatefulInjector(initial_displays()) { refresh_displays(); }

double MacInjector::inject_pointer(PointerAction action, std::uint8_t button, std::int16_t tilt_x,
                                   std::int16_t tilt_y, std::int16_t twist, float x, float y,
                                   float pressure) {
  // Down and Up or Leave set the pen state from the action; every other action reads back whatever
  // the last Down or Up left.
  bool pen_down;
  switch (action) {
    case PointerAction::Down:
      state_.set_stroke_button(button);
      state_.set_pen_down(true);
      pen_down = true;
      break;
    case PointerAction::Up:
    case PointerAction::Leave:
      state_.set_pen_down(false);
      pen_down = false;
      break;
    default:
      pen_down = state_.is_pen_down();
      break;
  }
  state_.store_last_position(x, y);
  // The curve is applied before the display lock is taken, so pressure shaping never runs under
  // it.
  const double p = state_.apply_pressure_curve(pressure);

  // The display list stays read-locked until the event is out, so a refresh
  // cannot swap the target away under it.
  return state_.with_target_display([&](const DisplayInfo& target) {
    const CGPoint point{map_axis(x, target.left, target.width),
                        map_axis(y, target.top, target.height)};
    // The same button decision selects both the event type family and the CoreGraphics button
    // argument.
    const bool right = button == kRightButton;
    const CGEventType type = event_type(action, right, pen_down);

    // The timing covers creation, field setting and posting, but not the release. A failed
    // creation still returns the short elapsed time.
    const auto started = std::chrono::steady_clock::now();
    CGEventRef event =
        CGEventCreateMouseEvent(nullptr, type, point, right ? kCGMouseButtonRight : kCGMouseButtonLeft);
    if (event != nullptr) {
      // Marking the event as a tablet point is what makes the pressure, tilt and rotation fields
      // below part of it. Pressure goes into both the mouse and the tablet pressure fields.
      CGEventSetIntegerValueField(event, kCGMouseEventSubtype, kCGEventMouseSubtypeTabletPoint);
      CGEventSetDoubleValueField(event, kCGMouseEventPressure, p);
      CGEventSetDoubleValueField(event, kCGTabletEventPointPressure, p);
      CGEventSetDoubleValueField(event, kCGTabletEventTiltX, tilt_field(tilt_x));
      CGEventSetDoubleValueField(event, kCGTabletEventTiltY, tilt_field(tilt_y));
      // Twist is passed through as raw degrees, unlike tilt, which is scaled.
      CGEventSetDoubleValueField(event, kCGTabletEventRotation, static_cast<double>(twist));
      CGEventSetIntegerValueField(event, kCGTabletEventDeviceID, 1);
      CGEventPost(kCGHIDEventTap, event);
    }
    const auto finished = std::chrono::steady_clock::now();
    if (event != nullptr) CFRelease(event);
    return std::chrono::duration<double, std::micro>(finished - started).count();
  });
}

void MacInjector::send_hotkey(std::string_view name) {
  // Malformed UTF-8 makes normalisation fail, and the call does nothing. An unknown name also does
  // nothing.
  const auto normalised = trim_and_lower(name);
  if (!normalised) return;
  const auto it = std::find_if(kHotkeys.begin(), kHotkeys.end(),
                               [&](const Hotkey& h) { return h.name == *normalised; });
  if (it == kHotkeys.end()) return;
  // Every hotkey is a full press: key down then key up with the same flags.
  post_key(it->key, it->flags, true);
  post_key(it->key, it->flags, false);
}

void MacInjector::refresh_displays() {
  std::array<CGDirectDisplayID, kMaxDisplays> ids{};
  std::uint32_t count = 0;
  // On error or zero displays the previous list stays in place.
  if (CGGetActiveDisplayList(kMaxDisplays, ids.data(), &count) != kCGErrorSuccess || count == 0) {
    return;
  }
  // The count is capped to the buffer size in case the query reports more than it wrote.
  count = std::min(count, kMaxDisplays);
  const CGDirectDisplayID main_id = CGMainDisplayID();

  std::vector<DisplayInfo> displays;
  displays.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const CGRect bounds = CGDisplayBounds(ids[i]);
    DisplayInfo info;
    // Each bound is rounded with saturation, so very large or NaN coordinates cannot overflow.
    info.left = round_to_int32(bounds.origin.x);
    info.top = round_to_int32(bounds.origin.y);
    info.width = round_to_int32(bounds.size.width);
    info.height = round_to_int32(bounds.size.height);
    info.primary = ids[i] == main_id;
    // Stable insertion by (left, top): equal records keep the reported order.
    auto pos = std::upper_bound(displays.begin(), displays.end(), info,
                                [](const DisplayInfo& a, const DisplayInfo& b) {
                                  // Ordering by left and then top: displays at x 1920 and x 0 end
                                  // up with the x 0 one first. upper_bound inserts after equal
                                  // keys.
                                  return a.left != b.left ? a.left < b.left : a.top < b.top;
                                });
    displays.insert(pos, std::move(info));
  }
  // Ids and names are assigned after sorting, so id 0 and "Display 1" always denote the leftmost
  // display.
  for (std::size_t k = 0; k < displays.size(); ++k) {
    displays[k].id = static_cast<std::int32_t>(k);
    displays[k].name = display_name(displays[k].id, displays[k].primary);
  }
  state_.replace_displays(std::move(displays));
}

std::string MacInjector::pressure_support() const { return "full"; }

}  // namespace zorvik
