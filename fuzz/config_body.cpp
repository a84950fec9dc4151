// The body reader of POST /api/config, through the router: every body gets
// one of the four answers, a refused one changes nothing, and an accepted one
// is strict JSON whose "monitor" the answer reflects.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_server.hpp"

using namespace zorvik;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // The state is shared across inputs, so the display and preset are captured here: a refused body
  // must leave them as they were.
  const Injector& injector = *fuzz::app_state().injector;
  const auto display_before = injector.active_display();
  const auto preset_before = injector.pressure_preset_name();

  // Version 11 is HTTP/1.1. prepare_payload sets Content-Length from the body, as a real client's
  // request would carry it.
  HttpRequest request{http::verb::post, "/api/config", 11};
  request.set(http::field::content_type, "application/json");
  request.body() = body;
  request.prepare_payload();
  auto result = fuzz::router().handle(request, ConnectionInfo{});
  auto* response = std::get_if<HttpResponse>(&result);
  // This route never hands over a WebSocket, so a response is the only outcome allowed.
  ZORVIK_FUZZ_CHECK(response != nullptr);
  const unsigned status = response->result_int();
  ZORVIK_FUZZ_CHECK(status == 200 || status == 400 || status == 422 || status == 413);
  ZORVIK_FUZZ_CHECK((*response)["access-control-allow-origin"] == "*");

  if (status != 200) {
    ZORVIK_FUZZ_CHECK(injector.active_display() == display_before);
    ZORVIK_FUZZ_CHECK(injector.pressure_preset_name() == preset_before);
    return 0;
  }
  ZORVIK_FUZZ_CHECK(nlohmann::json::accept(body));
  const auto parsed = nlohmann::json::parse(body);
  ZORVIK_FUZZ_CHECK(parsed.is_object());

  const auto answer = nlohmann::ordered_json::parse(response->body());
  // ordered_json keeps the key order of the reply, so "active_monitor" must be the first of
  // exactly three keys.
  ZORVIK_FUZZ_CHECK(answer.size() == 3 && answer.begin().key() == "active_monitor");
  ZORVIK_FUZZ_CHECK(answer["active_monitor"].is_number_integer());
  ZORVIK_FUZZ_CHECK(answer["pressure_preset"].is_string());
  if (const auto it = parsed.find("monitor"); it != parsed.end() && !it->is_null()) {
    ZORVIK_FUZZ_CHECK(it->is_number_integer());
    const auto wanted = it->get<std::int64_t>();
    const auto displays = static_cast<std::int64_t>(injector.list_displays().size());
    // An out-of-range monitor falls back to 0. With 2 displays, monitor 1 gives 1, while 5 or -1
    // gives 0.
    const std::int64_t expected = (wanted >= 0 && wanted < displays) ? wanted : 0;
    ZORVIK_FUZZ_CHECK(answer["active_monitor"].get<std::int64_t>() == expected);
  } else {
    // An absent or null "monitor" keeps whatever display was active before this request.
    ZORVIK_FUZZ_CHECK(answer["active_monitor"].get<std::int64_t>() == display_before);
  }
  return 0;
}
