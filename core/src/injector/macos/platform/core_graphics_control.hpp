#pragma once
// Controls and record of the CoreGraphics stand-in used on non-Apple builds:
// tests set the display configuration and make calls fail, then read back every
// event the code under test posted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zorvik::cg_control {

struct DisplayEntry {
  std::uint32_t id = 0;
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// Displays in the order the display query reports them; main_id names the main
// display (it need not be among them). An empty list makes the query report zero displays.
void set_displays(std::vector<DisplayEntry> displays, std::uint32_t main_id);
// The display query returns an error instead of the list.
void set_display_query_fails(bool fails);
// Every event creation returns null while set.
void set_event_creation_fails(bool fails);
// The next `count` event creations (mouse or keyboard) return null.
void fail_next_event_creations(std::size_t count);
// Default configuration (main display 1 at 0,0 2560x1600), no failures, empty record.
void reset();

enum class EventKind { Mouse, Keyboard };

struct FieldValue {
  std::uint32_t field = 0;
  bool is_integer = false;
  std::int64_t integer = 0;
  double real = 0.0;
};

struct PostedEvent {
  EventKind kind = EventKind::Mouse;
  std::uint32_t type = 0;   // CGEventType; key down 10, key up 11 for keyboard events
  double x = 0.0;           // mouse events only
  double y = 0.0;
  std::uint32_t button = 0;
  std::vector<FieldValue> fields;  // in the order they were set
  bool flags_set = false;
  std::uint64_t flags = 0;
  std::uint32_t tap = 0;
  std::uint16_t key_code = 0;  // keyboard events only
  bool key_down = false;

  // The last value set for a field, if any.
  std::optional<double> real_field(std::uint32_t field) const;
  std::optional<std::int64_t> integer_field(std::uint32_t field) const;
};

// Every posted event, oldest first (the record keeps the most recent kMaxRecorded).
inline constexpr std::size_t kMaxRecorded = 20000;
std::vector<PostedEvent> posted_events();
void clear_posted_events();
// Events created and not yet released.
std::size_t live_events();

// When ZORVIK_CG_EVENT_LOG names a file, each posted event is also appended to
// it as one JSON line.
inline constexpr const char* kEventLogVariable = "ZORVIK_CG_EVENT_LOG";

}  // namespace zorvik::cg_control
