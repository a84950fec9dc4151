/*
 * Serves HTTP/2 without TLS through nghttp2. Impl owns a server session: receive feeds it the
 * bytes read, take_output collects what it wants sent, and nghttp2 calls back into Impl as frames
 * arrive. Headers and data build one Http2Stream per stream id; END_STREAM dispatches it to the
 * Router, and the answer is submitted with a data source that reads the body kept in that stream.
 * serve_http2 alternates: write all pending output, stop once the session wants no I/O, else read
 * until the idle deadline and feed the bytes. Request bodies are capped per stream and across all
 * open streams together.
 */
#include "http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/verb.hpp>

#include "zorvik/core/ascii_text.hpp"

namespace zorvik::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Awaits yield (error, size) tuples instead of throwing, so each failure in serve_http2 ends the
// connection with co_return.
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// One request and its answer, from its HEADERS (or the upgrade, for stream 1) until nghttp2
// reports the stream closed; the data source reads response_body from here, so the entry must
// outlive the send.
struct Http2Stream {
  HttpRequest request;
  std::string method;
  std::string path;
  std::string authority;
  std::size_t header_bytes = 0;
  std::size_t held_body_bytes = 0;  // this stream's share of the connection's count
  bool too_large = false;
  bool headers_too_large = false;
  // The answer being sent; the data source reads from it.
  std::string response_body;
  std::size_t sent = 0;
};

// These hop-by-hop fields may not appear in HTTP/2, so they are dropped from the upgrade request
// and from every answer.
bool is_connection_specific(std::string_view name) {
  return beast::iequals(name, "connection") || beast::iequals(name, "keep-alive") ||
         beast::iequals(name, "proxy-connection") || beast::iequals(name, "transfer-encoding") ||
         beast::iequals(name, "upgrade");
}

// base64url without padding, as HTTP2-Settings carries it.
std::optional<std::string> decode_base64url(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    // Each character adds 6 bits; once 8 are held, the top byte goes out, so "AAMA" gives bytes 0,
    // 3, 0. acc is never cleared: unsigned shifts drop its old high bits, and only the low ones
    // are read. Leftover bits below 8 are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Comma-separated and case-insensitive, with spaces and tabs trimmed: "keep-alive, Upgrade" holds
// "upgrade"; an empty list holds nothing.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

HttpResponse plain(http::status status, std::string body) {
  HttpResponse response;
  response.result(status);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  add_cors_headers(response);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

}  // namespace

class Http2Connection::Impl {
 public:
  Impl(const Router& router, ConnectionInfo info, const HttpServerOptions& options)
      : router_(router), info_(std::move(info)), options_(options), last_request_at_(std::chrono::steady_clock::now()) {
    // Marks the connection as one that cannot be upgraded; dispatch also turns any hand-over
    // result into 426.
    info_.can_upgrade = false;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Impl::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 64 * 1024);
    // `this` becomes the session's user data, which self() casts back in every callback, so the
    // Impl must stay at one address; the deleted copy and the unique_ptr in Http2Connection keep
    // it there.
    nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.header_limit},
    };
    // Only queued here; the first take_output sends them, before any answer.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  }

  ~Impl() { nghttp2_session_del(session_); }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // False when the peer sent something the session cannot accept.
  bool receive(const void* data, std::size_t size) {
    const auto consumed = nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(data), size);
    // A negative result is a fatal session error; taking fewer bytes than given counts as failure
    // too.
    return consumed >= 0 && static_cast<std::size_t>(consumed) == size;
  }

  // Everything the session wants to send now.
  bool take_output(std::string& out) {
    for (;;) {
      const std::uint8_t* chunk = nullptr;
      // Each chunk is valid only until the next mem_send call, so it is appended at once; the loop
      // stops when nghttp2 has nothing more to send.
      const auto n = nghttp2_session_mem_send(session_, &chunk);
      if (n < 0) return false;
      if (n == 0) return true;
      out.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    }
  }

  // Takes over an HTTP/1.1 request that asked for h2c as stream 1.
  bool upgrade(HttpRequest request) {
    const auto settings = decode_base64url(request[http::field::http2_settings]);
    if (!settings) return false;
    const bool head = request.method() == http::verb::head;
    // nghttp2 opens stream 1 for the upgraded request; passing whether it was HEAD lets it expect
    // an answer without body.
    if (nghttp2_session_upgrade2(session_, reinterpret_cast<const std::uint8_t*>(settings->data()), settings->size(),
                                 head ? 1 : 0, nullptr) != 0) {
      return false;
    }
    auto s = std::make_unique<Http2Stream>();
    s->method = std::string(request.method_string());
    s->path = std::string(request.target());
    // The body is not copied: is_h2c_upgrade admits only requests whose body is empty.
    for (const auto& field : request) {
      if (is_connection_specific(field.name_string()) || beast::iequals(field.name_string(), "http2-settings")) continue;
      s->request.insert(field.name_string(), field.value());
    }
    streams_[1] = std::move(s);
    // The HTTP/1.1 request is already complete, so it is answered at once as stream 1.
    return dispatch(1) == 0;
  }

  std::size_t open_streams() const { return streams_.size(); }

  // When the session wants neither, serve_http2 stops and the connection closes.
  bool wants_io() const { return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_); }

  // The connection idles out this long after a request last began or was
  // answered; PING, SETTINGS and other control frames do not keep it open.
  std::chrono::steady_clock::time_point idle_deadline() const { return last_request_at_ + options_.request_timeout; }

 private:
  static Impl& self(void* user_data) { return *static_cast<Impl*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Only a request's first HEADERS creates the entry; trailing HEADERS on an open stream reach
    // on_header for the existing one. Each new request also restarts the idle clock.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto& c = self(user_data);
      c.streams_[frame->hd.stream_id] = std::make_unique<Http2Stream>();
      c.last_request_at_ = std::chrono::steady_clock::now();
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    auto& c = self(user_data);
    const auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    Http2Stream& s = *it->second;
    // Each field counts its name, value and 32 bytes, as HTTP/2 sizes a header list; once past
    // header_limit the stream is marked, every later field is dropped, and dispatch answers 431.
    s.header_bytes += namelen + valuelen + 32;
    if (s.header_bytes > c.options_.header_limit) {
      s.headers_too_large = true;
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Pseudo-headers other than these three, such as :scheme, are dropped; a repeated one replaces
    // the earlier value.
    if (n == ":method") {
      s.method = v;
    } else if (n == ":path") {
      s.path = v;
    } else if (n == ":authority") {
      s.authority = v;
    } else if (!n.starts_with(':')) {
      s.request.insert(n, v);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    auto& c = self(user_data);
    const auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    Http2Stream& s = *it->second;
    // Unfinished bodies of all streams count together, so that many streams
    // cannot hold more than one HTTP/1.1 request could.
    if (s.too_large || s.request.body().size() + len > c.options_.body_limit ||
        c.held_body_bytes_ + len > c.options_.body_limit) {
      // With body_limit 1,000,000: stream A holds 600,000 bytes; stream B, at 300,000, gets a
      // 200,000-byte chunk that would bring the total to 1,100,000, so B is marked and its body
      // freed though B alone is under the limit. Its later chunks are ignored and dispatch answers
      // 413.
      s.too_large = true;
      c.release_body(s);
      return 0;
    }
    s.request.body().append(reinterpret_cast<const char*>(data), len);
    s.held_body_bytes += len;
    c.held_body_bytes_ += len;
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      // A request is complete with END_STREAM on its HEADERS (no body) or on its last DATA frame;
      // a nonzero return from dispatch fails the whole session.
      return self(user_data).dispatch(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    auto& c = self(user_data);
    const auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    // The stream's body bytes are taken off the connection total and the entry erased, freeing its
    // answer once nghttp2 is done with it; a finished request also restarts the idle clock.
    c.release_body(*it->second);
    c.streams_.erase(it);
    c.last_request_at_ = std::chrono::steady_clock::now();
    return 0;
  }

  void release_body(Http2Stream& s) {
    // Keeps held_body_bytes_ the sum over open streams; zeroing this stream's share makes a second
    // call harmless.
    held_body_bytes_ -= s.held_body_bytes;
    s.held_body_bytes = 0;
    s.request.body().clear();
    s.request.body().shrink_to_fit();
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Http2Stream*>(source->ptr);
    // Copies up to `length` bytes from where the last call stopped and flags EOF with the last
    // piece: a 40,000-byte body read with length 16,384 goes out as 16,384, 16,384 and 7,232.
    const std::size_t n = std::min(length, s.response_body.size() - s.sent);
    std::memcpy(buf, s.response_body.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.response_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  int dispatch(std::int32_t stream_id) {
    const auto it = streams_.find(stream_id);
    if (it == streams_.end()) return 0;
    Http2Stream& s = *it->second;
    HttpResponse response;
    // Checks in order: oversized headers (431), oversized body (413), a missing :method or :path
    // (400), and only then the router.
    if (s.headers_too_large) {
      response = plain(http::status::request_header_fields_too_large, "Request header fields too large");
    } else if (s.too_large) {
      response = plain(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
    } else if (s.method.empty() || s.path.empty()) {
      response = plain(http::status::bad_request, "Malformed HTTP request");
    } else {
      HttpRequest& request = s.request;
      // Version 20 lets handlers see that the request came over HTTP/2.
      request.version(20);
      const auto verb = http::string_to_verb(s.method);
      if (verb == http::verb::unknown) {
        request.method_string(s.method);
      } else {
        request.method(verb);
      }
      request.target(s.path);
      // An explicit Host field wins; otherwise :authority fills it, so host checks see HTTP/2
      // requests as they see HTTP/1.1 ones.
      if (!s.authority.empty() && request.find(http::field::host) == request.end()) {
        request.set(http::field::host, s.authority);
      }
      request.prepare_payload();
      try {
        HandlerResult result = router_.handle(request, info_);
        if (auto* r = std::get_if<HttpResponse>(&result)) {
          response = std::move(*r);
        } else {
          // No WebSocket over HTTP/2: the connection cannot be handed over.
          response = plain(http::status::upgrade_required,
                           "WebSocket request couldn't be upgraded: not offered over HTTP/2");
        }
      } catch (const std::exception&) {
        // Only exceptions derived from std::exception are caught here and turned into 500.
        response = plain(http::status::internal_server_error, "Internal Server Error");
      }
    }
    release_body(s);  // answered: the body is no longer needed
    return submit(stream_id, s, response);
  }

  int submit(std::int32_t stream_id, Http2Stream& s, HttpResponse& response) {
    const std::string status = std::to_string(response.result_int());
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", status);
    for (const auto& field : response) {
      if (is_connection_specific(field.name_string())) continue;
      // HTTP/2 requires lower-case field names.
      fields.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    // The pointers aim into `fields`, which lives until submit returns; nghttp2_submit_response
    // copies the pairs.
    for (auto& [name, value] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                               reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    // The body moves into the stream because read_body sends it later, possibly across several
    // take_output calls.
    s.response_body = std::move(response.body());
    s.sent = 0;
    // A HEAD answer keeps its length header but sends no body.
    if (s.response_body.empty()) {
      // With no data provider, the HEADERS frame itself ends the stream.
      return nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), nullptr) == 0
                 ? 0
                 : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    nghttp2_data_provider provider{};
    // Points at the stream entry, which on_stream_close erases only after the stream has closed.
    provider.source.ptr = &s;
    provider.read_callback = &Impl::read_body;
    return nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), &provider) == 0
               ? 0
               : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  const Router& router_;
  ConnectionInfo info_;
  const HttpServerOptions& options_;
  nghttp2_session* session_ = nullptr;
  // Keyed by stream id; the unique_ptr keeps each Http2Stream at one address for its data
  // provider.
  std::map<std::int32_t, std::unique_ptr<Http2Stream>> streams_;
  std::size_t held_body_bytes_ = 0;  // request bodies of all open streams
  std::chrono::steady_clock::time_point last_request_at_;
};


Http2Connection::Http2Connection(const Router& router, ConnectionInfo info, const HttpServerOptions& options)
    : impl_(std::make_unique<Impl>(router, std::move(info), options)) {}
Http2Connection::~Http2Connection() = default;
bool Http2Connection::receive(const void* data, std::size_t size) { return impl_->receive(data, size); }
bool Http2Connection::take_output(std::string& out) { return impl_->take_output(out); }
bool Http2Connection::upgrade(HttpRequest request) { return impl_->upgrade(std::move(request)); }
bool Http2Connection::wants_io() const { return impl_->wants_io(); }
std::size_t Http2Connection::open_streams() const { return impl_->open_streams(); }
std::chrono::steady_clock::time_point Http2Connection::idle_deadline() const { return impl_->idle_deadline(); }

// True only for an HTTP/1.1 request with Upgrade listing h2c, Connection listing upgrade, an
// HTTP2-Settings value that decodes, and no body.
bool is_h2c_upgrade(const HttpRequest& request) {
  const auto upgrade = request.find(http::field::upgrade);
  const auto settings = request.find(http::field::http2_settings);
  return request.version() == 11 && upgrade != request.end() && settings != request.end() &&
         has_token(upgrade->value(), "h2c") && has_token(request[http::field::connection], "upgrade") &&
         request.body().empty() && decode_base64url(settings->value()).has_value();
}

net::awaitable<void> serve_http2(beast::tcp_stream& stream, beast::flat_buffer& buffer, const Router& router,
                                 ConnectionInfo info, const HttpServerOptions& options,
                                 std::optional<HttpRequest> upgraded) {
  Http2Connection connection(router, std::move(info), options);
  // An h2c upgrade is answered first as stream 1; then the bytes already read, client preface
  // included, are fed to the session.
  if (upgraded && !connection.upgrade(std::move(*upgraded))) co_return;
  if (!connection.receive(buffer.data().data(), buffer.size())) co_return;
  // receive fails unless every byte is taken, so the buffer is emptied whole.
  buffer.consume(buffer.size());
  std::string out;
  for (;;) {
    out.clear();
    if (!connection.take_output(out)) co_return;
    if (!out.empty()) {
      stream.expires_after(options.write_timeout);
      auto [ec, n] = co_await net::async_write(stream, net::buffer(out), kUseTuple);
      if (ec) co_return;
    }
    if (!connection.wants_io()) co_return;
    // The deadline is recomputed each round from the last request activity, so an idle
    // connection's read fails at it and the loop ends.
    stream.expires_at(connection.idle_deadline());
    // At most 16 KiB per read; everything read is fed and consumed before the next round.
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), kUseTuple);
    if (ec) co_return;
    buffer.commit(n);
    const bool ok = connection.receive(buffer.data().data(), buffer.size());
    buffer.consume(buffer.size());
    if (!ok) {
      // Let the session send its GOAWAY before closing.
      out.clear();
      // The result of this last write is not checked: the connection closes either way.
      if (connection.take_output(out) && !out.empty()) {
        stream.expires_after(options.write_timeout);
        co_await net::async_write(stream, net::buffer(out), kUseTuple);
      }
      co_return;
    }
  }
}

}  // namespace zorvik::detail
