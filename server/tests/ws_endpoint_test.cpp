// The origin check, the client's address and class, and the answers of the
// /ws handler that need no socket.
#include "zorvik/server/ws_endpoint.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "zorvik/server/connection_id.hpp"
#include "zorvik/server/host_check.hpp"
#include "zorvik/server/origin_check.hpp"

namespace zorvik {
namespace {

namespace http = boost::beast::http;
using test::LogLines;

// Builds a well-formed upgrade request (GET /ws over HTTP/1.1, Connection Upgrade, Upgrade
// websocket, version 13, a 24-character key) so that each test changes just the one field it is
// about. The Host matches kHost and port 8765, so with no Origin set the request would be
// admitted.
HttpRequest upgrade_request() {
  HttpRequest request{http::verb::get, "/ws", 11};
  request.set(http::field::host, "192.168.1.20:8765");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  return request;
}

// One row of the origin table. An empty optional means the header is not set at all, which is
// different from setting it to an empty value.
struct OriginCase {
  const char* name;
  std::optional<std::string> origin;
  std::optional<std::string> host;
  OriginVerdict verdict;
};

// Lets gtest show a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

class OriginTable : public ::testing::TestWithParam<OriginCase> {};

// Only the headers a row gives are set, and the server port passed in is always 8765. That is why
// an origin without a port, or with an empty one, counts as port 80 and fails.
TEST_P(OriginTable, Verdict) {
  const auto& c = GetParam();
  HttpRequest request{http::verb::get, "/ws", 11};
  if (c.origin) request.set(http::field::origin, *c.origin);
  if (c.host) request.set(http::field::host, *c.host);
  EXPECT_EQ(check_ws_origin(request, 8765), c.verdict);
}

using V = OriginVerdict;
const std::string kHost = "192.168.1.20:8765";

// The rows pin down these rules. An origin with non-ASCII or control bytes is treated as absent.
// Only lowercase "null" gives NullOrigin. The scheme is ignored but the host is compared
// case-sensitively. A loopback origin passes even when the Host header is missing or names
// localhost. A Host header with junk after a colon, a space or a bracket is compared only up to
// that point.
INSTANTIATE_TEST_SUITE_P(
    Cases, OriginTable,
    ::testing::Values(
        OriginCase{"NoOrigin", std::nullopt, kHost, V::Admitted},
        OriginCase{"NoOriginNoHost", std::nullopt, std::nullopt, V::Admitted},
        OriginCase{"NonAsciiOriginCountsAsAbsent", std::string("http://\xc3\xa9vil.example:8765"), kHost,
                   V::Admitted},
        OriginCase{"ControlByteOriginCountsAsAbsent", std::string("http://a\x01:8765"), kHost, V::Admitted},
        OriginCase{"Null", std::string("null"), kHost, V::NullOrigin},
        OriginCase{"NullUpperCaseIsAUri", std::string("NULL"), kHost, V::Forbidden},
        OriginCase{"NullLookalikeIsAUri", std::string("null."), kHost, V::Forbidden},
        OriginCase{"SameHostAndPort", std::string("http://192.168.1.20:8765"), kHost, V::Admitted},
        OriginCase{"NoPortCountsAs80", std::string("http://192.168.1.20"), kHost, V::Forbidden},
        OriginCase{"HttpsSchemeNotExamined", std::string("https://localhost:8765"), kHost, V::Admitted},
        OriginCase{"AnySchemeNotExamined", std::string("ftp://127.0.0.1:8765"), kHost, V::Admitted},
        OriginCase{"HostIsCaseSensitive", std::string("http://LOCALHOST:8765"), kHost, V::Forbidden},
        OriginCase{"Ipv6Loopback", std::string("http://[::1]:8765"), std::string("localhost:8765"), V::Admitted},
        OriginCase{"LoopbackWithoutHostHeader", std::string("http://127.0.0.1:8765"), std::nullopt, V::Admitted},
        OriginCase{"OtherHost", std::string("http://10.1.2.3:8765"), kHost, V::Forbidden},
        OriginCase{"NoHostHeader", std::string("http://192.168.1.20:8765"), std::nullopt, V::Forbidden},
        OriginCase{"NonAsciiHostHeader", std::string("http://192.168.1.20:8765"),
                   std::string("192.168.1.20\xff"), V::Forbidden},
        OriginCase{"HostHeaderWithoutPort", std::string("http://192.168.1.20:8765"), std::string("192.168.1.20"),
                   V::Admitted},
        OriginCase{"WrongPort", std::string("http://localhost:8766"), kHost, V::Forbidden},
        OriginCase{"PortOutOfRange", std::string("http://localhost:74301"), kHost, V::Forbidden},
        OriginCase{"EmptyPortCountsAs80", std::string("http://localhost:"), kHost, V::Forbidden},
        OriginCase{"NotAUri", std::string("not a uri"), kHost, V::Forbidden},
        OriginCase{"NoHost", std::string("http://:8765"), kHost, V::Forbidden},
        OriginCase{"PathOnly", std::string("/index.html"), kHost, V::Forbidden},
        OriginCase{"AuthorityForm", std::string("192.168.1.20:8765"), kHost, V::Admitted},
        OriginCase{"InvalidHostHeaderCutAtColon", std::string("http://my%20host:8765"), std::string("my%20host:x:y"),
                   V::Admitted},
        OriginCase{"InvalidHostHeaderCut", std::string("http://a.b:8765"), std::string("a.b:8765 x"),
                   V::Admitted},
        OriginCase{"InvalidHostHeaderCutAtBracket", std::string("http://a.b:8765"), std::string("a.b]x:1:2"),
                   V::Admitted},
        OriginCase{"Ipv6HostHeader", std::string("http://[fe80::1]:8765"), std::string("[fe80::1]:8765"),
                   V::Admitted}),
    [](const ::testing::TestParamInfo<OriginCase>& info) { return std::string(info.param.name); });

// The socket peer address wins over X-Forwarded-For. Without a peer, the first comma-separated
// entry is used, trimmed of spaces. A header with a non-ASCII byte, or no header at all, falls
// back to 127.0.0.1.
TEST(ClientAddress, PeerThenForwardedForThenLoopback) {
  HttpRequest request = upgrade_request();
  ConnectionInfo info;
  info.peer = boost::asio::ip::make_address("192.168.1.30");
  request.set("x-forwarded-for", "10.0.0.7, 172.20.10.1");
  EXPECT_EQ(client_address(request, info), "192.168.1.30");

  info.peer.reset();
  EXPECT_EQ(client_address(request, info), "10.0.0.7");
  request.set("x-forwarded-for", "  10.0.0.9  ");
  EXPECT_EQ(client_address(request, info), "10.0.0.9");
  request.set("x-forwarded-for", "10.0.0.9\xff");
  EXPECT_EQ(client_address(request, info), "127.0.0.1");
  request.erase("x-forwarded-for");
  EXPECT_EQ(client_address(request, info), "127.0.0.1");
}

TEST(AddressClass, Table) {
  struct Case {
    const char* address;
    const char* device;
    bool is_usb;
  };
  for (const Case& c : {
           Case{"172.20.10.2", "Apple iPad (Wired USB)", true},
           Case{"172.20.10.", "Apple iPad (Wired USB)", true},
           Case{"172.20.100.2", "Apple iPad (Wi-Fi)", false},
           Case{"172.20.10", "Apple iPad (Wi-Fi)", false},
           Case{"127.0.0.1", "Local Device (USB / Loopback)", true},
           Case{"127.0.0.2", "Apple iPad (Wi-Fi)", false},
           Case{"192.168.1.30", "Apple iPad (Wi-Fi)", false},
           Case{"", "Apple iPad (Wi-Fi)", false},
       }) {
    const auto result = address_class(c.address);
    EXPECT_EQ(result.device, c.device) << c.address;
    EXPECT_EQ(result.is_usb, c.is_usb) << c.address;
  }
}

// Returns nullptr when the handler did not answer with a response, for example when it handed the
// connection over as a WebSocketHandover.
const HttpResponse* response_of(const HandlerResult& result) { return std::get_if<HttpResponse>(&result); }

// ConnectionInfo{std::nullopt, true} means no peer address and a connection that can be upgraded.
// Each block has its own LogLines, so each check sees only the single warning its request
// produced.
TEST(WsUpgrade, ForbiddenOriginsAnswer403AndLogOneWarnLine) {
  AppState state;
  state.port = 8765;
  {
    LogLines log;
    HttpRequest request = upgrade_request();
    request.set(http::field::origin, "null");
    // A null origin gets its own body and log text, separate from the generic forbidden-origin
    // answer in the next block.
    auto result = ws_upgrade(state, request, ConnectionInfo{std::nullopt, true});
    const auto* response = response_of(result);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->result(), http::status::forbidden);
    EXPECT_EQ(response->body(), "Cross-Site WebSocket Hijacking Blocked");
    EXPECT_EQ(log.all(), "warning zorvik_server::server: Blocked WebSocket connection with Origin: null\n");
  }
  {
    LogLines log;
    HttpRequest request = upgrade_request();
    request.set(http::field::origin, "http://10.1.2.3:8765");
    auto result = ws_upgrade(state, request, ConnectionInfo{std::nullopt, true});
    const auto* response = response_of(result);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->result(), http::status::forbidden);
    EXPECT_EQ(response->body(), "Forbidden Origin");
    EXPECT_EQ(log.all(),
              "warning zorvik_server::server: Blocked untrusted CSWSH WebSocket origin: http://10.1.2.3:8765\n");
  }
}

// Every request also carries Origin "null", so a 400 or 426 here rather than a 403 shows that the
// upgrade checks run before the origin check.
TEST(WsUpgrade, InvalidUpgradeRequestsAreRejectedBeforeTheOriginCheck) {
  AppState state;
  const ConnectionInfo upgradable{std::nullopt, true};
  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> spoil;
    ConnectionInfo info;
  };
  const std::vector<Case> cases = {
      {"post", [](HttpRequest& r) { r.method(http::verb::post); }, upgradable},
      {"http/1.0", [](HttpRequest& r) { r.version(10); }, upgradable},
      {"no upgrade token", [](HttpRequest& r) { r.set(http::field::connection, "keep-alive"); }, upgradable},
      {"no websocket", [](HttpRequest& r) { r.set(http::field::upgrade, "h2c"); }, upgradable},
      {"version 12", [](HttpRequest& r) { r.set(http::field::sec_websocket_version, "12"); }, upgradable},
      {"no version", [](HttpRequest& r) { r.erase(http::field::sec_websocket_version); }, upgradable},
      {"no key", [](HttpRequest& r) { r.erase(http::field::sec_websocket_key); }, upgradable},
      {"long key", [](HttpRequest& r) { r.set(http::field::sec_websocket_key, std::string(40, 'A')); },
       upgradable},
      {"not upgradable", [](HttpRequest&) {}, ConnectionInfo{std::nullopt, false}},
  };
  LogLines log;
  // next_connection_id() takes an id itself. So if the loop takes none, the next call returns
  // exactly before + 1.
  const std::uint64_t before = next_connection_id();
  for (const auto& c : cases) {
    HttpRequest request = upgrade_request();
    // With this origin, any request that got as far as the origin check would be answered 403
    // instead.
    request.set(http::field::origin, "null");  // would be a 403 if it were looked at
    c.spoil(request);
    auto result = ws_upgrade(state, request, c.info);
    const auto* response = response_of(result);
    ASSERT_NE(response, nullptr) << c.name;
    EXPECT_TRUE(response->result() == http::status::bad_request ||
                response->result() == http::status::upgrade_required)
        << c.name << " " << response->result_int();
  }
  // A malformed upgrade is refused without writing any log line.
  EXPECT_EQ(log.all(), "");
  EXPECT_EQ(next_connection_id(), before + 1) << "a rejected request took a connection id";
}

// Ids are counted around two calls. The refused request takes none and the admitted one takes one.
// Add the later next_connection_id() call and the result is before + 2.
TEST(WsUpgrade, OnlyAdmittedRequestsTakeAConnectionId) {
  AppState state;
  state.port = 8765;
  LogLines log;
  const std::uint64_t before = next_connection_id();
  HttpRequest rejected = upgrade_request();
  rejected.set(http::field::origin, "http://10.1.2.3:8765");
  EXPECT_NE(response_of(ws_upgrade(state, rejected, ConnectionInfo{std::nullopt, true})), nullptr);

  HttpRequest admitted = upgrade_request();
  admitted.set(http::field::origin, "http://192.168.1.20:8765");
  auto result = ws_upgrade(state, admitted, ConnectionInfo{std::nullopt, true});
  EXPECT_TRUE(std::holds_alternative<WebSocketHandover>(result));
  EXPECT_EQ(next_connection_id(), before + 2);
}

// Trusted forms: IP literals, localhost in any case with an optional trailing dot, and the
// machine's own name, case-insensitive, either bare or followed by a dotted suffix. The name must
// be whole: "studio-mac-evil.example" and "evilstudio-mac" fail. Userinfo, IPvFuture brackets, an
// incomplete IPv4, trailing spaces and non-ASCII bytes are all refused.
TEST(TrustedHost, Table) {
  struct Case {
    const char* host;
    bool trusted;
  };
  const std::string own = "Studio-Mac";
  for (const Case& c : {
           Case{"192.168.1.20:8765", true},
           Case{"192.168.1.20", true},
           Case{"127.0.0.1:8765", true},
           Case{"[::1]:8765", true},
           Case{"[fe80::1]", true},
           Case{"localhost:8765", true},
           Case{"LOCALHOST", true},
           Case{"localhost.", true},
           Case{"studio-mac.local:8765", true},
           Case{"iPad-Host.LOCAL", true},
           Case{"studio-mac:8765", true},
           Case{"studio-mac.fritz.box:8765", true},
           Case{"STUDIO-MAC.lan", true},
           Case{"evil.example:8765", false},
           Case{"evil.example", false},
           Case{"localhost.evil.example:8765", false},
           Case{"127.0.0.1.evil.example", false},
           Case{"studio-mac-evil.example", false},
           Case{"evilstudio-mac", false},
           Case{"local", false},
           Case{"evil.local.example", false},
           Case{"1.2.3", false},
           Case{"user@127.0.0.1", false},
           Case{"[v1.x]", false},
           Case{"", false},
           Case{"127.0.0.1 ", false},
           Case{"localhost\xff", false},
       }) {
    // Any port is removed before the host name is judged.
    EXPECT_EQ(is_trusted_host(c.host, own), c.trusted) << c.host;
  }
  // Without a host name of its own, only the fixed forms count.
  EXPECT_FALSE(is_trusted_host("studio-mac", ""));
  // With an empty own name, a leading-dot suffix must not match as if the empty name came before
  // it.
  EXPECT_FALSE(is_trusted_host(".example", ""));
  EXPECT_TRUE(is_trusted_host("localhost", ""));
}

// The Host header is judged before the origin, and the refusal's log line names the host rather
// than the origin.
TEST(WsUpgrade, UntrustedHostAnswers403AndLogsTheHost) {
  AppState state;
  state.port = 8765;
  LogLines log;
  const std::uint64_t before = next_connection_id();
  HttpRequest request = upgrade_request();
  request.set(http::field::host, "evil.example:8765");
  request.set(http::field::origin, "http://evil.example:8765");
  auto result = ws_upgrade(state, request, ConnectionInfo{std::nullopt, true});
  const auto* response = response_of(result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->result(), http::status::forbidden);
  EXPECT_EQ(response->body(), "Forbidden Origin");
  EXPECT_EQ(log.all(), "warning zorvik_server::server: Blocked request for untrusted Host: evil.example:8765\n");
  // Bytes that could forge a log line are escaped.
  LogLines escaped;
  // A control byte in the Host is written to the log as \x01 and not as the raw byte.
  request.set(http::field::host, "evil\x01.example");
  ws_upgrade(state, request, ConnectionInfo{std::nullopt, true});
  EXPECT_EQ(escaped.all(), "warning zorvik_server::server: Blocked request for untrusted Host: evil\\x01.example\n");
  // Three ids were read besides these calls. Getting before + 1 means neither refused upgrade took
  // one.
  EXPECT_EQ(next_connection_id(), before + 1) << "a refused request took a connection id";
}

}  // namespace
}  // namespace zorvik
