/*
 * The three kinds of message the server sends a client, held in one variant, and the single
 * encoder that writes whichever kind is held as compact JSON.
 */
#pragma once
// What the server tells a client: compact JSON, "type" first.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvik/core/display.hpp"

namespace zorvik {

struct WsServerMessage {
  struct Init {
    std::vector<DisplayInfo> monitors;
    std::int32_t active_monitor = 0;
    bool has_pt_pen = true;
    std::optional<std::string> server_wifi_ip;
    std::optional<std::uint16_t> server_port;
  };
  struct Pong {
    std::uint64_t time = 0;
    std::optional<double> client_perf;
    std::optional<double> rtt_ms;
    std::optional<double> jitter_ms;
    std::optional<double> packet_rate_hz;
    std::optional<double> inject_us;
  };
  struct MonitorChanged {
    std::int32_t active_monitor = 0;
  };

  // Holds exactly one of Init, Pong or MonitorChanged; a default-constructed message holds an Init
  // with no monitors.
  std::variant<Init, Pong, MonitorChanged> value;
};

std::string encode_server_message(const WsServerMessage& message);

}  // namespace zorvik
