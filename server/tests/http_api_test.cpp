// The HTTP API and the file server through real sockets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "test_server.hpp"
#include "zorvik/server/lan_address.hpp"
#include "zorvik/server/router.hpp"

namespace zorvik {
namespace {

using namespace zorvik::testing;
using std::chrono::milliseconds;

// Each test starts its own TestServer and drives it with http_request or RawConnection, then
// compares status, body and headers with exact expected values; file bodies are read from
// ZORVIK_WEB_DIR. Handlers that should reach the UI are checked through ui_rx events and the
// monitor_tx broadcast, and tests that expect no side effect assert that those channels stay
// empty. A few tests skip sockets and call the router's handle directly with a made-up peer, or
// call is_loopback_peer and percent_decode_path as plain functions. Most answers also go through
// expect_cors, so the same cross-origin headers are required on files, errors and API replies.
const Headers kJson = {{"Content-Type", "application/json"}};

// Reads the file in binary so the bytes compare exactly with the response body. EXPECT rather than
// ASSERT means a missing file records a failure and returns an empty string, and the calling test
// keeps going.
std::string web_file(const std::string& name) {
  std::ifstream in(std::filesystem::path(ZORVIK_WEB_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Requires the wildcard origin and this exact Vary list. The loop then fails any response that
// grants credentials, exposes headers, caches preflights or allows private-network access.
void expect_cors(const HttpResult& r) {
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  for (const char* never : {"access-control-allow-credentials", "access-control-expose-headers",
                            "access-control-max-age", "access-control-allow-private-network"}) {
    EXPECT_FALSE(r.has_header(never)) << never;
  }
}

// Blocks for up to 30 s by default so that slow handlers still count. Tests that expect no event
// pass a short timeout instead, since an absent event always costs the full wait before nullopt
// comes back.
std::optional<UiEvent> next_event(TestServer& server, milliseconds timeout = milliseconds(30000)) {
  return server.ui_rx().receive_for(timeout);
}

// The config answer of a fresh server. Tests compare strings exactly, so key order and the lack of
// spaces are part of the contract.
const std::string kConfigDefault = R"({"active_monitor":0,"pressure_preset":"linear","has_pt_pen":true})";

// ---- files -------------------------------------------------------------------

TEST(HttpFiles, ServesEveryWebFileWithItsHeaders) {
  TestServer server;
  struct Case {
    std::string target;
    std::string file;
    std::string type;
    bool no_cache;
  };
  // The query string is ignored ("?v=5"), %5C and %2F act as a path separator, "%69" decodes to
  // 'i', and a doubled leading slash still finds index.html. HTML, JS and CSS are no-cache; the
  // manifest and icons get a one-day public cache.
  const std::vector<Case> cases = {
      {"/", "index.html", "text/html", true},
      {"/index.html", "index.html", "text/html", true},
      {"/app.js", "app.js", "text/javascript", true},
      {"/styles.css?v=5", "styles.css", "text/css", true},
      {"/sw.js", "sw.js", "text/javascript", true},
      {"/manifest.json", "manifest.json", "application/json", false},
      {"/icons/icon-512.png", "icons/icon-512.png", "image/png", false},
      {"/icons/icon-192.png", "icons/icon-192.png", "image/png", false},
      {"/icons/apple-touch-icon.png", "icons/apple-touch-icon.png", "image/png", false},
      {"/icons/icon.svg", "icons/icon.svg", "image/svg+xml", false},
      {"/icons%5Cicon.svg", "icons/icon.svg", "image/svg+xml", false},
      {"/icons%2Ficon.svg", "icons/icon.svg", "image/svg+xml", false},
      {"/%69ndex.html", "index.html", "text/html", true},
      {"//index.html", "index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    const auto r = http_request(server.port(), "GET", c.target);
    ASSERT_EQ(r.status, 200) << c.target << " " << r.error;
    EXPECT_EQ(r.body, web_file(c.file)) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    // Content-Length must match the bytes actually received, not just be present.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size())) << c.target;
    if (c.no_cache) {
      EXPECT_EQ(r.header("cache-control"), "no-cache, no-store, must-revalidate") << c.target;
      EXPECT_EQ(r.header("pragma"), "no-cache") << c.target;
      EXPECT_EQ(r.header("expires"), "0") << c.target;
    } else {
      EXPECT_EQ(r.header("cache-control"), "public, max-age=86400") << c.target;
      EXPECT_FALSE(r.has_header("pragma")) << c.target;
      EXPECT_FALSE(r.has_header("expires")) << c.target;
    }
    // Neither validator is sent, so clients cannot make conditional requests against these files.
    EXPECT_FALSE(r.has_header("etag"));
    EXPECT_FALSE(r.has_header("last-modified"));
    expect_cors(r);
  }
}

TEST(HttpFiles, HeadersComeInTheirOrder) {
  TestServer server;
  RawConnection raw(server.port());
  ASSERT_TRUE(raw.send("GET /styles.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Raw bytes keep the header order and spelling, which the parsed result does not expose; the
  // head is cut at the first blank line so the file body cannot match.
  const std::string answer = raw.read_until_close();
  const auto head = answer.substr(0, answer.find("\r\n\r\n"));
  const auto type = head.find("Content-Type: text/css");
  const auto cache = head.find("Cache-Control: no-cache, no-store, must-revalidate");
  const auto pragma = head.find("Pragma: no-cache");
  const auto expires = head.find("Expires: 0");
  ASSERT_NE(type, std::string::npos) << head;
  ASSERT_NE(expires, std::string::npos) << head;
  EXPECT_LT(type, cache);
  EXPECT_LT(cache, pragma);
  EXPECT_LT(pragma, expires);
}

TEST(HttpFiles, RawBackslashInTheTargetFindsTheFile) {
  TestServer server;
  RawConnection raw(server.port());
  // The backslash is sent unescaped in the request line and must resolve like the %5C case above.
  ASSERT_TRUE(raw.send("GET /icons\\icon.svg HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string answer = raw.read_until_close();
  // rfind with start 0 is a starts-with test on the status line; the body is checked as the suffix
  // of the whole answer.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_TRUE(answer.ends_with(web_file("icons/icon.svg")));
}

TEST(HttpFiles, UnknownPathsAnswerThePlain404) {
  TestServer server;
  // Names are case-sensitive, a directory is not a file, and dot segments are not resolved. So
  // "/./index.html" and "/icons/../index.html" miss instead of reaching index.html, and a trailing
  // slash or a decoded NUL misses too.
  for (const char* target : {"/Index.html", "/icons/", "/missing.js", "/api/nothing", "/api/anything", "/./index.html",
                             "/icons/../index.html", "/api/discovery/", "/%00"}) {
    const auto r = http_request(server.port(), "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 Not Found") << target;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << target;
    expect_cors(r);
  }
}

TEST(HttpFiles, PathThatIsNotUtf8AfterDecodingIs400) {
  TestServer server;
  // Each of these decodes to bytes that are not valid UTF-8: a lone 0xFF, an overlong C0 AF, and
  // an encoded surrogate ED A0 80.
  for (const char* target : {"/%FF", "/icons/%C0%AF", "/%ED%A0%80"}) {
    const auto r = http_request(server.port(), "GET", target);
    EXPECT_EQ(r.status, 400) << target;
    expect_cors(r);
  }
  // A malformed escape is kept as written and simply misses.
  EXPECT_EQ(http_request(server.port(), "GET", "/%zz").status, 404);
  // Valid UTF-8 after decoding, so it passes the check and then misses as an ordinary unknown
  // file.
  EXPECT_EQ(http_request(server.port(), "GET", "/%E2%AD%90").status, 404);
}

TEST(HttpFiles, HeadAnswersHeadersOnly) {
  TestServer server;
  const auto r = http_request(server.port(), "HEAD", "/");
  EXPECT_EQ(r.status, 200);
  // HEAD reports the same length a GET would send while the body stays empty.
  EXPECT_EQ(r.header("content-length"), std::to_string(web_file("index.html").size()));
  EXPECT_TRUE(r.body.empty());
}

// ---- routing ---------------------------------------------------------------------

TEST(HttpRouting, WrongMethodOnAKnownPathIs405WithAllow) {
  TestServer server;
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  // Any path not matched by an API route falls to the file server, which allows only GET and HEAD.
  // That covers "/nothing", "/" and "/ws" with a wrong method, and "/api/config/", whose trailing
  // slash keeps it off the config route.
  const std::vector<Case> cases = {
      {"POST", "/nothing", "GET,HEAD"},     {"GET", "/api/wake", "POST"},
      {"GET", "/api/shutdown", "POST"},     {"PUT", "/api/config", "GET,HEAD,POST"},
      {"DELETE", "/api/discovery", "GET,HEAD"}, {"POST", "/", "GET,HEAD"},
      {"POST", "/ws", "GET,HEAD"},          {"PATCH", "/index.html", "GET,HEAD"},
      {"POST", "/api/config/", "GET,HEAD"},
  };
  for (const auto& c : cases) {
    const auto r = http_request(server.port(), c.method, c.target, kJson, "{}");
    EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.target;
    EXPECT_TRUE(r.body.empty());
    expect_cors(r);
  }
  // A 405 must not run a handler, so no UI event may be queued; try_receive returns at once.
  EXPECT_FALSE(server.ui_rx().try_receive());
}

TEST(HttpRouting, OptionsIsAnsweredByTheCrossOriginLayer) {
  TestServer server;
  for (const char* target : {"/api/config", "/api/wake", "/api/shutdown", "/nothing", "/", "/ws"}) {
    // The preflight gets 200 on every path, unknown ones included, so it is answered before
    // routing.
    const auto r = http_request(server.port(), "OPTIONS", target,
                                {{"Origin", "http://example.com"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_TRUE(r.body.empty()) << target;
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    expect_cors(r);
  }
  // No handler ran: no wake-up, no shutdown request.
  EXPECT_FALSE(next_event(server, milliseconds(100)));
}

TEST(HttpRouting, WebSocketPathIsRouted) {
  TestServer server;
  const auto r = http_request(server.port(), "GET", "/ws");
  // Without upgrade headers the endpoint refuses; it is never the file server.
  EXPECT_GE(r.status, 400);
  // Proves the request reached the WebSocket route, since the file server's miss would have this
  // exact body.
  EXPECT_NE(r.body, "404 Not Found");
  expect_cors(r);
}

// ---- discovery -------------------------------------------------------------

std::string expected_hostname() {
  // Passing size − 1 keeps the last zero byte, so data() stays terminated even if the name is
  // truncated. On failure the test expects the fallback name.
  std::array<char, 256> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return "Zorvik-Host";
  return buffer.data();
}

TEST(HttpApi, DiscoveryAnswersTwelveKeysInOrder) {
  TestServer server;
  server.injector().set_pressure_preset(PressurePreset::Firm, std::nullopt, std::nullopt);
  server.injector().set_active_display(1);
  const auto r = http_request(server.port(), "GET", "/api/discovery");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("content-type"), "application/json");
  expect_cors(r);

  // The test computes the addresses itself so the usb and wifi fields match whatever interfaces
  // this machine has.
  const LanAddresses lan = pick_lan_addresses();
  const auto url = [&](const std::optional<std::string>& ip) {
    return ip ? "\"http://" + *ip + ":" + std::to_string(server.port()) + "\"" : std::string("null");
  };
  const std::string expected =
      R"({"zorvik":true,"version":"0.7.1","platform":"darwin","pressure_support":"mock","hostname":)" +
      nlohmann::json(expected_hostname()).dump() + R"(,"has_pt_pen":true,"usb_available":)" +
      (lan.usb_ip ? "true" : "false") + R"(,"usb_url":)" + url(lan.usb_ip) + R"(,"wifi_url":)" + url(lan.wifi_ip) +
      R"(,"monitors":[{"id":0,"name":"Display 1 ⭐","left":0,"top":0,"width":1920,"height":1080,"primary":true},)"
      R"({"id":1,"name":"Display 2","left":1920,"top":0,"width":1920,"height":1080,"primary":false}],)"
      R"("active_monitor":1,"pressure_preset":"linear"})";
  // One string comparison checks all twelve keys together with their order, their values and their
  // formatting.
  EXPECT_EQ(r.body, expected);
}

// ---- configuration -----------------------------------------------------------

TEST(HttpApi, GetConfigAnswersTheInjectorState) {
  TestServer server;
  const auto r = http_request(server.port(), "GET", "/api/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, kConfigDefault);
  // A custom curve answers only with its name; the two points are not part of the config reply.
  server.injector().set_pressure_preset(PressurePreset::Custom, PressurePoint{0.1f, 0.2f}, PressurePoint{0.3f, 0.4f});
  EXPECT_EQ(http_request(server.port(), "GET", "/api/config").body,
            R"({"active_monitor":0,"pressure_preset":"custom","has_pt_pen":true})");
}

TEST(HttpApi, PostConfigSelectsMonitorBroadcastsAndReports) {
  TestServer server;
  // Subscribing before any request ensures every broadcast from the loop below is captured.
  auto receiver = server.state().monitor_tx->subscribe();
  struct Case {
    std::string body;
    int answered_monitor;
    int carried;
  };
  // Out-of-range indexes such as 7 and -1 are still broadcast and announced with the value as
  // sent, but the answer reports 0. It does this even right after monitor 1 was selected, so a
  // rejected index does not keep the earlier choice. Extra keys like "other" are ignored.
  for (const Case& c : {Case{R"({"monitor":1})", 1, 1}, Case{R"({"monitor":7})", 0, 7},
                        Case{R"({"monitor":-1})", 0, -1}, Case{R"({"monitor":1,"other":[1,{"a":2}]})", 1, 1}}) {
    const auto r = http_request(server.port(), "POST", "/api/config", kJson, c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    EXPECT_EQ(r.body, R"({"active_monitor":)" + std::to_string(c.answered_monitor) +
                          R"(,"pressure_preset":"linear","has_pt_pen":true})");
    expect_cors(r);
    // One request must produce exactly one broadcast value, read without blocking.
    const auto value = receiver.try_receive();
    EXPECT_EQ(value.kind, MonitorReceiver::Received::Kind::Value) << c.body;
    EXPECT_EQ(value.value, c.carried) << c.body;
    const auto event = next_event(server);
    ASSERT_TRUE(event) << c.body;
    const auto* selected = std::get_if<UiEvent::MonitorSelected>(&event->value);
    ASSERT_NE(selected, nullptr) << c.body;
    EXPECT_EQ(selected->index, c.carried);
  }
}

TEST(HttpApi, PostConfigPresetNames) {
  TestServer server;
  // Names are matched without regard to case and with surrounding whitespace trimmed, including
  // JSON-escaped tab and newline and Unicode no-break and ideographic spaces. "S-Curve" and
  // "scurve" map to s_curve, and unknown or empty names fall back to linear. The repeated "soft"
  // entries make each fallback a real change.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"soft", "soft"},        {"FIRM", "firm"},     {" S-Curve ", "s_curve"}, {"scurve", "s_curve"},
      {"s_curve", "s_curve"},  {"\\tCustom\\n", "custom"},   {"LINEAR", "linear"},   {"soft", "soft"},
      {"bogus", "linear"},     {"soft", "soft"},     {"", "linear"},           {"\\u00a0firm\\u3000", "firm"},
  };
  for (const auto& [given, name] : cases) {
    const auto r = http_request(server.port(), "POST", "/api/config", kJson, R"({"pressure_preset":")" + given + "\"}");
    ASSERT_EQ(r.status, 200) << given << r.body;
    EXPECT_EQ(r.body, R"({"active_monitor":0,"pressure_preset":")" + name + R"(","has_pt_pen":true})") << given;
    EXPECT_EQ(server.injector().pressure_preset_name(), name);
  }
  // A preset alone announces nothing.
  EXPECT_FALSE(server.ui_rx().try_receive());
}

TEST(HttpApi, PostConfigWithNothingToDoChangesNothing) {
  TestServer server;
  auto receiver = server.state().monitor_tx->subscribe();
  server.injector().set_active_display(1);
  server.injector().set_pressure_preset(PressurePreset::Soft, std::nullopt, std::nullopt);
  // Null values, a body of only whitespace and unknown keys all count as nothing to do. The reply
  // still reports the current state (display 1, soft).
  for (const char* body : {"{}", R"({"monitor":null,"pressure_preset":null})", " { } \n", R"({"unknown":5})"}) {
    const auto r = http_request(server.port(), "POST", "/api/config", kJson, body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, R"({"active_monitor":1,"pressure_preset":"soft","has_pt_pen":true})") << body;
  }
  EXPECT_EQ(receiver.try_receive().kind, MonitorReceiver::Received::Kind::Empty);
  EXPECT_FALSE(server.ui_rx().try_receive());
}

TEST(HttpApi, PostConfigRefusesBadBodiesAndChangesNothing) {
  TestServer server;
  auto receiver = server.state().monitor_tx->subscribe();
  struct Case {
    Headers headers;
    std::string body;
    int status;
  };
  const std::string valid = R"({"monitor":1,"pressure_preset":"firm"})";
  // 415 covers a missing or non-JSON type, including "application/jsonx" and "text/json". 422 is
  // for valid JSON of the wrong shape: non-integers even when written 1.0 or 1e0, values one past
  // the int32 range, wrong types, duplicate keys, or a top level that is not an object. 400 is for
  // syntax errors, trailing data, a raw 0xFF byte or an embedded NUL.
  const std::vector<Case> cases = {
      {{{"Content-Type", "text/plain"}}, valid, 415},
      {{}, valid, 415},
      {{{"Content-Type", "application/xml"}}, valid, 415},
      {{{"Content-Type", "application/jsonx"}}, valid, 415},
      {{{"Content-Type", "text/json"}}, valid, 415},
      {kJson, R"({"monitor":1.5})", 422},
      {kJson, R"({"monitor":1.0})", 422},
      {kJson, R"({"monitor":1e0})", 422},
      {kJson, R"({"monitor":2147483648})", 422},
      {kJson, R"({"monitor":-2147483649})", 422},
      {kJson, R"({"monitor":"1"})", 422},
      {kJson, R"({"monitor":true})", 422},
      {kJson, R"({"monitor":[1]})", 422},
      {kJson, R"({"pressure_preset":1})", 422},
      {kJson, R"({"pressure_preset":{"a":1}})", 422},
      {kJson, R"({"monitor":1,"monitor":1})", 422},
      {kJson, R"({"pressure_preset":"firm","monitor":1,"pressure_preset":"soft"})", 422},
      {kJson, R"([1,"firm"])", 422},
      {kJson, R"("firm")", 422},
      {kJson, "null", 422},
      {kJson, "", 400},
      {kJson, R"({"monitor":)", 400},
      {kJson, R"({"monitor":1} x)", 400},
      {kJson, R"({"monitor":1}{})", 400},
      {kJson, "{'monitor':1}", 400},
      {kJson, "{\"pressure_preset\":\"\xff\"}", 400},
      {kJson, std::string("{\"monitor\":1}\0garbage", 21), 400},
      {kJson, std::string("{\"monitor\":1}\0", 14), 400},
  };
  for (const auto& c : cases) {
    const auto r = http_request(server.port(), "POST", "/api/config", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    expect_cors(r);
    if (c.status == 415) {
      EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
    } else {
      EXPECT_FALSE(r.body.empty()) << c.body;
    }
  }
  // No partial apply happened. For example, the duplicate-key bodies also carried monitor 1 or a
  // valid preset, yet the state stays at display 0 and linear.
  EXPECT_EQ(server.injector().active_display(), 0);
  EXPECT_EQ(server.injector().pressure_preset_name(), "linear");
  EXPECT_EQ(receiver.try_receive().kind, MonitorReceiver::Received::Kind::Empty);
  EXPECT_FALSE(server.ui_rx().try_receive());
}

TEST(HttpApi, PostConfigAcceptsJsonContentTypeVariants) {
  TestServer server;
  // Parameters, upper-case names and a +json suffix type are all accepted as JSON.
  for (const char* type : {"application/json; charset=utf-8", "APPLICATION/JSON", "application/vnd.zorvik+json",
                           "application/json;charset=UTF-8"}) {
    const auto r = http_request(server.port(), "POST", "/api/config", {{"Content-Type", type}}, "{}");
    EXPECT_EQ(r.status, 200) << type;
  }
}

TEST(HttpApi, PostConfigBodyLimitIsTwoMebibytes) {
  TestServer server;
  // Exactly 2 MiB of valid JSON is accepted; one byte more is refused.
  std::string body = R"({"pressure_preset":"soft")";
  // Padding is the limit minus the prefix minus one, so the closing brace lands on the last
  // allowed byte and the whole body is still valid JSON.
  body += std::string(kMaxJsonBodyBytes - body.size() - 1, ' ') + "}";
  ASSERT_EQ(body.size(), kMaxJsonBodyBytes);
  const auto ok = http_request(server.port(), "POST", "/api/config", kJson, body, milliseconds(20000));
  EXPECT_EQ(ok.status, 200) << ok.error;
  // One space before the brace makes the body one byte too long but still valid JSON, so the 413
  // can only come from the size.
  body.insert(body.size() - 1, " ");
  const auto big = http_request(server.port(), "POST", "/api/config", kJson, body, milliseconds(20000));
  EXPECT_EQ(big.status, 413) << big.error;
  expect_cors(big);
  // Far beyond: the server refuses it without reading it all, and closes.
  const auto huge =
      http_request(server.port(), "POST", "/api/config", kJson, std::string(8 * 1024 * 1024, ' '), milliseconds(20000));
  // Status 0 means the connection closed before any answer was read, which is allowed here; any
  // answer that did arrive must be 413.
  if (huge.status != 0) {
    EXPECT_EQ(huge.status, 413);
  }
  // The content type is checked first.
  const auto wrong_type =
      http_request(server.port(), "POST", "/api/config", {{"Content-Type", "text/plain"}}, body, milliseconds(20000));
  // The body is oversized as well, yet the wrong type wins, so the type check runs before the size
  // check.
  EXPECT_EQ(wrong_type.status, 415);
  // Only the accepted 2 MiB request changed state, setting the preset to soft.
  EXPECT_EQ(http_request(server.port(), "GET", "/api/config").body,
            R"({"active_monitor":0,"pressure_preset":"soft","has_pt_pen":true})");
}

// ---- wake and shutdown -----------------------------------------------------------

TEST(HttpApi, WakeAsksForTheWindow) {
  TestServer server;
  // No content type is sent and the body is ignored; the reply is empty with an explicit length of
  // 0.
  const auto r = http_request(server.port(), "POST", "/api/wake", {}, "ignored body");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.header("content-length"), "0");
  expect_cors(r);
  const auto event = next_event(server);
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<UiEvent::ShowWindow>(event->value));
}

TEST(HttpApi, ShutdownFromLoopbackSucceeds) {
  TestServer server;
  // No Origin header and a loopback socket peer, so both checks pass.
  const auto r = http_request(server.port(), "POST", "/api/shutdown");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  expect_cors(r);
  const auto event = next_event(server);
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<UiEvent::ShutdownRequested>(event->value));
}

TEST(HttpApi, AnswersStayTheSameWithoutAnEventConsumer) {
  TestServer server;
  // With the UI receiver gone, sending events must neither change the replies nor make the
  // handlers fail.
  server.drop_ui_rx();
  EXPECT_EQ(http_request(server.port(), "POST", "/api/shutdown").body, R"({"success":true})");
  EXPECT_EQ(http_request(server.port(), "POST", "/api/wake").status, 200);
  EXPECT_EQ(http_request(server.port(), "POST", "/api/config", kJson, R"({"monitor":1})").status, 200);
}

const std::string kForbidden = R"({"error":"This endpoint is only accessible from localhost"})";

TEST(HttpApi, ShutdownWithAForeignOriginIsRefused) {
  TestServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    Headers headers;
    int status;
  };
  // An Origin passes only when its host is loopback with this server's port, or when it equals the
  // Host header. A wrong port, "null", a non-URI, or a LAN origin whose Host names loopback is
  // refused. A request with no Origin is allowed.
  const std::vector<Case> cases = {
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "http://evil.example:" + port}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "not a uri"}}, 403},
      {{{"Origin", "http://localhost:1"}}, 403},
      {{{"Origin", "http://192.168.1.20:" + port}, {"Host", "127.0.0.1:" + port}}, 403},
      {{{"Origin", "http://localhost:" + port}}, 200},
      {{{"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Origin", "http://[::1]:" + port}}, 200},
      {{{"Origin", "http://192.168.1.20:" + port}, {"Host", "192.168.1.20:" + port}}, 200},
      {{}, 200},
  };
  for (const auto& c : cases) {
    const auto r = http_request(server.port(), "POST", "/api/shutdown", c.headers);
    // When headers are present, Origin is always listed first, so front() names the case in
    // failure messages.
    const std::string origin = c.headers.empty() ? "(none)" : c.headers.front().second;
    EXPECT_EQ(r.status, c.status) << origin;
    EXPECT_EQ(r.body, c.status == 403 ? kForbidden : R"({"success":true})") << origin;
    EXPECT_EQ(r.header("content-type"), "application/json");
    expect_cors(r);
    const auto event = server.ui_rx().try_receive();
    // A refused request must not emit ShutdownRequested, and an accepted one must emit it at once.
    EXPECT_EQ(event.has_value(), c.status == 200) << origin;
  }
}

TEST(HttpApi, ShutdownFromAnotherMachineIsRefused) {
  TestServer server;
  // The router is called directly because socket requests from this test always come from
  // loopback; here the peer is made up per case.
  const auto router = build_router(server.state());
  for (const char* peer : {"192.168.1.5", "10.0.0.1", "::ffff:192.168.1.5", "2001:db8::1"}) {
    // Version 11 is HTTP/1.1 in Beast's numbering.
    HttpRequest request{boost::beast::http::verb::post, "/api/shutdown", 11};
    ConnectionInfo info{boost::asio::ip::make_address(peer), true};
    auto result = router->handle(request, info);
    auto* response = std::get_if<HttpResponse>(&result);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->result_int(), 403) << peer;
    EXPECT_EQ(response->body(), kForbidden);
    EXPECT_EQ((*response)[boost::beast::http::field::access_control_allow_origin], "*");
  }
  // A connection with no peer address is treated as foreign as well.
  HttpRequest no_peer{boost::beast::http::verb::post, "/api/shutdown", 11};
  auto result = router->handle(no_peer, ConnectionInfo{});
  EXPECT_EQ(std::get<HttpResponse>(result).result_int(), 403);
  EXPECT_FALSE(server.ui_rx().try_receive());
}

TEST(LoopbackPeer, OnlyLocalAddressesCount) {
  using boost::asio::ip::make_address;
  const std::vector<std::pair<const char*, bool>> cases = {
      {"127.0.0.1", true},        {"127.255.1.2", true},       {"::1", true},
      {"::ffff:127.0.0.1", false}, {"::ffff:127.9.9.9", false},  {"192.168.1.5", false},
      {"128.0.0.1", false},       {"0.0.0.0", false},          {"::", false},
      {"::ffff:192.168.1.5", false}, {"::127.0.0.1", false},   {"fe80::1", false},
      {"2001:db8::1", false},
  };
  for (const auto& [text, loopback] : cases) {
    EXPECT_EQ(is_loopback_peer(make_address(text)), loopback) << text;
  }
  // An unknown peer is never loopback.
  EXPECT_FALSE(is_loopback_peer(std::nullopt));
}

TEST(PercentDecode, DecodesAndChecksUtf8) {
  EXPECT_EQ(percent_decode_path("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(percent_decode_path("%e2%ad%90"), "⭐");
  // A trailing or incomplete escape, or one with non-hex digits, is copied as written; '+' is not
  // turned into a space.
  EXPECT_EQ(percent_decode_path("100%"), "100%");
  EXPECT_EQ(percent_decode_path("%4"), "%4");
  EXPECT_EQ(percent_decode_path("%zz+"), "%zz+");
  EXPECT_EQ(percent_decode_path("%FF"), std::nullopt);
  EXPECT_EQ(percent_decode_path("%C0%80"), std::nullopt);     // overlong
  EXPECT_EQ(percent_decode_path("%F4%90%80%80"), std::nullopt);  // beyond U+10FFFF
}

}  // namespace
}  // namespace zorvik
