#include "zorvik/core/client_message.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "zorvik/core/client_text.hpp"
#include "zorvik/core/json_text.hpp"

namespace zorvik {

namespace {

using json = nlohmann::json;

// Arrays and objects nest at most this deep, the message itself included.
constexpr int kMaxDepth = 127;

// The top level of a message as read: the members of an object in order
// (duplicates kept, so they can be refused), the elements of an array, or a
// lone scalar.
struct TopLevel {
  enum class Kind { Scalar, Object, Array };
  Kind kind = Kind::Scalar;
  std::vector<std::pair<std::string, json>> members;
  std::vector<json> elements;
  json scalar;
};

// Every key some variant reads at the top level, the tag included. Members
// with other keys are ignored by every variant, so they are never built.
bool is_read_key(std::string_view key) {
  static constexpr std::array<std::string_view, 18> kKeys{
      "type", "info",   "time",  "client_perf", "rtt",    "id",     "enabled", "key",   "action",
      "x",    "y",      "pressure", "button",   "tiltX",  "tilt_x", "tiltY",   "tilt_y", "roll"};
  for (auto k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

// The members of `info` that the sessions read (read_client_info).
bool is_info_key(std::string_view key) {
  return key == "extended_logging" || key == "device" || key == "is_usb" || key == "host";
}

// The most elements an array-form message can use: the tag and the eight
// fields of a pointer. Further elements only count.
constexpr std::size_t kMaxReadElements = 9;

// Builds the top level from the parser's events, keeping only what the
// variants can read: a field's scalar value as it is, a container where a
// scalar belongs as an empty one of its kind (enough to name it in the
// error), and of `info` only the members read_client_info looks at. The
// rest is checked for syntax and depth and then dropped, so a large message
// costs no more memory than a small one.
class TopLevelReader final : public nlohmann::json_sax<json> {
 public:
  TopLevel top;
  std::string error;
  bool failed = false;

  bool null() override { return add(json(nullptr)); }
  bool boolean(bool value) override { return add(json(value)); }
  bool number_integer(number_integer_t value) override {
    // The parser only reports negative integers here; "-0" is read as the
    // float minus zero.
    if (value == 0) return add(json(-0.0));
    return add(json(value));
  }
  bool number_unsigned(number_unsigned_t value) override { return add(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(json(value)); }
  bool string(string_t& value) override {
    if (!target_kept()) return add_dropped();
    return add(json(std::move(value)));
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool key(string_t& value) override {
    key_ = std::move(value);
    return true;
  }
  bool start_object(std::size_t) override { return open(json::value_t::object); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    if (failed) return false;
    if (complete_) return fail("trailing characters");
    if (ex.id == 406) return fail("number out of range");
    std::string message = ex.what();
    if (message.find("unexpected end of input") != std::string::npos) {
      return fail("EOF while parsing a value");
    }
    // The message need not echo the client's bytes back.
    const std::string echo = "; last read: '" + last_token + "'";
    if (auto at = message.find(echo); at != std::string::npos) message.erase(at, echo.size());
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto end = message.find("] "); !message.empty() && message[0] == '[' &&
                                       end != std::string::npos) {
      message.erase(0, end + 2);
    }
    return fail(std::move(message));
  }

 private:
  // An open container below the top level: where its values go (nothing
  // when they are dropped), and whether it is `info` itself.
  struct Frame {
    json* container = nullptr;
    bool is_info = false;
  };

  enum class Slot { Drop, Keep, Info };

  bool fail(std::string message) {
    failed = true;
    error = std::move(message);
    return false;
  }

  // What becomes of the next value at the current position.
  Slot slot() const {
    if (depth_ <= 0) return Slot::Keep;
    if (frames_.empty()) {
      if (top.kind == TopLevel::Kind::Object) {
        if (!is_read_key(key_)) return Slot::Drop;
        return key_ == "info" ? Slot::Info : Slot::Keep;
      }
      // Array form: the element after the tag is `info` for a client_info.
      const std::size_t index = top.elements.size();
      if (index >= kMaxReadElements) return Slot::Drop;
      return index == 1 ? Slot::Info : Slot::Keep;
    }
    const Frame& parent = frames_.back();
    if (parent.is_info && is_info_key(key_)) return Slot::Keep;
    return Slot::Drop;
  }

  bool target_kept() const { return slot() != Slot::Drop; }

  // Stores a value at the current position; the slot's address, or nothing
  // when the value is dropped.
  json* insert(json value) {
    if (depth_ == 0) {
      top.kind = TopLevel::Kind::Scalar;
      top.scalar = std::move(value);
      return &top.scalar;
    }
    if (frames_.empty()) {
      if (top.kind == TopLevel::Kind::Object) {
        if (!is_read_key(key_)) return nullptr;
        top.members.emplace_back(std::move(key_), std::move(value));
        return &top.members.back().second;
      }
      // Dropped elements still count towards the array's length.
      if (top.elements.size() >= kMaxReadElements) value = nullptr;
      top.elements.push_back(std::move(value));
      return &top.elements.back();
    }
    const Frame& parent = frames_.back();
    if (!parent.is_info || !is_info_key(key_)) return nullptr;
    // A repeated member keeps its last value, as a document would.
    json& slot = (*parent.container)[key_];
    slot = std::move(value);
    return &slot;
  }

  bool add(json value) {
    insert(std::move(value));
    if (depth_ == 0) complete_ = true;
    return true;
  }

  bool add_dropped() {
    // Array form: a dropped element is still an element.
    if (depth_ > 0 && frames_.empty() && top.kind == TopLevel::Kind::Array) top.elements.emplace_back();
    return true;
  }

  bool open(json::value_t kind) {
    if (depth_ == 0) {
      top.kind = kind == json::value_t::object ? TopLevel::Kind::Object : TopLevel::Kind::Array;
      depth_ = 1;
      return true;
    }
    if (depth_ >= kMaxDepth) return fail("recursion limit exceeded");
    Frame frame;
    switch (slot()) {
      case Slot::Drop:
        add_dropped();
        break;
      case Slot::Info:
        // `info` keeps its kind; of an object only the members read later.
        frame.container = insert(json(kind));
        frame.is_info = kind == json::value_t::object;
        break;
      case Slot::Keep:
        // Where a scalar belongs (or inside `info`, where only texts and
        // booleans count) a container is only named in an error, or makes
        // the member absent: an empty one of its kind says as much.
        insert(frames_.empty() ? json(kind) : json(nullptr));
        break;
    }
    if (!frame.is_info) frame.container = nullptr;
    frames_.push_back(frame);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (!frames_.empty()) frames_.pop_back();
    if (depth_ == 0) complete_ = true;
    return true;
  }

  std::string key_;
  std::vector<Frame> frames_;
  int depth_ = 0;
  bool complete_ = false;
};

// How a value is named in a type error: `integer `5``, `string "x"`, `map`.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: {
      std::string out = "floating point `";
      append_json_double(out, value.get<double>());
      return out + "`";
    }
    case json::value_t::string: {
      std::string out = "string ";
      append_json_string(out, value.get_ref<const std::string&>());
      return out;
    }
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const json& value, std::string_view expected) {
  return Error{"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

Error invalid_value(const json& value, std::string_view expected) {
  return Error{"invalid value: " + describe(value) + ", expected " + std::string(expected)};
}

// Nearest 32-bit float; magnitudes beyond its range become infinite
// (a plain cast would be undefined there).
float narrow_to_float(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two: from here
  // on, rounding to nearest gives infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  const double magnitude = std::fabs(value);
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (magnitude >= kOverflow) {
    return std::signbit(value) ? -std::numeric_limits<float>::infinity()
                               : std::numeric_limits<float>::infinity();
  }
  if (magnitude > kMax) {
    return std::signbit(value) ? -std::numeric_limits<float>::max()
                               : std::numeric_limits<float>::max();
  }
  return static_cast<float>(value);
}

using FieldError = std::optional<Error>;

FieldError read_text(const json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

FieldError read_bool(const json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

FieldError read_i32(const json& value, std::int32_t& out) {
  constexpr std::string_view kExpected = "i32";
  if (value.type() == json::value_t::number_unsigned) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return invalid_value(value, kExpected);
    }
    out = static_cast<std::int32_t>(number);
    return std::nullopt;
  }
  if (value.type() == json::value_t::number_integer) {
    const auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
      return invalid_value(value, kExpected);
    }
    out = static_cast<std::int32_t>(number);
    return std::nullopt;
  }
  return invalid_type(value, kExpected);
}

FieldError read_u8(const json& value, std::uint8_t& out) {
  constexpr std::string_view kExpected = "u8";
  if (value.type() == json::value_t::number_unsigned) {
    const auto number = value.get<std::uint64_t>();
    if (number > 255) return invalid_value(value, kExpected);
    out = static_cast<std::uint8_t>(number);
    return std::nullopt;
  }
  if (value.type() == json::value_t::number_integer) {
    const auto number = value.get<std::int64_t>();
    if (number < 0 || number > 255) return invalid_value(value, kExpected);
    out = static_cast<std::uint8_t>(number);
    return std::nullopt;
  }
  return invalid_type(value, kExpected);
}

FieldError read_f32(const json& value, float& out) {
  switch (value.type()) {
    case json::value_t::number_unsigned:
      out = static_cast<float>(value.get<std::uint64_t>());
      return std::nullopt;
    case json::value_t::number_integer:
      out = static_cast<float>(value.get<std::int64_t>());
      return std::nullopt;
    case json::value_t::number_float:
      out = narrow_to_float(value.get<double>());
      return std::nullopt;
    default:
      return invalid_type(value, "f32");
  }
}

FieldError read_f64(const json& value, double& out) {
  switch (value.type()) {
    case json::value_t::number_unsigned:
      out = static_cast<double>(value.get<std::uint64_t>());
      return std::nullopt;
    case json::value_t::number_integer:
      out = static_cast<double>(value.get<std::int64_t>());
      return std::nullopt;
    case json::value_t::number_float:
      out = value.get<double>();
      return std::nullopt;
    default:
      return invalid_type(value, "f64");
  }
}

// Null means absent for every optional field.
template <class T>
FieldError read_optional(const json& value, std::optional<T>& out,
                         FieldError (*read)(const json&, T&)) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T parsed{};
  if (auto error = read(value, parsed)) return error;
  out = parsed;
  return std::nullopt;
}

FieldError read_timestamp(const json& value, std::uint64_t& out) {
  auto result = read_lenient_timestamp(value);
  if (!result) return result.error();
  out = *result;
  return std::nullopt;
}

// A field of a variant: its key, an optional second name, whether it must
// be present, and how its value is read into the message.
template <class Message>
struct Field {
  std::string_view name;
  std::string_view alias;
  bool required;
  FieldError (*read)(Message&, const json&);
};

template <class Message>
struct VariantLayout;

template <>
struct VariantLayout<WsClientMessage::ClientInfo> {
  using M = WsClientMessage::ClientInfo;
  static constexpr std::string_view kName = "ClientInfo";
  static constexpr std::array<Field<M>, 1> kFields{{
      {"info", "", true,
       [](M& m, const json& v) -> FieldError {
         m.info = v;
         return std::nullopt;
       }},
  }};
};

template <>
struct VariantLayout<WsClientMessage::Ping> {
  using M = WsClientMessage::Ping;
  static constexpr std::string_view kName = "Ping";
  static constexpr std::array<Field<M>, 3> kFields{{
      {"time", "", true, [](M& m, const json& v) { return read_timestamp(v, m.time); }},
      {"client_perf", "", false,
       [](M& m, const json& v) { return read_optional<double>(v, m.client_perf, read_f64); }},
      {"rtt", "", false,
       [](M& m, const json& v) { return read_optional<double>(v, m.rtt, read_f64); }},
  }};
};

template <>
struct VariantLayout<WsClientMessage::SelectMonitor> {
  using M = WsClientMessage::SelectMonitor;
  static constexpr std::string_view kName = "SelectMonitor";
  static constexpr std::array<Field<M>, 1> kFields{{
      {"id", "", true, [](M& m, const json& v) { return read_i32(v, m.id); }},
  }};
};

template <>
struct VariantLayout<WsClientMessage::SetExtendedLogging> {
  using M = WsClientMessage::SetExtendedLogging;
  static constexpr std::string_view kName = "SetExtendedLogging";
  static constexpr std::array<Field<M>, 1> kFields{{
      {"enabled", "", true, [](M& m, const json& v) { return read_bool(v, m.enabled); }},
  }};
};

template <>
struct VariantLayout<WsClientMessage::Hotkey> {
  using M = WsClientMessage::Hotkey;
  static constexpr std::string_view kName = "Hotkey";
  static constexpr std::array<Field<M>, 1> kFields{{
      {"key", "", true, [](M& m, const json& v) { return read_text(v, m.key); }},
  }};
};

template <>
struct VariantLayout<WsClientMessage::Pointer> {
  using M = WsClientMessage::Pointer;
  static constexpr std::string_view kName = "Pointer";
  static constexpr std::array<Field<M>, 8> kFields{{
      {"action", "", true, [](M& m, const json& v) { return read_text(v, m.action); }},
      {"x", "", true, [](M& m, const json& v) { return read_f32(v, m.x); }},
      {"y", "", true, [](M& m, const json& v) { return read_f32(v, m.y); }},
      {"pressure", "", false,
       [](M& m, const json& v) { return read_optional<float>(v, m.pressure, read_f32); }},
      {"button", "", false,
       [](M& m, const json& v) { return read_optional<std::uint8_t>(v, m.button, read_u8); }},
      {"tiltX", "tilt_x", false,
       [](M& m, const json& v) { return read_optional<float>(v, m.tilt_x, read_f32); }},
      {"tiltY", "tilt_y", false,
       [](M& m, const json& v) { return read_optional<float>(v, m.tilt_y, read_f32); }},
      {"roll", "", false,
       [](M& m, const json& v) { return read_optional<float>(v, m.roll, read_f32); }},
  }};
};

constexpr std::array<std::string_view, 6> kTags{
    "client_info", "ping", "select_monitor", "set_extended_logging", "hotkey", "pointer"};

std::string plural_elements(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element" : " elements");
}

template <class M>
Result<WsClientMessage> read_object_fields(const TopLevel& top) {
  using Layout = VariantLayout<M>;
  M message{};
  std::array<bool, Layout::kFields.size()> seen{};
  for (const auto& [key, value] : top.members) {
    if (key == "type") continue;
    for (std::size_t i = 0; i < Layout::kFields.size(); ++i) {
      const auto& field = Layout::kFields[i];
      if (key != field.name && (field.alias.empty() || key != field.alias)) continue;
      if (seen[i]) return Error{"duplicate field `" + std::string(field.name) + "`"};
      seen[i] = true;
      if (auto error = field.read(message, value)) return std::move(*error);
      break;
    }
  }
  for (std::size_t i = 0; i < Layout::kFields.size(); ++i) {
    if (!seen[i] && Layout::kFields[i].required) {
      return Error{"missing field `" + std::string(Layout::kFields[i].name) + "`"};
    }
  }
  return WsClientMessage{std::move(message)};
}

template <class M>
Result<WsClientMessage> read_array_fields(const TopLevel& top) {
  using Layout = VariantLayout<M>;
  constexpr std::size_t kCount = Layout::kFields.size();
  const std::size_t given = top.elements.size() - 1;
  M message{};
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i >= given) {
      return Error{"invalid length " + std::to_string(i) + ", expected struct variant WsClientMessage::" +
                   std::string(Layout::kName) + " with " + plural_elements(kCount)};
    }
    if (auto error = Layout::kFields[i].read(message, top.elements[i + 1])) return std::move(*error);
  }
  if (given > kCount) {
    return Error{"invalid length " + std::to_string(given) + ", expected " +
                 plural_elements(kCount) + " in sequence"};
  }
  return WsClientMessage{std::move(message)};
}

template <class M>
Result<WsClientMessage> read_fields(const TopLevel& top) {
  return top.kind == TopLevel::Kind::Object ? read_object_fields<M>(top) : read_array_fields<M>(top);
}

// The index of the tag among the six, or an error for anything else.
Result<std::size_t> read_tag(const json& value) {
  if (!value.is_string()) return invalid_type(value, "variant identifier");
  const auto& tag = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (tag == kTags[i]) return i;
  }
  return Error{"unknown variant `" + tag +
               "`, expected one of `client_info`, `ping`, `select_monitor`, "
               "`set_extended_logging`, `hotkey`, `pointer`"};
}

// The float rule of timestamps: not finite, zero or negative give 0;
// otherwise rounded half away from zero and held below 2^64.
std::uint64_t timestamp_from_double(double value) {
  if (!std::isfinite(value) || value <= 0.0) return 0;
  const double rounded = std::round(value);
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A decimal float without sign: digits with an optional point (a digit on
// at least one side), an optional exponent; or inf, infinity, nan.
bool is_float_body(std::string_view text) {
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity") ||
      equals_ignoring_case(text, "nan")) {
    return true;
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

}  // namespace

Result<std::uint64_t> parse_timestamp_text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() &&
      digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size()) return value;
  }

  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (is_float_body(body)) {
    double value = 0.0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // Tiny magnitudes read as zero and huge ones as infinite: both give 0.
      return std::uint64_t{0};
    }
    if (ec == std::errc() && end == body.data() + body.size()) {
      return timestamp_from_double(negative ? -value : value);
    }
  }
  return Error{"invalid timestamp string: " + std::string(text)};
}

Result<std::uint64_t> read_lenient_timestamp(const nlohmann::json& value) {
  switch (value.type()) {
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case json::value_t::number_integer: {
      const auto number = value.get<std::int64_t>();
      return number < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(number);
    }
    case json::value_t::number_float:
      return timestamp_from_double(value.get<double>());
    case json::value_t::string:
      return parse_timestamp_text(value.get_ref<const std::string&>());
    default:
      return invalid_type(value, "an integer or floating-point millisecond timestamp");
  }
}

Result<WsClientMessage> decode_client_message(std::string_view text) {
  // The parser would skip a byte order mark; it is not white space, so the
  // text is not a single JSON value.
  if (text.substr(0, 3) == "\xef\xbb\xbf") return Error{"expected value"};
  // The parser takes a NUL byte for the end of the input. JSON never holds a
  // raw one, so from there on nothing is white space.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    if (json::accept(before)) return Error{"trailing characters"};
    auto prefix = decode_client_message(before);
    if (!prefix) return prefix.error();
    return Error{"EOF while parsing a value"};
  }
  TopLevelReader reader;
  bool parsed = false;
  try {
    parsed = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    return Error{ex.what()};
  }
  if (reader.failed) return Error{reader.error};
  if (!parsed) return Error{"invalid JSON"};

  const TopLevel& top = reader.top;
  std::optional<std::size_t> tag;
  switch (top.kind) {
    case TopLevel::Kind::Scalar:
      return invalid_type(top.scalar, "internally tagged enum WsClientMessage");
    case TopLevel::Kind::Object:
      for (const auto& [key, value] : top.members) {
        if (key != "type") continue;
        if (tag) return Error{"duplicate field `type`"};
        auto index = read_tag(value);
        if (!index) return index.error();
        tag = *index;
      }
      break;
    case TopLevel::Kind::Array:
      if (!top.elements.empty()) {
        auto index = read_tag(top.elements.front());
        if (!index) return index.error();
        tag = *index;
      }
      break;
  }
  if (!tag) return Error{"missing field `type`"};

  switch (*tag) {
    case 0:
      return read_fields<WsClientMessage::ClientInfo>(top);
    case 1:
      return read_fields<WsClientMessage::Ping>(top);
    case 2:
      return read_fields<WsClientMessage::SelectMonitor>(top);
    case 3:
      return read_fields<WsClientMessage::SetExtendedLogging>(top);
    case 4:
      return read_fields<WsClientMessage::Hotkey>(top);
    default:
      return read_fields<WsClientMessage::Pointer>(top);
  }
}

ClientInfoFields read_client_info(const nlohmann::json& info) {
  ClientInfoFields fields;
  if (!info.is_object()) return fields;
  auto boolean = [&info](const char* key) -> std::optional<bool> {
    auto it = info.find(key);
    if (it == info.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto text = [&info](const char* key) -> std::optional<std::string> {
    auto it = info.find(key);
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  fields.extended_logging = boolean("extended_logging");
  fields.device = text("device");
  fields.is_usb = boolean("is_usb");
  fields.host = text("host");
  if (fields.device) fields.device = cap_client_text(std::move(*fields.device));
  if (fields.host) fields.host = cap_client_text(std::move(*fields.host));
  return fields;
}

}  // namespace zorvik
