// decode_client_message over any text: it accepts only strict JSON, never
// throws, and a decoded message written out again (object and array form)
// decodes to the same message.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "zorvik/core/client_message.hpp"

using namespace zorvik;
using json = nlohmann::ordered_json;

namespace {

// An empty optional becomes JSON null and a present one its value's JSON, so the non-float
// optionals (client_perf, rtt, button) appear as null rather than being left out.
template <class T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// The message's fields in declaration order, as the array form lists them.
struct Encoded {
  std::string tag;
  // Key and value pairs in declaration order: the object form uses the keys, while the array form
  // uses only the values, by position.
  std::vector<std::pair<std::string, json>> fields;
  bool finite = true;  // every float field finite, so JSON can carry it
};

// Each branch sets the tag the decoder expects and lists that alternative's fields. The last
// branch takes every alternative not named above and writes it as a pointer message.
Encoded encode(const WsClientMessage& message) {
  Encoded e;
  // Widening a float to double is exact, so a finite value decodes back to the same float. NaN or
  // infinity clears `finite`, because JSON cannot carry it.
  auto add_float = [&e](const char* key, std::optional<float> v) {
    if (v && !std::isfinite(*v)) e.finite = false;
    e.fields.emplace_back(key, v ? json(static_cast<double>(*v)) : json(nullptr));
  };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, WsClientMessage::ClientInfo>) {
          e.tag = "client_info";
          e.fields.emplace_back("info", json(m.info));
        } else if constexpr (std::is_same_v<T, WsClientMessage::Ping>) {
          e.tag = "ping";
          e.fields.emplace_back("time", json(m.time));
          e.fields.emplace_back("client_perf", optional_json(m.client_perf));
          e.fields.emplace_back("rtt", optional_json(m.rtt));
        } else if constexpr (std::is_same_v<T, WsClientMessage::SelectMonitor>) {
          e.tag = "select_monitor";
          e.fields.emplace_back("id", json(m.id));
        } else if constexpr (std::is_same_v<T, WsClientMessage::SetExtendedLogging>) {
          e.tag = "set_extended_logging";
          e.fields.emplace_back("enabled", json(m.enabled));
        } else if constexpr (std::is_same_v<T, WsClientMessage::Hotkey>) {
          e.tag = "hotkey";
          e.fields.emplace_back("key", json(m.key));
        } else {
          e.tag = "pointer";
          e.fields.emplace_back("action", json(m.action));
          add_float("x", m.x);
          add_float("y", m.y);
          add_float("pressure", m.pressure);
          e.fields.emplace_back("button", optional_json(m.button));
          add_float("tiltX", m.tilt_x);
          add_float("tiltY", m.tilt_y);
          add_float("roll", m.roll);
        }
      },
      message.value);
  return e;
}

std::string object_form(const Encoded& e) {
  // ordered_json keeps insertion order, so the dump writes "type" after every field.
  json j = json::object();
  // The tag last: it may stand anywhere.
  for (const auto& [key, value] : e.fields) j[key] = value;
  j["type"] = e.tag;
  return j.dump();
}

std::string array_form(const Encoded& e) {
  // The tag comes first, then the bare values. For example, a ping gives ["ping", time,
  // client_perf, rtt], with null for an absent optional.
  json j = json::array({e.tag});
  for (const auto& field : e.fields) j.push_back(field.second);
  return j.dump();
}

bool same(const WsClientMessage& a, const WsClientMessage& b) {
  // Comparing indices first ensures that std::get<T> on `b` names the alternative `b` actually
  // holds.
  if (a.value.index() != b.value.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b.value);
        if constexpr (std::is_same_v<T, WsClientMessage::ClientInfo>) {
          return x.info == y.info;
        } else if constexpr (std::is_same_v<T, WsClientMessage::Ping>) {
          return x.time == y.time && x.client_perf == y.client_perf && x.rtt == y.rtt;
        } else if constexpr (std::is_same_v<T, WsClientMessage::SelectMonitor>) {
          return x.id == y.id;
        } else if constexpr (std::is_same_v<T, WsClientMessage::SetExtendedLogging>) {
          return x.enabled == y.enabled;
        } else if constexpr (std::is_same_v<T, WsClientMessage::Hotkey>) {
          return x.key == y.key;
        } else {
          // Exact float equality is meaningful here, because only messages whose floats are all
          // finite reach this comparison.
          return x.action == y.action && x.x == y.x && x.y == y.y && x.pressure == y.pressure &&
                 x.button == y.button && x.tilt_x == y.tilt_x && x.tilt_y == y.tilt_y && x.roll == y.roll;
        }
      },
      a.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = decode_client_message(text);
  if (!decoded) {
    // A rejection must still explain itself: an empty error message is a finding.
    ZORVIK_FUZZ_CHECK(!decoded.error().message.empty());
    return 0;
  }
  // Whatever the reader accepts is strict JSON.
  ZORVIK_FUZZ_CHECK(nlohmann::json::accept(text));

  // The result is discarded. The call only has to return without crashing on whatever info text
  // was accepted.
  if (const auto* info = std::get_if<WsClientMessage::ClientInfo>(&decoded->value)) {
    (void)read_client_info(info->info);
  }

  const Encoded encoded = encode(*decoded);
  // A non-finite float cannot be written as JSON, so the round trip is skipped.
  if (!encoded.finite) return 0;
  for (const std::string& again : {object_form(encoded), array_form(encoded)}) {
    const auto reread = decode_client_message(again);
    // This is printed before the check, because the check aborts and the rejected encoding would
    // otherwise be lost.
    if (!reread) std::fprintf(stderr, "rejected: %s\n%s\n", again.c_str(), reread.error().message.c_str());
    ZORVIK_FUZZ_CHECK(reread.ok());
    ZORVIK_FUZZ_CHECK(same(*decoded, *reread));
  }
  return 0;
}
