#pragma once
// A real WebSocket client for tests against the server on 127.0.0.1, and an
// injector that records what reaches it. Every wait has a time limit.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/core/injector.hpp"
#include "zorvik/core/pointer.hpp"

namespace zorvik::testing {

// One call of inject_pointer as the injector saw it.
struct InjectedEvent {
  PointerAction action = PointerAction::Move;
  std::uint8_t button = 0;
  std::int16_t tilt_x = 0;
  std::int16_t tilt_y = 0;
  float x = 0.0f;
  float y = 0.0f;
  float pressure = 0.0f;
  std::chrono::steady_clock::time_point at;
};

// Forwards every operation to an inner injector (a MockInjector unless
// given) and keeps a record of the pointer events and hotkeys.
class RecordingInjector : public Injector {
 public:
  explicit RecordingInjector(std::shared_ptr<Injector> inner = nullptr);

  double inject_pointer(PointerAction action, std::uint8_t button, std::int16_t tilt_x, std::int16_t tilt_y,
                        std::int16_t twist, float x, float y, float pressure) override;
  void send_hotkey(std::string_view name) override;
  void refresh_displays() override { inner_->refresh_displays(); }
  std::vector<DisplayInfo> list_displays() const override { return inner_->list_displays(); }
  std::int32_t active_display() const override { return inner_->active_display(); }
  void set_active_display(std::int32_t index) override { inner_->set_active_display(index); }
  void set_pressure_preset(PressurePreset preset, std::optional<PressurePoint> p1,
                           std::optional<PressurePoint> p2) override {
    inner_->set_pressure_preset(preset, p1, p2);
  }
  std::string pressure_preset_name() const override { return inner_->pressure_preset_name(); }
  float apply_pressure_curve(float input) const override { return inner_->apply_pressure_curve(input); }
  std::string pressure_support() const override { return inner_->pressure_support(); }
  bool has_pt_pen() const override { return inner_->has_pt_pen(); }
  bool is_pen_down() const override { return inner_->is_pen_down(); }
  std::uint8_t stroke_button() const override { return inner_->stroke_button(); }
  std::pair<float, float> last_position() const override { return inner_->last_position(); }

  std::vector<InjectedEvent> events() const;
  std::vector<std::string> hotkeys() const;
  // Waits until at least `count` events have been injected.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  std::shared_ptr<Injector> inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<InjectedEvent> events_;
  std::vector<std::string> hotkeys_;
};

// Whether an up was injected before the last of `events`: the pen watchdog
// lifted the pen while the stroke went on. It should, when a loaded machine
// stalls the client or the session for more than 90 ms between two frames;
// a test about something else then draws its stroke again.
bool lifted_mid_stroke(const std::vector<InjectedEvent>& events);

// How long a client waits for anything unless told otherwise: a handshake,
// a send, a message. Generous, for a loaded machine; every wait that succeeds
// ends as soon as it can.
inline constexpr std::chrono::milliseconds kWsClientTimeout{30000};

struct WsClientOptions {
  std::optional<std::string> origin;  // the Origin header, none when empty
  std::string host;                   // the Host header; 127.0.0.1:port when empty
  bool read = true;                   // false: never read, so pings go unanswered
  int receive_buffer = 0;             // the socket's receive buffer size, when not 0
};

// One WebSocket connection to /ws on 127.0.0.1 with its own I/O thread. It
// reads continuously (answering pings) and queues what arrives.
class WsClient {
 public:
  struct Message {
    bool text = true;
    std::string data;
    nlohmann::json json() const;  // discarded value when not JSON
  };

  explicit WsClient(std::uint16_t port, WsClientOptions options = {},
                    std::chrono::milliseconds timeout = kWsClientTimeout);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Whether the upgrade succeeded; otherwise the rejection's status and body.
  bool connected() const { return connected_; }
  int rejection_status() const { return rejection_status_; }
  const std::string& rejection_body() const { return rejection_body_; }

  bool send_text(const std::string& text);
  bool send_binary(const void* data, std::size_t size);
  bool send_frame(const PointerFrame& frame);
  bool send_pointer(PointerAction action, float x, float y, float pressure = 0.5f);
  bool send_json(const nlohmann::json& message) { return send_text(message.dump()); }

  // The next message, or nothing when none arrived within the timeout or
  // the connection ended with none left.
  std::optional<Message> next(std::chrono::milliseconds timeout = kWsClientTimeout);
  // The next text message whose "type" is the given one, skipping others.
  std::optional<nlohmann::json> next_of_type(const std::string& type,
                                             std::chrono::milliseconds timeout = kWsClientTimeout);
  // True when the connection ended (closed or dropped by the server) within the timeout.
  bool wait_closed(std::chrono::milliseconds timeout = kWsClientTimeout);
  // True once the server has sent `count` WebSocket pings (each answered at
  // once by the reading stream) within the timeout.
  bool wait_for_pings(std::size_t count, std::chrono::milliseconds timeout = kWsClientTimeout);
  bool is_closed();

  // A close handshake, waiting for it within the time limit.
  void close();
  // Drops the TCP connection without a close frame.
  void drop();
  // Aborts the connection with a reset (RST), as a peer that vanished would.
  void reset();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  bool connected_ = false;
  int rejection_status_ = 0;
  std::string rejection_body_;
};

}  // namespace zorvik::testing
