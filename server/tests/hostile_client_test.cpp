// Clients that attack the server through real sockets: endless chunk
// headers and trailers, HTTP/2 connections that hold bodies or keep
// themselves alive with PINGs, oversized WebSocket messages, long client
// texts and foreign Host names. Each must get a bounded answer while the
// server keeps serving everybody else.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "support/wait_until.hpp"
#include "test_server.hpp"
#include "ws_raw_client.hpp"
#include "ws_test_client.hpp"
#include "zorvik/core/client_text.hpp"
#include "zorvik/server/ws_admission.hpp"
#include "zorvik/server/ws_scanning_stream.hpp"
#include "zorvik/server/ws_session.hpp"

namespace zorvik {
namespace {

using namespace zorvik::testing;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using test::wait_until;

void expect_still_serving(const TestServer& server) {
  const auto r = http_request(server.port(), "GET", "/api/config");
  EXPECT_EQ(r.status, 200) << r.error;
}

// ---- HTTP/1.1: chunk headers and trailers ---------------------------------------

std::string chunked_post_head(std::uint16_t port) {
  return "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
}

TEST(HostileHttp1, EndlessChunkHeaderOrTrailerIsRefused) {
  TestServer server;
  struct Case {
    const char* name;
    std::string start;
    std::string repeated;  // sent again and again, never ending the line or section
  };
  const std::vector<Case> cases = {
      {"chunk extension", "1;e=", std::string(16 * 1024, 'x')},
      {"last-chunk extension", "0;e=", std::string(16 * 1024, 'x')},
      {"trailer lines", "2\r\n{}\r\n0\r\n", [] {
         std::string lines;
         while (lines.size() < 16 * 1024) lines += "X-Pad: " + std::string(100, 'p') + "\r\n";
         return lines;
       }()},
  };
  for (const auto& c : cases) {
    RawConnection raw(server.port());
    ASSERT_TRUE(raw.send(chunked_post_head(server.port()) + c.start)) << c.name;
    // Up to 8 MiB: the server must give up long before, not wait for more.
    std::size_t sent = 0;
    while (sent < 8u * 1024 * 1024 && raw.send(c.repeated)) sent += c.repeated.size();
    const std::string answer = raw.read_until_close(milliseconds(30000));
    EXPECT_TRUE(raw.closed_by_peer(milliseconds(100))) << c.name << ": the server kept waiting";
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << c.name << ": " << answer.substr(0, 80);
    }
    expect_still_serving(server);
  }
  EXPECT_EQ(server.injector().active_display(), 0);
}

TEST(HostileHttp1, ChunkedBodyWithExtensionsAndTrailersStillWorks) {
  TestServer server;
  RawConnection raw(server.port());
  const std::string body = R"({"monitor":1})";
  ASSERT_TRUE(raw.send(chunked_post_head(server.port()) + "5;name=value\r\n" + body.substr(0, 5) + "\r\n" +
                       "8\r\n" + body.substr(5) + "\r\n0\r\nX-Checksum: 1\r\n\r\n"));
  const std::string answer = raw.read_until("has_pt_pen", milliseconds(30000));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(server.injector().active_display(), 1);
}

// ---- HTTP/2 ---------------------------------------------------------------------

// An HTTP/2 client over a raw connection, driven by libnghttp2.
class H2Client {
 public:
  explicit H2Client(std::uint16_t port) : raw_(port), authority_("127.0.0.1:" + std::to_string(port)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            static_cast<H2Client*>(user)->status_[frame->hd.stream_id].assign(
                reinterpret_cast<const char*>(value), valuelen);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
          static_cast<H2Client*>(user)->closed_.insert(id);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
            ++static_cast<H2Client*>(user)->ping_acks_;
          }
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // Opens a POST /api/config stream and sends `body`; the stream stays open
  // unless `end`.
  std::int32_t post(const std::string& body, bool end) {
    const std::string method = "POST", scheme = "http", path = "/api/config", type = "application/json";
    const nghttp2_nv headers[] = {nv(":method", method), nv(":scheme", scheme), nv(":authority", authority_),
                                  nv(":path", path), nv("content-type", type)};
    auto body_state = std::make_unique<Body>(Body{body, 0, end});
    nghttp2_data_provider provider{};
    provider.source.ptr = body_state.get();
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto& b = *static_cast<Body*>(source->ptr);
      const std::size_t n = std::min(length, b.text.size() - b.sent);
      std::memcpy(buf, b.text.data() + b.sent, n);
      b.sent += n;
      if (b.sent == b.text.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!b.end) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      return static_cast<ssize_t>(n);
    };
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &provider, nullptr);
    bodies_[id] = std::move(body_state);
    return id;
  }

  std::int32_t get(const std::string& path) {
    const std::string method = "GET", scheme = "http";
    const nghttp2_nv headers[] = {nv(":method", method), nv(":scheme", scheme), nv(":authority", authority_),
                                  nv(":path", path)};
    return nghttp2_submit_request(session_, nullptr, headers, std::size(headers), nullptr, nullptr);
  }

  void ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }
  // PING acknowledgements received so far.
  int ping_acks() const { return ping_acks_; }
  // A PING answered: the server has taken every frame sent before it.
  bool round_trip(milliseconds limit) {
    const int before = ping_acks_;
    ping();
    return pump_until([&] { return ping_acks_ > before; }, limit);
  }
  void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Exchanges bytes until `done` holds, the connection ends or `limit` passes.
  bool pump_until(const std::function<bool()>& done, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline || raw_.closed_by_peer(milliseconds(0))) return false;
      pump_once();
    }
    return true;
  }

  void pump_once() {
    std::string out;
    const std::uint8_t* chunk = nullptr;
    ssize_t n = 0;
    while ((n = nghttp2_session_mem_send(session_, &chunk)) > 0) out.append(reinterpret_cast<const char*>(chunk), n);
    if (!out.empty() && !raw_.send(out)) return;
    const std::string in = raw_.read_until("", milliseconds(20));
    if (!in.empty()) nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  }

  bool closed(std::int32_t id) const { return closed_.count(id) != 0; }
  bool body_sent(std::int32_t id) const {
    const auto it = bodies_.find(id);
    return it != bodies_.end() && it->second->sent == it->second->text.size();
  }
  std::string status(std::int32_t id) const {
    const auto it = status_.find(id);
    return it == status_.end() ? std::string() : it->second;
  }
  bool connection_closed() { return raw_.closed_by_peer(milliseconds(0)); }

 private:
  struct Body {
    std::string text;
    std::size_t sent = 0;
    bool end = true;
  };

  static nghttp2_nv nv(const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  RawConnection raw_;
  std::string authority_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::string> status_;
  std::set<std::int32_t> closed_;
  std::map<std::int32_t, std::unique_ptr<Body>> bodies_;
  int ping_acks_ = 0;
};

std::string json_of_size(std::size_t size) {
  std::string body = "{}";
  body.insert(1, std::string(size - body.size(), ' '));
  return body;
}

TEST(HostileHttp2, UnfinishedBodiesCountTogetherPerConnection) {
  TestServer server;
  H2Client client(server.port());
  // 2.5 MiB held on an unfinished stream: within the limit of one body.
  const std::int32_t held = client.post(std::string(5 * 512 * 1024, ' '), false);
  ASSERT_TRUE(client.pump_until([&] { return client.body_sent(held); }, milliseconds(30000)));
  ASSERT_TRUE(client.round_trip(milliseconds(30000))) << "the server took the last bytes";
  // A valid 1 MiB body beside it would bring the connection over 3 MiB.
  const std::int32_t beside = client.post(json_of_size(1024 * 1024), true);
  ASSERT_TRUE(client.pump_until([&] { return client.closed(beside); }, milliseconds(30000)));
  EXPECT_EQ(client.status(beside), "413");
  // Once the held stream is gone, its bytes are free again.
  client.reset(held);
  const std::int32_t after = client.post(json_of_size(1024 * 1024), true);
  ASSERT_TRUE(client.pump_until([&] { return client.closed(after); }, milliseconds(30000)));
  EXPECT_EQ(client.status(after), "200");
  expect_still_serving(server);
}

TEST(HostileHttp2, PingsDoNotKeepAnIdleConnectionOpen) {
  // Long enough that a stalled test does not miss its next request.
  constexpr milliseconds kTimeout(4000);
  TestServerOptions options;
  options.http.request_timeout = kTimeout;
  TestServer server(options);

  // Side by side: requests keep one connection alive, a quarter of a
  // second after each answer; the other only sends PINGs, every 100 ms.
  const auto opened = Clock::now();
  H2Client busy(server.port());
  H2Client idle(server.port());
  std::int32_t asked = busy.get("/api/config");
  auto answered_at = Clock::now();
  auto pinged_at = Clock::now() - milliseconds(100);
  int answers = 0;
  bool idle_closed = false;
  while (!idle_closed && Clock::now() - opened < milliseconds(30000)) {
    if (Clock::now() - pinged_at >= milliseconds(100)) {
      idle.ping();
      pinged_at = Clock::now();
    }
    idle.pump_once();
    idle_closed = idle.connection_closed();
    busy.pump_once();
    if (asked != 0 && busy.closed(asked)) {
      EXPECT_EQ(busy.status(asked), "200");
      ++answers;
      asked = 0;
      answered_at = Clock::now();
    }
    if (asked == 0 && Clock::now() - answered_at >= milliseconds(250)) asked = busy.get("/api/config");
  }
  const auto idle_closed_after = Clock::now() - opened;
  // PINGs alone do not keep a connection open: it idles out, not sooner.
  ASSERT_TRUE(idle_closed) << "a connection that only pings was never closed";
  EXPECT_GE(idle_closed_after, kTimeout);
  // Requests do, past the same time.
  EXPECT_FALSE(busy.connection_closed());
  EXPECT_GE(answers, 2);
  const std::int32_t last = busy.get("/api/config");
  ASSERT_TRUE(busy.pump_until([&] { return busy.closed(last); }, milliseconds(30000)));
  EXPECT_EQ(busy.status(last), "200");
  expect_still_serving(server);
}

// ---- WebSocket ----------------------------------------------------------------------

TEST(HostileWebSocket, AnOversizedMessageEndsOnlyItsConnection) {
  TestServer server;
  WsClient bystander(server.port());
  ASSERT_TRUE(bystander.connected());
  ASSERT_TRUE(bystander.next_of_type("init"));

  struct Case {
    const char* name;
    std::string text;
  };
  std::string padding = "[{}";
  while (padding.size() < 16u * 1024 * 1024) padding += ",{}";
  padding += "]";
  const std::vector<Case> cases = {
      {"16 MiB info", R"({"type":"client_info","info":)" + padding + "}"},
      {"4 KiB and one byte", R"({"type":"hotkey","key":")" + std::string(4097 - 26, 'k') + R"("})"},
  };
  for (const auto& c : cases) {
    WsClient attacker(server.port());
    ASSERT_TRUE(attacker.connected()) << c.name;
    ASSERT_TRUE(attacker.next_of_type("init")) << c.name;
    attacker.send_text(c.text);
    EXPECT_TRUE(attacker.wait_closed()) << c.name;
  }
  // A message just within the limit is read.
  WsClient fine(server.port());
  ASSERT_TRUE(fine.next_of_type("init"));
  std::string ping = R"({"type":"ping","time":7,"pad":")";
  ping += std::string(4096 - ping.size() - 2, 'p') + R"("})";
  ASSERT_EQ(ping.size(), 4096u);
  ASSERT_TRUE(fine.send_text(ping));
  const auto pong = fine.next_of_type("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["time"], 7);

  // The other client never noticed.
  ASSERT_TRUE(bystander.send_json({{"type", "ping"}, {"time", 1}}));
  EXPECT_TRUE(bystander.next_of_type("pong"));
}

TEST(HostileWebSocket, LongClientTextsAreCut) {
  TestServer server;
  WsClient client(server.port());
  ASSERT_TRUE(client.next_of_type("init"));
  std::string device = "=";
  for (int i = 0; i < 400; ++i) device += "\xc3\xa9";  // an odd byte count before each é
  const std::string host = std::string(1000, 'h') + ":8765";
  ASSERT_TRUE(client.send_json({{"type", "client_info"}, {"info", {{"device", device}, {"host", host}}}}));
  std::optional<UiEvent::ClientConnected> shown;
  for (int i = 0; i < 10 && !(shown && shown->device.size() > 100); ++i) {
    auto event = server.ui_rx().receive_for(kDefaultTimeout);
    if (!event) break;
    if (auto* connected = std::get_if<UiEvent::ClientConnected>(&event->value)) shown = *connected;
  }
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->device, device.substr(0, kMaxClientTextBytes - 1));
  EXPECT_EQ(shown->label, "Wi-Fi (" + std::string(kMaxClientTextBytes, 'h') + ")");

  // Every benchmark row carries the cut name, opened as text.
  client.send_pointer(PointerAction::Down, 0.5f, 0.5f);
  client.send_pointer(PointerAction::Up, 0.5f, 0.5f);
  ASSERT_TRUE(client.send_json({{"type", "ping"}, {"time", 1}}));
  ASSERT_TRUE(client.next_of_type("pong"));
  server.state().recorder->flush_csv();
  std::ifstream in(server.temp_dir() / "latency_benchmark.csv", std::ios::binary);
  const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(csv.find(",'" + device.substr(0, kMaxClientTextBytes - 1) + ","), std::string::npos);
  EXPECT_LT(csv.size(), 2000u);
}

// It keeps putting the pen down while asking for pongs it never reads,
// until the server's sends cannot complete. The pen must still be lifted a
// watchdog period after its last down, not when the send limit (5 s) ends
// the session, and another client can draw at once.
TEST(HostileWebSocket, ABlockedSendDoesNotHoldThePenDown) {
  auto injector = std::make_shared<RecordingInjector>();
  TestServerOptions options;
  options.injector = injector;
  TestServer server(options);
  const auto& live = *server.state().connection_count;
  const auto& owner = *server.state().pen_owner;
  WsClient other(server.port());
  ASSERT_TRUE(other.next_of_type("init"));
  WsClientOptions hostile_options;
  hostile_options.read = false;
  hostile_options.receive_buffer = 4096;
  WsClient hostile(server.port(), hostile_options);
  ASSERT_TRUE(hostile.connected());
  // It sends until its session ends: once the server stops reading it, the
  // server's send limit closes the connection and a send fails.
  std::atomic<bool> flooding{true};
  std::atomic<bool> flood_timed_out{false};
  std::thread flood([&] {
    const std::string ping = R"({"type":"ping","time":1,"client_perf":123456.789})";
    const auto started = Clock::now();
    for (int i = 0;; ++i) {
      if (Clock::now() - started > std::chrono::seconds(90)) {
        flood_timed_out = true;
        break;
      }
      // Downs: a pen lifted by a pause in the flood is claimed again.
      const float x = 0.2f + 0.0001f * static_cast<float>(i % 1000);
      if (!hostile.send_pointer(PointerAction::Down, x, 0.2f) || !hostile.send_text(ping)) break;
    }
    flooding = false;
  });
  const auto from_flood = [](const InjectedEvent& e) { return e.action == PointerAction::Down && e.x < 0.5f; };
  const auto from_other = [](const InjectedEvent& e) { return e.action == PointerAction::Down && e.x >= 0.9f; };

  // The other client draws whenever the pen is free after a down of the
  // flood: a pause in the flood on a loaded machine lets the watchdog lift
  // its pen too, and the flood's next down claims it again (or comes first
  // and the other's down is rightly dropped), until the server stops reading.
  // Whether the hostile session still lived shows in the count of sessions
  // once the other's down is handled.
  std::map<float, bool> hostile_lived;  // by the x of the other's down
  while (flooding) {
    std::this_thread::sleep_for(milliseconds(20));
    if (owner.load() != 0) continue;
    const auto events = injector->events();
    const auto last_down = std::find_if(events.rbegin(), events.rend(),
                                        [](const InjectedEvent& e) { return e.action == PointerAction::Down; });
    if (last_down == events.rend() || !from_flood(*last_down)) continue;
    const float x = 0.9f + 0.0001f * static_cast<float>(hostile_lived.size());
    ASSERT_TRUE(other.send_pointer(PointerAction::Down, x, 0.9f));
    ASSERT_TRUE(other.send_json({{"type", "ping"}, {"time", hostile_lived.size()}}));
    ASSERT_TRUE(other.next_of_type("pong"));
    hostile_lived[x] = live.load() == 2;
  }
  flood.join();
  ASSERT_FALSE(flood_timed_out) << "the server kept reading";

  // After the flood's last down the watchdog lifted the pen, and the other
  // client drew, while the hostile session still waited on its send.
  const auto events = injector->events();
  const auto last_flood_down = std::find_if(events.rbegin(), events.rend(), from_flood);
  ASSERT_NE(last_flood_down, events.rend());
  const auto after = last_flood_down.base();  // the event after it
  ASSERT_GE(std::distance(after, events.end()), 2) << "the other client never drew after the flood";
  const auto& up = *after;
  const auto& other_down = *std::next(after);
  ASSERT_EQ(up.action, PointerAction::Up);
  ASSERT_TRUE(from_other(other_down)) << "the other client's down was dropped";
  EXPECT_TRUE(hostile_lived[other_down.x]) << "the pen was held until the hostile session ended";
  const auto gap = std::chrono::duration_cast<milliseconds>(up.at - last_flood_down->at);
  std::cout << "up " << gap.count() << " ms after the last down\n";
  // A bound with room for a loaded machine; the order above is the proof.
  EXPECT_LT(gap.count(), 10000) << "the up waited for the blocked send";
}

// Sessions that each sent one message near the limit give its buffer back
// once it is handled, and still draw afterwards.
TEST(HostileWebSocket, ALargeMessageDoesNotLeaveItsBufferBehind) {
  TestServer server;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<WsClient>(server.port()));
    auto& client = *clients.back();
    ASSERT_TRUE(client.next_of_type("init"));
    ASSERT_TRUE(client.send_pointer(PointerAction::Move, 0.5f, 0.5f));
    ASSERT_TRUE(client.send_json({{"type", "ping"}, {"time", 1}}));
    ASSERT_TRUE(client.next_of_type("pong"));
  }
  const std::size_t held_before = ws_read_buffer_bytes_held();
  std::string large = R"({"type":"ping","time":2,"pad":")";
  large += std::string(4000 - large.size() - 2, 'p') + R"("})";
  for (auto& client : clients) {
    ASSERT_TRUE(client->send_text(large));
    ASSERT_TRUE(client->next_of_type("pong"));
    // The next message is read only once the large one is done with.
    ASSERT_TRUE(client->send_pointer(PointerAction::Move, 0.25f, 0.5f));
    ASSERT_TRUE(client->send_json({{"type", "ping"}, {"time", 3}}));
    ASSERT_TRUE(client->next_of_type("pong"));
  }
  const std::size_t held_after = ws_read_buffer_bytes_held();
  EXPECT_LE(held_after, held_before) << "before " << held_before << ", after " << held_after;
}

// A stream the server must fail (a protocol error, an oversized message)
// while its answers to pings still wait to be read, with more of the
// client's data behind the bad frame. The server's last answers and its
// close frame must reach the client, not be thrown away by a reset because
// the client's data was still unread when the server closed. A client
// reading at once shows it now and then; one that reads only once its
// session has ended (its window full of answers until then), every time.
TEST(HostileWebSocket, AFailedStreamStillDeliversItsCloseFrame) {
  TestServer server;
  const auto& live = *server.state().connection_count;
  struct Case {
    const char* name;
    std::string bad;
    int code;
  };
  const std::vector<Case> cases = {
      {"unmasked frame", client_frame(0x82, pointer_payload(PointerAction::Move, 0.5f), /*masked=*/false), 1002},
      {"reserved bit", client_frame(0xC2, pointer_payload(PointerAction::Move, 0.5f)), 1002},
      {"oversized message", client_frame(0x81, std::string(5000, 'o')), 1009},
  };
  // About 10 KB of answers: more than the client's receive window.
  std::string pings;
  for (int i = 0; i < 16; ++i) {
    pings += client_frame(0x81, R"({"type":"ping","time":)" + std::to_string(i) + "}");
    for (int k = 0; k < 4; ++k) pings += client_frame(0x89, std::string(125, 'p'));
  }
  std::string more;
  while (more.size() < 20 * 1024) more += client_frame(0x82, pointer_payload(PointerAction::Move, 0.25f));
  RawClientOptions small_window;
  small_window.receive_buffer = 4096;

  // What went wrong with one stream; empty when its close frame came.
  auto try_once = [&](const Case& c, bool read_late) -> std::string {
    if (read_late && !wait_until([&] { return live.load() == 0; }, milliseconds(30000))) return "earlier sessions live";
    RawClient client(server.port(), small_window);
    if (!client.upgraded()) return "not upgraded";
    if (read_late && !wait_until([&] { return live.load() == 1; }, milliseconds(30000))) return "no session";
    client.send(pings + c.bad + more);  // may fail once the server has closed
    if (read_late) {
      client.shutdown_send();  // done sending; waits for the answers
      if (!wait_until([&] { return live.load() == 0; }, milliseconds(30000))) return "the session went on";
    }
    const auto frames = client.frames_until([](const ServerFrame& frame) { return frame.op == 0x8; });
    client.close();
    if (!frames.empty() && frames.back().op == 0x8) {
      if (close_code(frames.back()) == c.code) return "";
      return std::string(c.name) + ": close code " + std::to_string(close_code(frames.back()));
    }
    return std::string(c.name) + ": " + std::to_string(frames.size()) + " frames, then " +
           client.read_error().message();
  };

  constexpr int kTries = 300;
  int failures = 0;
  std::string first_failure;
  for (int i = 0; i < kTries; ++i) {
    const std::string failure = try_once(cases[i % cases.size()], false);
    if (failure.empty()) continue;
    ++failures;
    if (first_failure.empty()) first_failure = failure;
  }
  std::cout << failures << " of " << kTries << " failed streams ended without their close frame\n";
  EXPECT_EQ(failures, 0) << "first: " << first_failure;

  for (const auto& c : cases) EXPECT_EQ(try_once(c, true), "") << "read once the session ended";

  EXPECT_TRUE(wait_until([&] { return live.load() == 0; }, milliseconds(30000))) << "every session ended";
  expect_still_serving(server);
}

// After its bad frame the client never stops sending, a little at a time:
// the server reads it only for a short while (1 s) after its close frame,
// then closes; the trickle alone would take it to the 256 KiB only after
// more than a minute.
TEST(HostileWebSocket, AClientThatKeepsSendingAfterItsCloseFrameIsClosedSoon) {
  TestServer server;
  const auto& live = *server.state().connection_count;
  RawClient client(server.port());
  ASSERT_TRUE(client.upgraded());
  ASSERT_TRUE(wait_until([&] { return live.load() == 1; }, milliseconds(30000)));
  const auto sent_bad = Clock::now();
  ASSERT_TRUE(client.send(client_frame(0x82, pointer_payload(PointerAction::Move, 0.5f), /*masked=*/false)));
  const std::string trickle = client_frame(0x82, pointer_payload(PointerAction::Move, 0.25f));
  bool refused = false;
  while (!refused && Clock::now() - sent_bad < milliseconds(30000)) {
    refused = !client.send(trickle);
    std::this_thread::sleep_for(milliseconds(10));  // the client's pace, not a wait for the server
  }
  const auto closed_after = std::chrono::duration_cast<milliseconds>(Clock::now() - sent_bad);
  ASSERT_TRUE(refused) << "the server kept reading";
  std::cout << "closed " << closed_after.count() << " ms after the bad frame\n";
  // Not before its while of reading, and with room for a loaded machine after it.
  EXPECT_GE(closed_after, kTeardownDrainTime);
  EXPECT_LT(closed_after.count(), 10000);
  const auto frames = client.frames_until([](const ServerFrame& frame) { return frame.op == 0x8; });
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(close_code(frames.back()), 1002);
  EXPECT_TRUE(wait_until([&] { return live.load() == 0; }, milliseconds(30000))) << "the session ended";
}

// ---- DNS rebinding: the Host decides -------------------------------------------------

TEST(HostileHost, ForeignHostNamesReachNeitherThePenNorShutdown) {
  TestServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string host;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"evil.example:" + port, false},
      {"localhost.evil.example:" + port, false},
      {"127.0.0.1.nip.example:" + port, false},
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"[::1]:" + port, true},
      {"192.168.1.20:" + port, true},
      {"my-mac.local:" + port, true},
  };
  for (const auto& c : cases) {
    WsClientOptions options;
    options.host = c.host;
    options.origin = "http://" + c.host;
    WsClient ws(server.port(), options);
    EXPECT_EQ(ws.connected(), c.trusted) << c.host;
    if (!c.trusted) {
      EXPECT_EQ(ws.rejection_status(), 403) << c.host;
      EXPECT_EQ(ws.rejection_body(), "Forbidden Origin") << c.host;
    }

    const auto r = http_request(server.port(), "POST", "/api/shutdown", {{"Host", c.host}});
    EXPECT_EQ(r.status, c.trusted ? 200 : 403) << c.host;
    if (!c.trusted) {
      EXPECT_EQ(r.body, "Forbidden Origin");
    }
    bool asked = false;
    while (auto event = server.ui_rx().try_receive()) {
      asked = asked || std::holds_alternative<UiEvent::ShutdownRequested>(event->value);
    }
    EXPECT_EQ(asked, c.trusted) << c.host;
  }
  // A request without Host (HTTP/1.0 tools) comes from no web page.
  EXPECT_EQ(http_request(server.port(), "POST", "/api/shutdown", {{"Host", ""}}).status, 200);
}

// ---- connection cap ------------------------------------------------------------------

TEST(WsConnectionCap, QuarterOfTheDescriptorLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t cap;
  };
  for (const Case& c : {Case{256, 64}, Case{1024, 256}, Case{4096, kMaxWsConnections}, Case{7, 1},
                        Case{3, 0}, Case{0, kMaxWsConnections}}) {
    EXPECT_EQ(ws_connection_cap(c.limit), c.cap) << c.limit;
  }
}

}  // namespace
}  // namespace zorvik
