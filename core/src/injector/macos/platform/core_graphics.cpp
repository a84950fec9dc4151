// The CoreGraphics stand-in for builds without the framework. It behaves like a
// small event system: events are created, filled, posted into a record (and
// optionally a JSON-lines file) and released; displays come from a
// configuration the tests can change.
#if !defined(__APPLE__)

#include "platform/core_graphics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core_graphics_control.hpp"

using zorvik::cg_control::DisplayEntry;
using zorvik::cg_control::EventKind;
using zorvik::cg_control::FieldValue;
using zorvik::cg_control::PostedEvent;

// Object behind a CGEventRef: just the data that is copied into the record when the event is
// posted.
struct CGEventStandIn {
  PostedEvent data;
};

namespace {

struct StandIn {
  std::mutex mutex;
  std::vector<DisplayEntry> displays;
  CGDirectDisplayID main_id = 1;
  bool query_fails = false;
  bool creation_fails = false;
  std::size_t failures_pending = 0;
  std::deque<PostedEvent> record;
  std::size_t live = 0;

  StandIn() { set_defaults(); }

  // Restores the display and failure settings only; neither the record nor the live count is
  // touched here.
  void set_defaults() {
    displays = {DisplayEntry{1, 0.0, 0.0, 2560.0, 1600.0}};
    main_id = 1;
    query_fails = false;
    creation_fails = false;
    failures_pending = 0;
  }
};

StandIn& stand_in() {
  static StandIn* instance = new StandIn();  // never destroyed: events may be posted during exit
  return *instance;
}

// A blanket failure wins over the countdown, so pending failures are not used up while it is set.
// live grows only on success, and the allocation happens after the lock is released.
CGEventRef create_event(PostedEvent data) {
  auto& s = stand_in();
  {
    std::lock_guard lock(s.mutex);
    if (s.creation_fails) return nullptr;
    if (s.failures_pending > 0) {
      --s.failures_pending;
      return nullptr;
    }
    ++s.live;
  }
  return new CGEventStandIn{std::move(data)};
}

nlohmann::ordered_json json_number(const FieldValue& v) {
  // The value is written as the JSON integer or the real number, whichever the field holds.
  if (v.is_integer) return v.integer;
  return v.real;  // a non-finite value is written as null
}

// Keyboard lines carry key and down; mouse lines carry type, position, button and a fields object.
// Field numbers become decimal string keys, so fields 2 and 19 give keys "2" and "19". Setting a
// field twice leaves only its last value, which matches real_field. flags and tap are written for
// both kinds, with flags 0 when none were set.
std::string event_json_line(const PostedEvent& e) {
  nlohmann::ordered_json j;
  if (e.kind == EventKind::Keyboard) {
    j["key"] = e.key_code;
    j["down"] = e.key_down;
  } else {
    j["type"] = e.type;
    j["x"] = e.x;
    j["y"] = e.y;
    j["button"] = e.button;
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& f : e.fields) fields[std::to_string(f.field)] = json_number(f);
    j["fields"] = std::move(fields);
  }
  j["flags"] = e.flags;
  j["tap"] = e.tap;
  return j.dump() + "\n";
}

// One write with O_APPEND per line, so lines from several threads or
// processes never interleave.
void append_to_event_log(const PostedEvent& e) {
  // The variable is read on every post. When it is unset or empty, logging is off.
  const char* path = std::getenv(zorvik::cg_control::kEventLogVariable);
  if (path == nullptr || *path == '\0') return;
  const std::string line = event_json_line(e);
  // The file is opened and closed for each line and created if needed. An open failure drops the
  // line without affecting the in-memory record.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    // An interrupted write is retried. An error or a zero-byte write stops the loop, which can
    // leave a partial line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" {

CGError CGGetActiveDisplayList(std::uint32_t maxDisplays, CGDirectDisplayID* activeDisplays,
                               std::uint32_t* displayCount) {
  auto& s = stand_in();
  std::lock_guard lock(s.mutex);
  // A failing query still reports zero displays when a count pointer is given.
  if (s.query_fails) {
    if (displayCount != nullptr) *displayCount = 0;
    return kCGErrorFailure;
  }
  const auto available = static_cast<std::uint32_t>(s.displays.size());
  // With no array the call only reports how many displays there are.
  const std::uint32_t count = activeDisplays == nullptr ? available : std::min(available, maxDisplays);
  if (activeDisplays != nullptr) {
    for (std::uint32_t i = 0; i < count; ++i) activeDisplays[i] = s.displays[i].id;
  }
  if (displayCount != nullptr) *displayCount = count;
  return kCGErrorSuccess;
}

CGDirectDisplayID CGMainDisplayID(void) {
  auto& s = stand_in();
  std::lock_guard lock(s.mutex);
  return s.main_id;
}

// An id that is not configured gets an all-zero rectangle.
CGRect CGDisplayBounds(CGDirectDisplayID display) {
  auto& s = stand_in();
  std::lock_guard lock(s.mutex);
  for (const auto& d : s.displays) {
    if (d.id == display) return CGRect{{d.x, d.y}, {d.width, d.height}};
  }
  return CGRect{{0.0, 0.0}, {0.0, 0.0}};
}

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef, CGEventType mouseType,
                                   CGPoint mouseCursorPosition, CGMouseButton mouseButton) {
  PostedEvent data;
  data.kind = EventKind::Mouse;
  data.type = mouseType;
  data.x = mouseCursorPosition.x;
  data.y = mouseCursorPosition.y;
  data.button = mouseButton;
  return create_event(std::move(data));
}

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef, CGKeyCode virtualKey, bool keyDown) {
  PostedEvent data;
  data.kind = EventKind::Keyboard;
  data.type = keyDown ? kCGEventKeyDown : kCGEventKeyUp;
  data.key_code = virtualKey;
  data.key_down = keyDown;
  return create_event(std::move(data));
}

// Fields are appended rather than replaced, so a field set twice appears twice in order and
// lookups take the last one.
void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, std::int64_t value) {
  if (event == nullptr) return;
  event->data.fields.push_back(FieldValue{field, true, value, 0.0});
}

void CGEventSetDoubleValueField(CGEventRef event, CGEventField field, double value) {
  if (event == nullptr) return;
  event->data.fields.push_back(FieldValue{field, false, 0, value});
}

void CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
  if (event == nullptr) return;
  event->data.flags_set = true;
  event->data.flags = flags;
}

// The event data is copied, so the caller still owns the event and must release it. Logging
// happens under the mutex, so within one process the file lines follow the record order.
void CGEventPost(CGEventTapLocation tap, CGEventRef event) {
  if (event == nullptr) return;
  PostedEvent posted = event->data;
  posted.tap = tap;
  auto& s = stand_in();
  std::lock_guard lock(s.mutex);
  append_to_event_log(posted);
  s.record.push_back(std::move(posted));
  while (s.record.size() > zorvik::cg_control::kMaxRecorded) s.record.pop_front();
}

void CFRelease(CFTypeRef cf) {
  if (cf == nullptr) return;
  // Events are the only objects this stand-in hands out.
  delete static_cast<const CGEventStandIn*>(cf);
  auto& s = stand_in();
  std::lock_guard lock(s.mutex);
  --s.live;
}

}  // extern "C"

namespace zorvik::cg_control {

void set_displays(std::vector<DisplayEntry> displays, std::uint32_t main_id) {
  auto& s = stand_in();
  std::lock_guard lock(s.mutex);
  s.displays = std::move(displays);
  s.main_id = main_id;
}

void set_display_query_fails(bool fails) {
  auto& s = stand_in();
  std::lock_guard lock(s.mutex);
  s.query_fails = fails;
}

void set_event_creation_fails(bool fails) {
  auto& s = stand_in();
  std::lock_guard lock(s.mutex);
  s.creation_fails = fails;
}

// This replaces any pending count rather than adding to it: calling it with 2 and then 3 leaves 3.
void fail_next_event_creations(std::size_t count) {
  auto& s = stand_in();
  std::lock_guard lock(s.mutex);
  s.failures_pending = count;
}

// The live count is not reset, so leak checks should compare values taken before and after.
void reset() {
  auto& s = stand_in();
  std::lock_guard lock(s.mutex);
  s.set_defaults();
  s.record.clear();
}

// Returns a copy, so later posts do not change the returned vector.
std::vector<PostedEvent> posted_events() {
  auto& s = stand_in();
  std::lock_guard lock(s.mutex);
  return {s.record.begin(), s.record.end()};
}

void clear_posted_events() {
  auto& s = stand_in();
  std::lock_guard lock(s.mutex);
  s.record.clear();
}

std::size_t live_events() {
  auto& s = stand_in();
  std::lock_guard lock(s.mutex);
  return s.live;
}

// The search runs from the newest field back; an integer value is widened to double.
std::optional<double> PostedEvent::real_field(std::uint32_t field) const {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->field == field) return it->is_integer ? static_cast<double>(it->integer) : it->real;
  }
  return std::nullopt;
}

// Only the last value set counts: if it was a double, the result is empty even when an earlier
// integer exists.
std::optional<std::int64_t> PostedEvent::integer_field(std::uint32_t field) const {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->field == field) {
      if (it->is_integer) return it->integer;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace zorvik::cg_control

#endif  // !__APPLE__
