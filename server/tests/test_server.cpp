/*
 * Test helpers. TempDir creates a uniquely named temporary directory and removes it again.
 * TestServer binds a free loopback port, builds the app state with a MockInjector unless one is
 * given, and runs the HTTP server on its own threads until destruction. HttpClient and
 * RawConnection each own a private io_context that the calling thread drives with run_for, so
 * every operation is bounded by a timeout and runs synchronously. run_command runs a shell command
 * and captures its standard output and exit code.
 */
#include "test_server.hpp"

#include <array>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "zorvik/core/mock_injector.hpp"

namespace zorvik::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// ---- TempDir ---------------------------------------------------------------

TempDir::TempDir() {
  // The name joins two random_device draws. Up to 100 tries are made because create_directory
  // returns false when the name already exists.
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("zorvik-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors are ignored, so the destructor never throws, even when the directory has already gone.
  std::filesystem::remove_all(path_, ec);
}

// ---- TestServer ------------------------------------------------------------

TestServer::TestServer() : TestServer(TestServerOptions{}) {}

TestServer::TestServer(TestServerOptions options) {
  std::shared_ptr<Injector> injector = options.injector ? options.injector : std::make_shared<MockInjector>();
  // The latency recorder writes its CSV into this server's own temporary directory.
  auto recorder = std::make_shared<LatencyRecorder>(create_benchmark_csv(temp_dir_.path()));

  tcp::acceptor acceptor(io_);
  // Port 0 lets the system pick a free port, which is read back after bind and passed into the app
  // state.
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(128);
  const auto port = acceptor.local_endpoint().port();

  state_ = make_app_state(std::move(injector), std::move(recorder), port, ui_rx_);
  state_.ws_send_limit = options.ws_send_limit;
  ConnectionExecutors executors;
  // With connection_contexts > 0, each extra context gets concurrency hint 1 and a thread of its
  // own; otherwise the server uses default-constructed executors.
  if (options.connection_contexts > 0) {
    std::vector<ConnectionExecutors::Executor> list;
    for (int i = 0; i < options.connection_contexts; ++i) {
      connection_contexts_.push_back(std::make_unique<net::io_context>(1));
      list.push_back(connection_contexts_.back()->get_executor());
    }
    executors = ConnectionExecutors(std::move(list));
  }
  run_http_server(std::move(acceptor), build_router(state_), options.http, executors);
  // At least one thread runs io_, even when options.threads is zero or negative.
  for (int i = 0; i < std::max(1, options.threads); ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
  for (auto& context : connection_contexts_) {
    // The work guard keeps run() from returning while a context has no connections yet. It lives
    // in the lambda, so it lasts as long as the thread function.
    threads_.emplace_back([io = context.get(), guard = net::make_work_guard(*context)] { io->run(); });
  }
}

TestServer::~TestServer() {
  // Every context is stopped before joining; the guarded contexts would otherwise never return
  // from run().
  io_.stop();
  for (auto& context : connection_contexts_) context->stop();
  for (auto& t : threads_) t.join();
}

// ---- one request over a Beast stream ---------------------------------------

namespace {

http::request<http::string_body> make_request(std::uint16_t port, const std::string& method, const std::string& target,
                                              const Headers& headers, const std::string& body) {
  http::request<http::string_body> request;
  request.version(11);
  // A method Beast does not know is sent verbatim as the method string.
  const auto verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) {
    request.method_string(method);
  } else {
    request.method(verb);
  }
  request.target(target);
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, "host")) {
      has_host = true;
      if (value.empty()) continue;
    }
    request.insert(name, value);
  }
  if (!has_host) request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!body.empty()) {
    request.body() = body;
    // prepare_payload sets Content-Length from the body; an empty body leaves the request without
    // a length header.
    request.prepare_payload();
  }
  return request;
}

// Connects to 127.0.0.1:port within the timeout. On a time-out the socket
// is closed and the aborted connect drained, so no handler is left pending
// with references into this frame.
bool connect_loopback(net::io_context& io, tcp::socket& socket, std::uint16_t port,
                      std::chrono::milliseconds timeout) {
  bool done = false;
  beast::error_code result;
  socket.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), [&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  // restart is needed because an earlier run_for may have left the context stopped.
  io.restart();
  io.run_for(timeout);
  if (!done) {
    beast::error_code ignored;
    socket.close(ignored);
    io.restart();
    // Runs until the aborted connect handler has fired, so the lambda's references to this frame
    // are never used after it returns.
    io.run();
    return false;
  }
  return !result;
}

HttpResult to_result(http::response<http::string_body>& response) {
  HttpResult result;
  result.status = response.result_int();
  for (const auto& field : response) {
    std::string name(field.name_string());
    // Header names are lower-cased, so tests can look them up without regard to case.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    result.headers[name] = std::string(field.value());
  }
  result.body = std::move(response.body());
  return result;
}

}  // namespace

struct HttpClient::Impl {
  net::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
  std::uint16_t port;
  std::chrono::milliseconds timeout;
  bool connected = false;

  // Runs the io_context until `done` or the timeout; on timeout closes the socket.
  bool run(const bool& done) {
    io.restart();
    io.run_for(timeout);
    if (!done) {
      beast::error_code ignored;
      socket.close(ignored);
      io.restart();
      // Waits up to one second for the aborted handlers to run after the close; the socket is
      // closed, so the client counts as disconnected.
      io.run_for(std::chrono::seconds(1));
      connected = false;
      return false;
    }
    return true;
  }
};

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->timeout = timeout;
  impl_->connected = connect_loopback(impl_->io, impl_->socket, port, timeout);
}

HttpClient::~HttpClient() = default;

bool HttpClient::connected() const { return impl_->connected; }

HttpResult HttpClient::request(const std::string& method, const std::string& target, const Headers& headers,
                               const std::string& body) {
  HttpResult result;
  if (!impl_->connected) {
    result.error = "not connected";
    return result;
  }
  auto request = make_request(impl_->port, method, target, headers, body);
  http::response_parser<http::string_body> parser;
  // Responses of any size are accepted.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A HEAD answer has a Content-Length but no body; skip tells the parser not to wait for one.
  if (request.method() == http::verb::head) parser.skip(true);
  bool done = false;
  beast::error_code error;
  http::async_write(impl_->socket, request, [&](beast::error_code ec, std::size_t) {
    if (ec) {
      error = ec;
      done = true;
      return;
    }
    // The read starts only after the write has completed, and an error in the write skips it.
    http::async_read(impl_->socket, impl_->buffer, parser, [&](beast::error_code ec2, std::size_t) {
      error = ec2;
      done = true;
    });
  });
  if (!impl_->run(done)) {
    result.error = "timeout";
    return result;
  }
  if (error) {
    result.error = error.message();
    impl_->connected = false;
    return result;
  }
  auto response = parser.release();
  result = to_result(response);
  // A response without keep-alive marks the client disconnected, so any later request fails with
  // "not connected".
  if (!response.keep_alive()) impl_->connected = false;
  return result;
}

// Opens a connection for a single request, and the connection closes when the client goes out of
// scope.
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const Headers& headers, const std::string& body, std::chrono::milliseconds timeout) {
  HttpClient client(port, timeout);
  if (!client.connected()) {
    HttpResult result;
    result.error = "cannot connect";
    return result;
  }
  return client.request(method, target, headers, body);
}

// ---- RawConnection ---------------------------------------------------------

struct RawConnection::Impl {
  net::io_context io;
  tcp::socket socket{io};
  std::chrono::milliseconds timeout;
  bool connected = false;
  bool peer_closed = false;
};

RawConnection::RawConnection(std::uint16_t port, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  impl_->connected = connect_loopback(impl_->io, impl_->socket, port, timeout);
}

RawConnection::~RawConnection() = default;

bool RawConnection::connected() const { return impl_->connected; }

bool RawConnection::send(const std::string& bytes) {
  bool done = false;
  beast::error_code result;
  net::async_write(impl_->socket, net::buffer(bytes), [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  impl_->io.restart();
  impl_->io.run_for(impl_->timeout);
  if (!done) {
    beast::error_code ignored;
    // On a timeout the write is cancelled but the socket stays open, and run drains the aborted
    // handler before the locals go away.
    impl_->socket.cancel(ignored);
    impl_->io.restart();
    impl_->io.run();
  }
  return done && !result;
}

std::string RawConnection::read_until(const std::string& marker, std::chrono::milliseconds timeout) {
  std::string received;
  std::array<char, 4096> chunk{};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // An empty marker reads until the peer closes or the time runs out.
  while (marker.empty() || received.find(marker) == std::string::npos) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    bool done = false;
    beast::error_code error;
    std::size_t n = 0;
    impl_->socket.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t bytes) {
      error = ec;
      n = bytes;
      done = true;
    });
    impl_->io.restart();
    // Each read may use only the time left before the shared deadline.
    impl_->io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!done) {
      beast::error_code ignored;
      impl_->socket.cancel(ignored);
      impl_->io.restart();
      impl_->io.run();
      // The read may have taken bytes already (at once, when they were
      // waiting) with only its handler left to run when the time was up, as
      // on a loaded machine: those bytes are kept, not dropped.
      if (done && !error) received.append(chunk.data(), n);
      // An error other than the cancellation itself, such as end of stream, means the peer closed.
      if (done && error && error != net::error::operation_aborted) impl_->peer_closed = true;
      break;
    }
    received.append(chunk.data(), n);
    // Bytes that came with the error have already been kept; an end-of-stream error marks the
    // close.
    if (error) {
      impl_->peer_closed = true;
      break;
    }
  }
  return received;
}

std::string RawConnection::read_until_close(std::chrono::milliseconds timeout) { return read_until({}, timeout); }

bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  // A close that was already seen is reported at once, without waiting again.
  if (!impl_->peer_closed) read_until_close(timeout);
  return impl_->peer_closed;
}

void RawConnection::close() {
  beast::error_code ignored;
  impl_->socket.close(ignored);
}

// ---- processes -------------------------------------------------------------

ProcessResult run_command(const std::string& command) {
  ProcessResult result;
  FILE* pipe = popen(command.c_str(), "r");
  // If popen fails, the result is returned with empty output.
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), n);
  const int status = pclose(pipe);
  // A command ended by a signal reports -1 instead of an exit status.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace zorvik::testing
