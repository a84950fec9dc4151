// HTTP callers beside the drawers: HTTP/1.1 keep-alive connections and
// HTTP/2 connections (prior knowledge) asking for pages, discovery and
// configuration, and now and then changing the target display.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "traffic.hpp"

namespace zorvik::soak {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A request a caller may send and the status it must get back. An empty body string means no body,
// which the callers test with *call.body.
struct Call {
  http::verb method;
  const char* target;
  const char* body;  // sent as application/json when not empty
  unsigned expected;
};

// Both callers draw uniformly from this table. The config posts switch the preset and the monitor
// between 0 and 1 while drawers are active. The 422, 404 and OPTIONS entries require exact non-200
// statuses, so a rejection is checked as strictly as a success.
const Call kCalls[] = {
    {http::verb::get, "/", "", 200},
    {http::verb::get, "/app.js", "", 200},
    {http::verb::get, "/icons/icon-192.png", "", 200},
    {http::verb::get, "/api/discovery", "", 200},
    {http::verb::get, "/api/config", "", 200},
    {http::verb::post, "/api/config", "{\"pressure_preset\":\"soft\"}", 200},
    {http::verb::post, "/api/config", "{\"monitor\":1}", 200},
    {http::verb::post, "/api/config", "{\"monitor\":0,\"pressure_preset\":\"linear\"}", 200},
    {http::verb::post, "/api/config", "{\"monitor\":1.5}", 422},
    {http::verb::options, "/api/config", "", 200},
    {http::verb::get, "/missing.js", "", 404},
    {http::verb::post, "/api/wake", "", 200},
};

// One keep-alive connection at a time, replaced every few dozen requests.
void http1_caller(const TrafficPlan& plan, TrafficCounts& counts, unsigned seed) {
  // Seeded per caller by run_http_callers, so the sequence of choices repeats for a seed. How far
  // it gets depends on timing.
  std::minstd_rand rng(seed);
  net::io_context io;
  const tcp::endpoint server(net::ip::make_address_v4("127.0.0.1"), plan.port);
  while (Clock::now() < plan.until) {
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(server, ec);
    // A refused connect counts as unexpected, and the 100 ms pause keeps a dead server from
    // turning this loop into a busy spin.
    if (ec) {
      ++counts.http_unexpected;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Kept for the whole connection: http::read may read bytes past one response into it, and the
    // next read must start from them.
    beast::flat_buffer buffer;
    // Between 1 and 40 requests per connection, so connections are both reused and replaced often.
    const int requests = std::uniform_int_distribution<int>(1, 40)(rng);
    // The deadline is checked per request, so a caller stops within one request of plan.until even
    // mid-connection.
    for (int i = 0; i < requests && Clock::now() < plan.until; ++i) {
      const Call& call = kCalls[std::uniform_int_distribution<std::size_t>(0, std::size(kCalls) - 1)(rng)];
      http::request<http::string_body> request{call.method, call.target, 11};
      request.set(http::field::host, "127.0.0.1:" + std::to_string(plan.port));
      if (*call.body) {
        request.set(http::field::content_type, "application/json");
        request.body() = call.body;
      }
      request.keep_alive(true);
      // Sets the framing headers from the body, so each request on the kept-alive connection ends
      // where the server expects.
      request.prepare_payload();
      // Counted before the write, so a request that fails to send still counts as sent.
      ++counts.http_requests;
      http::write(socket, request, ec);
      http::response<http::string_body> response;
      if (!ec) http::read(socket, buffer, response, ec);
      // Any error or wrong status abandons this connection: after a failure the stream's position
      // is unknown, so no further request is sent on it.
      if (ec || response.result_int() != call.expected) {
        ++counts.http_unexpected;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 40)(rng)));
    }
    // Errors are ignored; the socket is closed when it leaves scope at the end of the iteration.
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
}

// One HTTP/2 client connection: a batch of concurrent requests, then closed.
class H2Client {
 public:
  // `this` is the session's user data, which is how the static callbacks reach the object, so it
  // must not move (copying is deleted). The callbacks object can be freed at once because the
  // session keeps its own copy. The SETTINGS frame is only queued here; nothing is sent before
  // finish.
  H2Client(tcp::socket& socket, TrafficCounts& counts) : socket_(socket), counts_(counts) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Client::on_stream_close);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // The name/value array points into `fields`, which dies on return; nghttp2_submit_request copies
  // the pairs. The body is not copied: the provider points at the string in bodies_, which
  // read_body consumes during finish.
  void request(const Call& call, const std::string& authority) {
    const std::string method(http::to_string(call.method));
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":path", call.target}, {":authority", authority}};
    if (*call.body) fields.emplace_back("content-type", "application/json");
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    bodies_.emplace_back(call.body);
    nghttp2_data_provider provider{};
    provider.source.ptr = &bodies_.back();
    provider.read_callback = &H2Client::read_body;
    const auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), *call.body ? &provider : nullptr,
                                           nullptr);
    // Only a submitted stream is awaited. A failed submit is still counted as a request but never
    // enters expected_.
    if (id > 0) expected_[id] = call.expected;
    ++counts_.h2_requests;
  }

  // Exchanges frames until every request is answered; false on an error.
  bool finish() {
    std::vector<std::uint8_t> in(16 * 1024);
    // Each round flushes all queued output, then blocks on one read. Closed streams leave
    // expected_, and the loop ends once every stream has closed. A server that closes the
    // connection makes read_some fail, returning false.
    while (!expected_.empty()) {
      const std::uint8_t* out = nullptr;
      // The bytes mem_send hands back stay valid only until its next call, so each chunk is
      // written out before asking for more. It returns 0 when nothing is queued and a negative
      // value on error, and either ends this loop.
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &out)) > 0;) {
        beast::error_code ec;
        net::write(socket_, net::buffer(out, static_cast<std::size_t>(n)), ec);
        if (ec) return false;
      }
      beast::error_code ec;
      const std::size_t n = socket_.read_some(net::buffer(in), ec);
      if (ec) return false;
      // Processing input runs on_header and on_stream_close for the frames it holds.
      if (nghttp2_session_mem_recv(session_, in.data(), n) < 0) return false;
    }
    return true;
  }

 private:
  // Keeps only the :status of each stream; for example ":status" "422" on stream 3 stores 422
  // under 3.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& self = *static_cast<H2Client*>(user);
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      self.status_[frame->hd.stream_id] = std::stoul(std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }
  // status_[id] uses operator[], so a stream that closed without any :status reads 0 and counts as
  // unexpected.
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& self = *static_cast<H2Client*>(user);
    const auto it = self.expected_.find(id);
    if (it == self.expected_.end()) return 0;
    if (self.status_[id] != it->second) ++self.counts_.h2_unexpected;
    self.expected_.erase(it);
    return 0;
  }
  // Copies as much of the body as fits and erases it from the string, marking end of stream once
  // it is empty. For example, a 27-byte body with room for 16384 goes out in one call with EOF
  // set.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& body = *static_cast<std::string*>(source->ptr);
    const std::size_t n = std::min(length, body.size());
    std::memcpy(buf, body.data(), n);
    body.erase(0, n);
    if (body.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  tcp::socket& socket_;
  TrafficCounts& counts_;
  nghttp2_session* session_ = nullptr;
  std::vector<std::string> bodies_;  // stable: reserved before use
  std::map<std::int32_t, unsigned> expected_;
  std::map<std::int32_t, unsigned> status_;

 public:
  // Must be called with at least the number of requests before the first request(), since growing
  // bodies_ would move the strings the providers point at.
  void reserve(std::size_t n) { bodies_.reserve(n); }
};

void h2_caller(const TrafficPlan& plan, TrafficCounts& counts, unsigned seed) {
  std::minstd_rand rng(seed);
  net::io_context io;
  const tcp::endpoint server(net::ip::make_address_v4("127.0.0.1"), plan.port);
  const std::string authority = "127.0.0.1:" + std::to_string(plan.port);
  while (Clock::now() < plan.until) {
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(server, ec);
    if (ec) {
      ++counts.h2_unexpected;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // The client session writes the connection preface itself.
    const int batch = std::uniform_int_distribution<int>(1, 12)(rng);
    {
      // Scoped so the session is deleted before the socket is shut down and closed.
      H2Client client(socket, counts);
      client.reserve(static_cast<std::size_t>(batch));
      for (int i = 0; i < batch; ++i) {
        client.request(kCalls[std::uniform_int_distribution<std::size_t>(0, std::size(kCalls) - 1)(rng)], authority);
      }
      // A failed exchange counts once, however many streams were still open.
      if (!client.finish()) ++counts.h2_unexpected;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 200)(rng)));
  }
}

}  // namespace

// Runs plan.http_callers HTTP/1.1 threads and plan.h2_callers HTTP/2 threads sharing plan and
// counts by reference, and returns when all have passed plan.until.
void run_http_callers(const TrafficPlan& plan, TrafficCounts& counts) {
  std::vector<std::thread> threads;
  for (int i = 0; i < plan.http_callers; ++i) {
    // Bases 1000 and 2000 give each caller its own seed, as long as each kind has fewer than 1000
    // callers.
    threads.emplace_back([&, i] { http1_caller(plan, counts, 1000u + static_cast<unsigned>(i)); });
  }
  for (int i = 0; i < plan.h2_callers; ++i) {
    threads.emplace_back([&, i] { h2_caller(plan, counts, 2000u + static_cast<unsigned>(i)); });
  }
  for (auto& t : threads) t.join();
}

}  // namespace zorvik::soak
