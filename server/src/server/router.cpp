/*
 * Serves the HTTP API and the embedded web client. A fixed route table maps the request path,
 * taken from the target without its query, to a handler, and the method is checked against the
 * route before dispatch. Handlers read and change the injector in AppState, publish monitor
 * changes to the broadcast and the UI queue, and answer with JSON or plain text. POST /api/config
 * parses its body with a SAX reader that separates syntax errors (400) from type errors (422).
 * Every response gets CORS headers, OPTIONS is answered directly, and HEAD reuses the GET response
 * with its body removed.
 */
#include "zorvik/server/router.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "zorvik/core/ascii_text.hpp"
#include "zorvik/server/assets.hpp"
#include "zorvik/server/lan_address.hpp"
#include "zorvik/server/origin_check.hpp"
#include "zorvik/server/ws_endpoint.hpp"

namespace zorvik {

namespace http = boost::beast::http;
using ordered_json = nlohmann::ordered_json;

namespace {

// Sent as "version" in the discovery reply.
constexpr std::string_view kVersion = "0.7.1";
constexpr std::string_view kShutdownForbidden = "This endpoint is only accessible from localhost";

// Builds an HTTP/1.1 response. Callers set headers and body and then call prepare_payload to fix
// Content-Length.
HttpResponse make_response(http::status status) {
  HttpResponse response;
  response.version(11);
  response.result(status);
  return response;
}

HttpResponse text_response(http::status status, std::string body) {
  HttpResponse response = make_response(status);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

HttpResponse json_response(http::status status, const ordered_json& body) {
  HttpResponse response = make_response(status);
  response.set(http::field::content_type, "application/json");
  // Texts from the injector are ours, but never let a stray byte throw here.
  response.body() = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  response.prepare_payload();
  return response;
}

// An empty body gets Content-Length 0.
HttpResponse empty_response(http::status status) {
  HttpResponse response = make_response(status);
  response.prepare_payload();
  return response;
}

// ---- small text helpers ----------------------------------------------------

int hex_value(char c) {
  // Any non-hex character gives -1, so a caller can test both digits with >= 0.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one UTF-8 sequence at text[i]; returns its length and the code point, or 0.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  // The cast to unsigned keeps bytes from 0x80 up as 128..255, so the mask tests below see them
  // correctly.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // For example, bytes C3 A9 start with cp 0x03, become (0x03 << 6) | 0x29 = 0xE9 and decode as
    // length 2.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms, such as C0 80 decoding to 0 below min 0x80, values past U+10FFFF, and
  // surrogate halves.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Matches the code points Unicode treats as white space, such as U+00A0 and U+3000, as well as the
// ASCII ones.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, begin, cp);
    // Stops at the first non-space or undecodable sequence, so trimming never passes bytes it
    // cannot read.
    if (len == 0 || !is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = begin;
  // Marks the end of the last non-space, so trailing spaces fall outside. For example, "ab  "
  // keeps bytes 0..2.
  std::size_t last_non_space_end = begin;
  while (end < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, end, cp);
    if (len == 0) return text.substr(begin);  // not reached for valid text
    end += len;
    if (!is_unicode_space(cp)) last_non_space_end = end;
  }
  return text.substr(begin, last_non_space_end - begin);
}

PressurePreset preset_from_text(std::string_view text) {
  // Case and surrounding white space are ignored, so " Firm " picks Firm.
  const std::string lowered = ascii_lower(text);
  const std::string_view name = trim_unicode(lowered);
  if (name == "soft") return PressurePreset::Soft;
  if (name == "firm") return PressurePreset::Firm;
  if (name == "s_curve" || name == "s-curve" || name == "scurve") return PressurePreset::SCurve;
  if (name == "custom") return PressurePreset::Custom;
  // Any unknown name, including an empty one, falls back to Linear rather than failing.
  return PressurePreset::Linear;
}

std::string host_name() {
  std::array<char, 256> buffer{};
  // One byte is held back and the buffer is zero-filled, so the name stays NUL-terminated even
  // when gethostname truncates it without one.
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return "Zorvik-Host";
  std::string name(buffer.data());
  // A name that is not valid UTF-8 is replaced, so the JSON reply holds only valid text.
  if (!is_valid_utf8(name)) return "Zorvik-Host";
  return name;
}

// ordered_json keeps the keys in the written order.
ordered_json display_json(const DisplayInfo& d) {
  return ordered_json{{"id", d.id},         {"name", d.name},     {"left", d.left},      {"top", d.top},
                      {"width", d.width},   {"height", d.height}, {"primary", d.primary}};
}

// Shared by GET and POST /api/config, so both reply in the same form.
ordered_json config_json(const Injector& injector) {
  ordered_json body;
  body["active_monitor"] = injector.active_display();
  body["pressure_preset"] = injector.pressure_preset_name();
  body["has_pt_pen"] = injector.has_pt_pen();
  return body;
}

// ---- the body of POST /api/config ------------------------------------------

struct ConfigUpdateRequest {
  // Empty when the key is absent or null; the setting is then left unchanged.
  std::optional<std::int32_t> monitor;
  std::optional<std::string> pressure_preset;
};

// Reads the body event by event, so that a wrong type is told apart from bad
// JSON (422 against 400) at the first problem, a key given twice is caught,
// and ignored members are never built into a document.
class ConfigRequestReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Filled by the callbacks during sax_parse and read after it returns.
  ConfigUpdateRequest request;
  // Set for a type or value problem (422); syntax_error is set for malformed JSON (400). The
  // reader stops at its first problem, so at most one of the two is set.
  std::optional<std::string> data_error;
  std::optional<std::string> syntax_error;

  // null is accepted for a known key and treated as absent.
  bool null() override { return scalar("null", [&] { return true; }); }
  bool boolean(bool) override { return scalar("boolean", [] { return false; }); }
  // Signed and unsigned integers both pass through long double, so the i32 range test below sees
  // the real value. For example, 4294967296 stays above the i32 maximum.
  bool number_integer(number_integer_t v) override { return integer(static_cast<long double>(v), std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return integer(static_cast<long double>(v), std::to_string(v)); }
  // Floats are never accepted for either key, even 1.0.
  bool number_float(number_float_t, const string_t& text) override {
    return scalar("floating point `" + text + "`", [] { return false; });
  }
  bool string(string_t& value) override {
    // depth_ 1 means a direct member of the top-level object, and key_ is the last key seen there.
    if (depth_ == 1 && key_ == "pressure_preset") {
      request.pressure_preset = value;
      return true;
    }
    return scalar("string", [] { return false; });
  }
  bool binary(binary_t&) override { return scalar("binary", [] { return false; }); }

  bool start_object(std::size_t) override {
    // The top-level object only raises the depth; nested objects are checked by enter_container.
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (!enter_container("map")) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& value) override {
    // Keys inside nested containers are ignored, so key_ keeps the name of the top-level member
    // that holds them.
    if (depth_ == 1) {
      // Every top-level key is recorded, so any repeat, known or not, gives a 422.
      if (!keys_.insert(value).second) return fail("duplicate field `" + value + "`");
      key_ = value;
    }
    return true;
  }
  bool end_object() override {
    // Only the depth is tracked; the parser itself matches the brackets.
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // A top-level array is a type error, as is a top-level scalar in scalar() and integer().
    if (depth_ == 0) return fail("invalid type: sequence, expected a JSON object");
    if (!enter_container("sequence")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // Returning false stops the parse; the byte position comes from the parser.
    syntax_error = std::string(ex.what()) + " (at byte " + std::to_string(position) + ")";
    return false;
  }

 private:
  bool fail(std::string message) {
    data_error = std::move(message);
    return false;
  }

  bool known_key() const { return depth_ == 1 && (key_ == "monitor" || key_ == "pressure_preset"); }

  // With only two known keys, anything other than monitor is pressure_preset.
  std::string expected() const { return key_ == "monitor" ? "i32" : "a string"; }

  // A container where a known member needs a scalar is a type error; inside
  // ignored members anything goes.
  bool enter_container(const char* what) {
    if (known_key()) return fail(std::string("invalid type: ") + what + ", expected " + expected());
    return true;
  }

  // A scalar at the top level, or a known member of the wrong type, is an
  // error; `accept_null` says whether null is a fine value here.
  template <class AcceptNull>
  bool scalar(const std::string& what, AcceptNull accept_null) {
    if (depth_ == 0) return fail("invalid type: " + what + ", expected a JSON object");
    if (!known_key()) return true;
    // accept_null is called only for a known key.
    if (accept_null()) return true;  // null means absent
    return fail("invalid type: " + what + ", expected " + expected());
  }

  bool integer(long double value, const std::string& text) {
    if (depth_ == 0) return fail("invalid type: integer `" + text + "`, expected a JSON object");
    if (!known_key()) return true;
    if (key_ != "monitor") return fail("invalid type: integer `" + text + "`, expected a string");
    // For example, 2147483648 fails as an invalid value, while "monitor": "2" fails as a wrong
    // type.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
      return fail("invalid value: integer `" + text + "`, expected i32");
    }
    request.monitor = static_cast<std::int32_t>(value);
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
  std::set<std::string> keys_;
};

bool is_json_content_type(const HttpRequest& request) {
  const auto it = request.find(http::field::content_type);
  if (it == request.end()) return false;
  const std::string_view value = it->value();
  for (unsigned char c : value) {
    // Any control byte other than tab rejects the header.
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  std::string_view essence = value.substr(0, value.find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  const std::string lowered = ascii_lower(essence);
  const auto slash = lowered.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view type = std::string_view(lowered).substr(0, slash);
  const std::string_view subtype = std::string_view(lowered).substr(slash + 1);
  return type == "application" && (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json")));
}

// ---- the handlers ------------------------------------------------------------

HttpResponse serve_index(const AppState&) { return serve_embedded_asset("index.html"); }

// route() has already percent-decoded the path and checked it as UTF-8.
HttpResponse serve_static(const AppState&, std::string_view path) { return serve_embedded_asset(path); }

// Reports the server's identity, displays and reachable URLs. usb_url and wifi_url are null when
// no address of that kind was found.
HttpResponse get_discovery(const AppState& state) {
  const Injector& injector = *state.injector;
  const auto displays = injector.list_displays();
  const std::string hostname = host_name();
  const LanAddresses lan = pick_lan_addresses();
  const auto url = [&](const std::optional<std::string>& ip) -> ordered_json {
    if (!ip) return nullptr;
    return "http://" + *ip + ":" + std::to_string(state.port);
  };
  ordered_json monitors = ordered_json::array();
  for (const auto& d : displays) monitors.push_back(display_json(d));

  ordered_json body;
  body["zorvik"] = true;
  body["version"] = kVersion;
  body["platform"] = "darwin";
  body["pressure_support"] = injector.pressure_support();
  body["hostname"] = hostname;
  body["has_pt_pen"] = injector.has_pt_pen();
  body["usb_available"] = lan.usb_ip.has_value();
  body["usb_url"] = url(lan.usb_ip);
  body["wifi_url"] = url(lan.wifi_ip);
  body["monitors"] = std::move(monitors);
  body["active_monitor"] = injector.active_display();
  body["pressure_preset"] = "linear";
  return json_response(http::status::ok, body);
}

HttpResponse get_config(const AppState& state) { return json_response(http::status::ok, config_json(*state.injector)); }

HttpResponse post_config(const AppState& state, const HttpRequest& request) {
  // The checks run in order: content type (415), size (413), NUL byte (400), then the parse.
  if (!is_json_content_type(request)) {
    return text_response(http::status::unsupported_media_type,
                         "Expected request with `Content-Type: application/json`");
  }
  const std::string& body = request.body();
  if (body.size() > kMaxJsonBodyBytes) {
    return text_response(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
  }
  // The parser takes a NUL byte for the end of the input, so text after one
  // would go unread; JSON never holds a raw NUL, so such a body is not JSON.
  if (const auto nul = body.find('\0'); nul != std::string::npos) {
    return text_response(http::status::bad_request, "Failed to parse the request body as JSON: unexpected NUL byte (at byte " +
                                                        std::to_string(nul + 1) + ")");
  }
  ConfigRequestReader reader;
  // The fourth argument makes the parse strict, so text after the JSON value is a syntax error.
  nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true);
  // If either error is set, nothing from the body is applied.
  if (reader.data_error) {
    return text_response(http::status::unprocessable_entity,
                         "Failed to deserialize the JSON body into the target type: " + *reader.data_error);
  }
  if (reader.syntax_error) {
    return text_response(http::status::bad_request, "Failed to parse the request body as JSON: " + *reader.syntax_error);
  }

  Injector& injector = *state.injector;
  // A new monitor goes to the injector, to every broadcast receiver and to the UI.
  if (const auto& monitor = reader.request.monitor) {
    injector.set_active_display(*monitor);
    state.monitor_tx->send(*monitor);
    state.send_ui(UiEvent{UiEvent::MonitorSelected{*monitor}});
  }
  if (const auto& preset = reader.request.pressure_preset) {
    // The preset text is matched loosely, and an unknown name becomes Linear.
    injector.set_pressure_preset(preset_from_text(*preset), std::nullopt, std::nullopt);
  }
  return json_response(http::status::ok, config_json(injector));
}

// Asks the UI to show its window and answers with an empty 200.
HttpResponse post_wake(const AppState& state) {
  state.send_ui(UiEvent{UiEvent::ShowWindow{}});
  return empty_response(http::status::ok);
}

HttpResponse post_shutdown(const AppState& state, const HttpRequest& request, const ConnectionInfo& info) {
  // A page in the browser on this machine is a loopback peer too: a request
  // that carries an Origin must also come from a page this server could
  // have served, or any web site could stop the server with a simple POST.
  const bool origin_ok =
      request.find(http::field::origin) == request.end() || check_ws_origin(request, state.port) == OriginVerdict::Admitted;
  // The peer and Origin are checked before the Host header. The refusal is JSON with an "error"
  // key.
  if (!is_loopback_peer(info.peer) || !origin_ok) {
    return json_response(http::status::forbidden, ordered_json{{"error", kShutdownForbidden}});
  }
  // refuse_untrusted_host returns a response when it refuses the request, and that response is
  // sent as it is.
  if (auto refused = refuse_untrusted_host(request)) return std::move(*refused);
  state.send_ui(UiEvent{UiEvent::ShutdownRequested{}});
  return json_response(http::status::ok, ordered_json{{"success", true}});
}

// ---- routing -------------------------------------------------------------------

enum class RouteId { Index, Discovery, Config, Wake, Shutdown, Ws, Static };

struct Route {
  std::string_view path;  // empty: the catch-all "/{*path}"
  RouteId id;
  bool get;
  bool post;
  // Sent in the Allow header of a 405.
  std::string_view allow;
};

// match_route scans in order and returns the last entry for any unlisted path, so the catch-all
// must stay last.
constexpr Route kRoutes[] = {
    {"/", RouteId::Index, true, false, "GET,HEAD"},
    {"/api/discovery", RouteId::Discovery, true, false, "GET,HEAD"},
    {"/api/config", RouteId::Config, true, true, "GET,HEAD,POST"},
    {"/api/wake", RouteId::Wake, false, true, "POST"},
    {"/api/shutdown", RouteId::Shutdown, false, true, "POST"},
    {"/ws", RouteId::Ws, true, false, "GET,HEAD"},
    {"", RouteId::Static, true, false, "GET,HEAD"},
};

// The comparison is exact and case-sensitive, so "/api/config/" falls through to the static route.
const Route& match_route(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.path == path) return route;
  }
  return kRoutes[std::size(kRoutes) - 1];
}

// The path of the request target as sent (still percent-encoded), without the query.
std::optional<std::string> target_path(std::string_view target) {
  // Origin form is cut at the first '?' or '#'. For example, "/a%20b?x=1" gives "/a%20b".
  if (target.starts_with('/')) {
    return std::string(target.substr(0, target.find_first_of("?#")));
  }
  const auto uri = boost::urls::parse_absolute_uri(target);
  if (!uri) return std::nullopt;
  const std::string_view path = uri->encoded_path();
  return path.empty() ? std::string("/") : std::string(path);
}

class ApiRouter final : public Router {
 public:
  explicit ApiRouter(AppState state) : state_(std::move(state)) {}

  HandlerResult handle(HttpRequest& request, const ConnectionInfo& info) const override {
    // Preflight is answered before routing, for any path.
    if (request.method() == http::verb::options) {
      HttpResponse response = empty_response(http::status::ok);
      add_cors_headers(response);
      response.set(http::field::access_control_allow_methods, "GET,POST,OPTIONS");
      response.set(http::field::access_control_allow_headers, "*");
      return response;
    }
    HandlerResult result = route(request, info);
    if (auto* response = std::get_if<HttpResponse>(&result)) {
      add_cors_headers(*response);
      // For HEAD the body is dropped but Content-Length still gives its size.
      if (request.method() == http::verb::head) {
        // Same headers as GET, no body.
        const auto length = response->body().size();
        response->body().clear();
        response->content_length(length);
      }
    } else if (request.method() == http::verb::head) {
      HttpResponse response = text_response(http::status::method_not_allowed, "Request method must be `GET`");
      add_cors_headers(response);
      return response;
    }
    return result;
  }

 private:
  HandlerResult route(HttpRequest& request, const ConnectionInfo& info) const {
    const auto path = target_path(request.target());
    if (!path) return text_response(http::status::bad_request, "Invalid request target");
    const Route& route = match_route(*path);
    const http::verb method = request.method();
    // HEAD is allowed wherever GET is.
    const bool allowed = ((method == http::verb::get || method == http::verb::head) && route.get) ||
                         (method == http::verb::post && route.post);
    if (!allowed) {
      // For example, GET /api/wake gets 405 with "Allow: POST".
      HttpResponse response = empty_response(http::status::method_not_allowed);
      response.set(http::field::allow, route.allow);
      return response;
    }
    switch (route.id) {
      case RouteId::Index:
        return serve_index(state_);
      case RouteId::Discovery:
        return get_discovery(state_);
      case RouteId::Config:
        return method == http::verb::post ? post_config(state_, request) : get_config(state_);
      case RouteId::Wake:
        return post_wake(state_);
      case RouteId::Shutdown:
        return post_shutdown(state_, request, info);
      case RouteId::Ws:
        return ws_upgrade(state_, request, info);
      case RouteId::Static: {
        // substr(1) drops the leading slash. For example, "/img/a%20b.png" becomes "img/a b.png".
        const auto decoded = percent_decode_path(std::string_view(*path).substr(1));
        if (!decoded) {
          return text_response(http::status::bad_request, "Invalid URL: the path is not valid UTF-8 after percent-decoding");
        }
        return serve_static(state_, *decoded);
      }
    }
    // Reached only for a RouteId outside the enum's listed values.
    return text_response(http::status::internal_server_error, "");
  }

  // Owned by the router and passed to the handlers by const reference.
  AppState state_;
};

}  // namespace

void add_cors_headers(HttpResponse& response) {
  // Any origin may read the responses. Vary lists the request headers the CORS answers depend on.
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

bool is_loopback_peer(const std::optional<boost::asio::ip::address>& peer) {
  if (!peer) return false;
  if (peer->is_v4()) return peer->to_v4().to_bytes()[0] == 127;
  // Only ::1 on IPv6: an IPv4-mapped address is not taken as local.
  return peer->to_v6().is_loopback();
}

std::optional<std::string> percent_decode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A '%' without two hex digits after it is kept as written. For example, "%zz" stays "%zz",
    // while "%41" becomes "A".
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  // The decoded bytes are checked as a whole, so "%C3%A9" passes and a lone "%FF" is rejected.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The router keeps its own AppState for its whole life.
std::shared_ptr<const Router> build_router(AppState state) { return std::make_shared<ApiRouter>(std::move(state)); }

}  // namespace zorvik
