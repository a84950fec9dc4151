/*
 * Builds the pong for a client ping: records the client's reported round trip when present, then
 * echoes its timestamps with the recorder's current RTT mean, jitter, event rate and injection
 * time.
 */
#include "zorvik/server/pong_message.hpp"

namespace zorvik {

WsServerMessage make_pong_message(const AppState& state, const WsClientMessage::Ping& ping) {
  if (ping.rtt) state.recorder->record_rtt(*ping.rtt);
  const LatencyStats stats = state.recorder->snapshot_stats();
  WsServerMessage::Pong pong;
  pong.time = ping.time;
  pong.client_perf = ping.client_perf;
  pong.rtt_ms = stats.rtt_mean_ms;
  pong.jitter_ms = stats.rtt_std_dev_ms;
  pong.packet_rate_hz = stats.event_rate_hz;
  pong.inject_us = stats.inject_mean_us;
  return WsServerMessage{pong};
}

}  // namespace zorvik
