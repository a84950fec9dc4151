/*
 * Serializes a WsServerMessage into one JSON object. encode_server_message visits the variant,
 * writes the "type" member from tag_of, and then writes the alternative's members through the
 * matching append_fields overload. A new alternative needs both overloads, or the generic lambda
 * fails to compile.
 */
#include "zorvik/core/server_message.hpp"

#include <type_traits>

#include "zorvik/core/json_text.hpp"

namespace zorvik {

namespace {

// Writes a leading comma, which is valid because the "type" member is always written first.
void append_key(std::string& out, std::string_view key) {
  out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

void append_optional_double(std::string& out, std::string_view key,
                            const std::optional<double>& value) {
  // An empty optional writes nothing, neither key nor value.
  if (!value) return;
  append_key(out, key);
  append_json_double(out, *value);
}

void append_fields(std::string& out, const WsServerMessage::Init& init) {
  append_key(out, "monitors");
  out.push_back('[');
  bool first = true;
  for (const auto& display : init.monitors) {
    // Commas go only between displays, so an empty list writes [].
    if (!first) out.push_back(',');
    first = false;
    append_json_display_info(out, display);
  }
  out.push_back(']');
  append_key(out, "active_monitor");
  out += std::to_string(init.active_monitor);
  append_key(out, "has_pt_pen");
  out += init.has_pt_pen ? "true" : "false";
  // Optional members are left out when unset rather than written as null.
  if (init.server_wifi_ip) {
    append_key(out, "server_wifi_ip");
    append_json_string(out, *init.server_wifi_ip);
  }
  if (init.server_port) {
    append_key(out, "server_port");
    out += std::to_string(*init.server_port);
  }
}

void append_fields(std::string& out, const WsServerMessage::Pong& pong) {
  append_key(out, "time");
  out += std::to_string(pong.time);
  append_optional_double(out, "client_perf", pong.client_perf);
  append_optional_double(out, "rtt_ms", pong.rtt_ms);
  append_optional_double(out, "jitter_ms", pong.jitter_ms);
  append_optional_double(out, "packet_rate_hz", pong.packet_rate_hz);
  append_optional_double(out, "inject_us", pong.inject_us);
}

void append_fields(std::string& out, const WsServerMessage::MonitorChanged& changed) {
  append_key(out, "active_monitor");
  out += std::to_string(changed.active_monitor);
}

std::string_view tag_of(const WsServerMessage::Init&) { return "init"; }
std::string_view tag_of(const WsServerMessage::Pong&) { return "pong"; }
std::string_view tag_of(const WsServerMessage::MonitorChanged&) { return "monitor_changed"; }

}  // namespace

std::string encode_server_message(const WsServerMessage& message) {
  std::string out;
  // A starting capacity only; longer messages simply grow the string.
  out.reserve(128);
  std::visit(
      [&out](const auto& variant) {
        out += "{\"type\":";
        append_json_string(out, tag_of(variant));
        append_fields(out, variant);
        out.push_back('}');
      },
      message.value);
  return out;
}

}  // namespace zorvik
