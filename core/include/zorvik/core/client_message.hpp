#pragma once
// What a client says in words: one JSON object tagged by "type".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "zorvik/core/result.hpp"

namespace zorvik {

struct WsClientMessage {
  struct ClientInfo {
    nlohmann::json info;  // any JSON value, null included
  };
  struct Ping {
    std::uint64_t time = 0;
    std::optional<double> client_perf;
    std::optional<double> rtt;
  };
  struct SelectMonitor {
    std::int32_t id = 0;
  };
  struct SetExtendedLogging {
    bool enabled = false;
  };
  struct Hotkey {
    std::string key;
  };
  struct Pointer {
    std::string action;
    float x = 0.0f;
    float y = 0.0f;
    std::optional<float> pressure;
    std::optional<std::uint8_t> button;
    std::optional<float> tilt_x;  // "tiltX", also "tilt_x"
    std::optional<float> tilt_y;  // "tiltY", also "tilt_y"
    std::optional<float> roll;
  };

  std::variant<ClientInfo, Ping, SelectMonitor, SetExtendedLogging, Hotkey, Pointer> value;
};

// Strict JSON, "type" anywhere, unknown members ignored, null meaning absent.
Result<WsClientMessage> decode_client_message(std::string_view text);
Result<std::uint64_t> read_lenient_timestamp(const nlohmann::json& value);
Result<std::uint64_t> parse_timestamp_text(std::string_view text);

// The members of a ClientInfo's `info` that the sessions read; each is
// absent when missing or of another JSON type, all absent when `info` is not
// an object. The two texts are capped by cap_client_text.
struct ClientInfoFields {
  std::optional<bool> extended_logging;
  std::optional<std::string> device;
  std::optional<bool> is_usb;
  std::optional<std::string> host;
};
ClientInfoFields read_client_info(const nlohmann::json& info);

}  // namespace zorvik
