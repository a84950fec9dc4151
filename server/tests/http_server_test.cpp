// The connection handling of the server: keep-alive, malformed and stalled
// requests, HTTP/2 without TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "test_server.hpp"

namespace zorvik {
namespace {

using namespace zorvik::testing;
using std::chrono::milliseconds;

// Reads a file from the served web directory as raw bytes, so a response body can be compared with
// the file on disk byte for byte; a file that cannot be opened yields an empty string.
std::string web_file(const std::string& name) {
  std::ifstream in(std::filesystem::path(ZORVIK_WEB_DIR) / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens a fresh connection and expects /api/config to answer 200, which is how the tests check
// that the server survived what came before; r.error explains a timeout or a refused connect.
void expect_still_serving(const TestServer& server) {
  const auto r = http_request(server.port(), "GET", "/api/config");
  EXPECT_EQ(r.status, 200) << r.error;
}

// Five GETs that alternate between a static file and the API, then a refused POST and a 404, all
// on one connection: error statuses must not end a kept-alive connection either.
TEST(HttpServer, KeepsAConnectionAliveAcrossRequests) {
  TestServer server;
  HttpClient client(server.port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 5; ++i) {
    const auto r = client.request("GET", i % 2 ? "/api/config" : "/app.js");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(client.connected());
  }
  // The body is sent as text/plain, so the expected answer is 415 instead of a config change, and
  // the connection must stay open afterwards.
  const auto refused = client.request("POST", "/api/config", {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(refused.status, 415);
  EXPECT_EQ(client.request("GET", "/nothing").status, 404);
  EXPECT_TRUE(client.connected());
}

// An HTTP/1.0 request without a keep-alive header: the answer keeps version 1.0 in its status
// line, and the server closes once it is written.
TEST(HttpServer, Http10WithoutKeepAliveIsClosedAfterTheAnswer) {
  TestServer server;
  RawConnection raw(server.port());
  ASSERT_TRUE(raw.send("GET /api/config HTTP/1.0\r\n\r\n"));
  const std::string answer = raw.read_until_close();
  // rfind(prefix, 0) == 0 is a starts-with check, which is used throughout these tests for status
  // lines.
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
  // read_until_close has already seen the close and recorded it, so closed_by_peer returns at once
  // without a second wait.
  EXPECT_TRUE(raw.closed_by_peer(milliseconds(100)));
}

// Both requests go out in a single write. The second asks for Connection: close, so
// read_until_close returns once both answers have arrived, and the 200 must come before the 404.
TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server;
  RawConnection raw(server.port());
  ASSERT_TRUE(raw.send("GET /api/config HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n"
                       "Connection: close\r\n\r\n"));
  const std::string answer = raw.read_until_close();
  const auto first = answer.find("HTTP/1.1 200 OK");
  const auto second = answer.find("HTTP/1.1 404 Not Found");
  ASSERT_NE(first, std::string::npos) << answer;
  ASSERT_NE(second, std::string::npos) << answer;
  EXPECT_LT(first, second);
}

TEST(HttpServer, MalformedRequestsNeverHurtTheServer) {
  TestServer server;
  struct Case {
    const char* what;
    std::string bytes;
    const char* status_line;  // nullptr: no answer expected, only a clean close or nothing
  };
  // Each case pairs raw bytes with the status line they must produce. A null status line covers
  // input that stops mid-request, where the server only has to survive the client leaving.
  const std::vector<Case> cases = {
      {"garbage request line", "\x01\x02garbage\xff\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET / HTTP/9.Z\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no target", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad content length", "POST /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"oversized headers", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body over the server limit",
       "POST /api/config HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 999999999\r\n\r\n{",
       "HTTP/1.1 413 Payload Too Large"},
      {"truncated body", "POST /api/config HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         "Content-Length: 100\r\n\r\n{\"monitor\":",
       nullptr},
      {"truncated headers", "GET /api/config HTTP/1.1\r\nHost: x\r\nAccept: ", nullptr},
      {"half a preface", "PRI * HTTP/2.0\r\n", nullptr},
      {"broken HTTP/2 after the preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\xff\xff\xff\xff\xff\xff\xff\xff\xff", nullptr},
  };
  // Each case gets its own connection, so a close after one malformed request cannot affect the
  // next case.
  for (const auto& c : cases) {
    RawConnection raw(server.port());
    ASSERT_TRUE(raw.connected()) << c.what;
    // The send result is ignored: the server may answer and close while the oversized input is
    // still being written.
    raw.send(c.bytes);
    if (c.status_line) {
      const std::string answer = raw.read_until_close();
      EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.what << ": " << answer.substr(0, 200);
      // Error answers must carry the CORS header as well, not only successful ones.
      EXPECT_NE(answer.find("Access-Control-Allow-Origin: *"), std::string::npos) << c.what;
    } else {
      // The client goes away mid-request.
      raw.close();
    }
    // The server is checked after every case, so a failure names the case that hurt it.
    expect_still_serving(server);
  }
  // The refused body never reached the injector.
  EXPECT_EQ(server.injector().active_display(), 0);
}

// With a 300 ms request timeout, four connections stall in different ways: one sends nothing, one
// stops inside the headers, one stops inside a declared 50-byte body, and one trickles single
// bytes.
TEST(HttpServer, StalledRequestsAreClosedAfterTheTimeout) {
  TestServerOptions options;
  options.http.request_timeout = milliseconds(300);
  TestServer server(options);
  RawConnection idle(server.port());
  RawConnection slow_headers(server.port());
  RawConnection slow_body(server.port());
  ASSERT_TRUE(slow_headers.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(slow_body.send("POST /api/config HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: 50\r\n\r\n{"));
  // A client trickling a byte every 50 ms does not extend its deadline: it
  // is closed while it trickles (long before this generous limit).
  RawConnection trickle(server.port());
  // trickle_limit only bounds the loop if the server never closes the connection; the close is
  // expected to come from the 300 ms timeout long before that limit.
  bool trickle_closed = false;
  const auto trickle_limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!trickle_closed && std::chrono::steady_clock::now() < trickle_limit) {
    // Each pass sends one byte and then waits up to 50 ms for a close. A failed send also counts
    // as closed, because the server may already have shut the socket.
    trickle_closed = !trickle.send("G") || trickle.closed_by_peer(milliseconds(50));
  }
  EXPECT_TRUE(trickle_closed);
  // By the time the trickling client has been closed, the other three connections are past their
  // 300 ms as well. closed_by_peer waits up to its default timeout for each close.
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(slow_headers.closed_by_peer());
  EXPECT_TRUE(slow_body.closed_by_peer());
  expect_still_serving(server);
}

// When the HTTP2-Settings value is not valid, the server must ignore the h2c upgrade and answer
// the request as plain HTTP/1.1.
TEST(HttpServer, H2cUpgradeWithBadSettingsStaysOnHttp1) {
  TestServer server;
  RawConnection raw(server.port());
  ASSERT_TRUE(raw.send("GET /api/config HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                       "Upgrade: h2c\r\nHTTP2-Settings: !!not base64!!\r\n\r\n"));
  // The test reads up to the end of the JSON body rather than until close, because this connection
  // stays open.
  const std::string answer = raw.read_until("has_pt_pen\":true}");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  // Good settings: 101, then HTTP/2 frames for stream 1.
  RawConnection upgrade(server.port());
  ASSERT_TRUE(upgrade.send("GET /api/config HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                           "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n"));
  // Only the header block of the 101 is read; the HTTP/2 frames that follow are not parsed here.
  const std::string switched = upgrade.read_until("\r\n\r\n");
  EXPECT_EQ(switched.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << switched;
  upgrade.close();
  expect_still_serving(server);
}

TEST(HttpServer, ExpectContinueIsHonoured) {
  TestServer server;
  RawConnection raw(server.port());
  const std::string body = R"({"monitor":1})";
  ASSERT_TRUE(raw.send("POST /api/config HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Expect: 100-continue\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"));
  const std::string interim = raw.read_until("\r\n\r\n");
  // The interim answer must be exactly a bare status line and an empty line, with no headers.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(raw.send(body));
  const std::string answer = raw.read_until_close();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  // The answer to the POST is the updated config, with the monitor set to 1 from the posted body.
  EXPECT_TRUE(answer.ends_with(R"({"active_monitor":1,"pressure_preset":"linear","has_pt_pen":true})"));
}

// Eight threads each keep one connection for 20 requests, so every request must succeed: 8 × 20 =
// 160. The counter is atomic because all threads increment it.
TEST(HttpServer, ManyClientsAtOnce) {
  TestServer server;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      HttpClient client(server.port());
      for (int i = 0; i < 20; ++i) {
        if (client.request("GET", i % 2 ? "/api/discovery" : "/styles.css").status == 200) ++ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  // join has returned for every thread, so the count is final when it is read.
  EXPECT_EQ(ok.load(), 160);
}

// ---- HTTP/2 without TLS, with curl as the client ------------------------------------

std::string curl_h2(const TestServer& server, const std::string& args) {
  // Builds a curl command that ends with the base URL and no path, so callers append the path
  // directly. --http2-prior-knowledge makes curl speak HTTP/2 from the first byte, without an
  // upgrade, and --max-time bounds a hang.
  return "curl -s --max-time 60 --http2-prior-knowledge " + args + " http://127.0.0.1:" +
         std::to_string(server.port());
}

TEST(HttpServer, Http2PriorKnowledgeServesTheRouter) {
  TestServer server;
  // The -w format adds a newline, the protocol version and the status after the body; curl prints
  // the version of an HTTP/2 exchange as "2".
  const auto config = run_command(curl_h2(server, "-w '\\n%{http_version} %{http_code}'") + "/api/config");
  ASSERT_EQ(config.exit_code, 0) << config.output;
  EXPECT_EQ(config.output, R"({"active_monitor":0,"pressure_preset":"linear","has_pt_pen":true})"
                           "\n2 200");

  const auto file = server.temp_dir() / "icon.png";
  // -D - dumps the response headers to stdout and -o writes the body to a file, which is then
  // compared with the file on disk. HTTP/2 header names arrive in lower case.
  const auto icon = run_command(curl_h2(server, "-D - -o '" + file.string() + "'") + "/icons/icon-512.png");
  ASSERT_EQ(icon.exit_code, 0);
  EXPECT_EQ(icon.output.rfind("HTTP/2 200", 0), 0u) << icon.output;
  EXPECT_NE(icon.output.find("content-type: image/png"), std::string::npos) << icon.output;
  EXPECT_NE(icon.output.find("cache-control: public, max-age=86400"), std::string::npos);
  EXPECT_NE(icon.output.find("access-control-allow-origin: *"), std::string::npos);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            web_file("icons/icon-512.png"));

  // -d makes curl send a POST. The answer is the new config, and the change also reaches the UI
  // queue as a MonitorSelected event.
  const auto post = run_command(curl_h2(server, "-H 'Content-Type: application/json' -d '{\"monitor\":1}'") +
                                "/api/config");
  EXPECT_EQ(post.output, R"({"active_monitor":1,"pressure_preset":"linear","has_pt_pen":true})");
  // The wait is long because curl runs as a separate process and the event is sent asynchronously.
  const auto event = server.ui_rx().receive_for(milliseconds(30000));
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<UiEvent::MonitorSelected>(event->value));

  const auto wrong = run_command(curl_h2(server, "-o /dev/null -w '%{http_code}' -X DELETE") + "/api/config");
  EXPECT_EQ(wrong.output, "405");
  const auto missing = run_command(curl_h2(server, "-w ' %{http_code}'") + "/api/nothing");
  // The 404 body text is followed by the status that -w appends.
  EXPECT_EQ(missing.output, "404 Not Found 404");
  // HEAD over HTTP/2: the length of the file, no body.
  const auto head = run_command(curl_h2(server, "-I") + "/app.js");
  EXPECT_NE(head.output.find("content-length: " + std::to_string(web_file("app.js").size())), std::string::npos)
      << head.output;
  // The HTTP/1.1 upgrade to h2c answers the first request over HTTP/2 too.
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // --http2 without prior knowledge makes curl offer the h2c upgrade on a plain HTTP/1.1 request,
  // and the version printed as 2 shows that the server accepted it.
  const auto upgraded = run_command("curl -s --max-time 60 --http2 -w ' %{http_version} %{http_code}' " + base +
                                    "/api/nothing");
  EXPECT_EQ(upgraded.output, "404 Not Found 2 404");
  // A request with a body is served over HTTP/1.1 (curl does not offer the upgrade then).
  const auto upgraded_post = run_command("curl -s --max-time 60 --http2 -H 'Content-Type: application/json' "
                                         "-d '{}' -w ' %{http_code}' " + base + "/api/config");
  EXPECT_EQ(upgraded_post.output, R"({"active_monitor":1,"pressure_preset":"linear","has_pt_pen":true} 200)");
  // No WebSocket over HTTP/2.
  const auto ws = run_command(curl_h2(server, "-o /dev/null -w '%{http_code}'") + "/ws");
  // Empty output is turned into "0" so that std::stoi cannot throw; the expectation then fails and
  // prints what curl printed.
  EXPECT_GE(std::stoi(ws.output.empty() ? "0" : ws.output), 400) << ws.output;
  expect_still_serving(server);
}

}  // namespace
}  // namespace zorvik

// ---- HTTP/2: several streams on one connection, with libnghttp2 as the client ----

#include <nghttp2/nghttp2.h>

namespace zorvik {
namespace {

// Filled by the nghttp2 callbacks through the session's user pointer, keyed by stream id. closed
// counts closed streams and ends the exchange loop once every request has finished.
struct H2Client {
  std::map<std::int32_t, std::string> status;
  std::map<std::int32_t, std::string> body;
  int closed = 0;
};

// Five GET requests go out as concurrent streams on one TCP connection. The session is driven
// through memory buffers, and RawConnection carries the bytes.
TEST(HttpServer, Http2MultiplexesStreamsOnOneConnection) {
  using namespace zorvik::testing;
  TestServer server;
  RawConnection raw(server.port());
  ASSERT_TRUE(raw.connected());

  H2Client client;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        // Only the :status pseudo-header is kept; every other header is ignored.
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
          static_cast<H2Client*>(user)->status[frame->hd.stream_id].assign(reinterpret_cast<const char*>(value),
                                                                           valuelen);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* user) {
        // Chunks are appended, because one body may arrive spread over several DATA frames.
        static_cast<H2Client*>(user)->body[id].append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
        ++static_cast<H2Client*>(user)->closed;
        return 0;
      });
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, &client);
  nghttp2_session_callbacks_del(callbacks);
  // Queues the client's initial SETTINGS frame with no entries, which goes out with the connection
  // preface on the first send.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

  // The nv points into name and into value's storage without copying them, so both must stay alive
  // while the nv is in use.
  const auto nv = [](const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  // A file, the API, a missing path, an SVG file, and a percent-encoded byte that the checks below
  // expect to be refused with 400.
  const std::vector<std::string> paths = {"/app.js", "/api/config", "/nothing", "/icons/icon.svg", "/%FF"};
  std::map<std::int32_t, std::string> path_of;
  for (const auto& path : paths) {
    const std::string get = "GET", http = "http";
    const nghttp2_nv headers[] = {nv(":method", get), nv(":scheme", http), nv(":authority", authority),
                                  nv(":path", path)};
    // nghttp2_submit_request returns the new stream's id, which maps each stream back to its path
    // for the checks.
    path_of[nghttp2_submit_request(session, nullptr, headers, std::size(headers), nullptr, nullptr)] = path;
  }

  std::string out;  // the client session writes the preface itself
  // Generous: a sanitizer build on a loaded machine answers many times slower.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each round flushes every queued frame to the socket, reads for up to 50 ms, and feeds what
  // arrived to the session, until every stream has closed or the deadline passes.
  while (client.closed < static_cast<int>(paths.size()) && std::chrono::steady_clock::now() < deadline) {
    const std::uint8_t* chunk = nullptr;
    ssize_t n = 0;
    while ((n = nghttp2_session_mem_send(session, &chunk)) > 0) out.append(reinterpret_cast<const char*>(chunk), n);
    if (!out.empty()) {
      ASSERT_TRUE(raw.send(out));
      out.clear();
    }
    // The empty marker makes read_until collect whatever arrives until the 50 ms run out or the
    // peer closes.
    const std::string in = raw.read_until("", milliseconds(50));
    if (!in.empty()) {
      // The session must consume every byte; a shorter count means it rejected the server's
      // frames.
      ASSERT_EQ(nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(in.data()), in.size()),
                static_cast<ssize_t>(in.size()));
    }
  }
  nghttp2_session_del(session);

  // Checked after the session is deleted, so a timeout shows up as a stream count below five.
  ASSERT_EQ(client.closed, static_cast<int>(paths.size()));
  for (const auto& [id, path] : path_of) {
    if (path == "/nothing") {
      EXPECT_EQ(client.status[id], "404");
      EXPECT_EQ(client.body[id], "404 Not Found");
    } else if (path == "/%FF") {
      EXPECT_EQ(client.status[id], "400");
    } else if (path == "/api/config") {
      EXPECT_EQ(client.status[id], "200");
      EXPECT_EQ(client.body[id], R"({"active_monitor":0,"pressure_preset":"linear","has_pt_pen":true})");
    } else {
      EXPECT_EQ(client.status[id], "200") << path;
      // substr(1) drops the leading slash, which turns the path into a file name relative to the
      // web directory.
      EXPECT_EQ(client.body[id], web_file(path.substr(1))) << path;
    }
  }
}

}  // namespace
}  // namespace zorvik
