/*
 * Tests the JSON text written for outgoing server messages, and the double and string helpers that
 * produce it. Fixed tables pin the exact text for numbers and escaped strings. A seeded random
 * round trip checks that doubles parse back through nlohmann::json to the same value and sign. The
 * message tests pin member order, leave out unset optional fields, write non-finite values as
 * null, and write full unsigned 64-bit times. Two helper builders supply a fully set pong and a
 * display record, so each test changes only what it checks.
 */
#include "zorvik/core/server_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "zorvik/core/json_text.hpp"

namespace zorvik {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Starts from an empty string, so the result is exactly what append_json_double writes.
std::string json_double(double value) {
  std::string out;
  append_json_double(out, value);
  return out;
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// Every optional member is set here, so a test can reset fields one by one and watch each key
// disappear from the output.
WsServerMessage::Pong full_pong() {
  WsServerMessage::Pong pong;
  pong.time = 1700000000000;
  pong.client_perf = 1234.5;
  pong.rtt_ms = 12.25;
  pong.jitter_ms = 0.5;
  pong.packet_rate_hz = 120.0;
  pong.inject_us = 15.0;
  return pong;
}

// Every display built here sits at left -1920, top 0, with size 1920x1080; the Init test moves the
// second one itself.
DisplayInfo display(std::int32_t id, std::string name, bool primary) {
  return DisplayInfo{id, std::move(name), -1920, 0, 1920, 1080, primary};
}

TEST(JsonDouble, Formatting) {
  struct Case {
    double value;
    const char* text;
  };
  // The table fixes where the format switches. 0.00001 stays fixed but 0.000001 becomes "1e-6".
  // 9999999999999998.0 stays fixed but 1e16 becomes "1e+16". Whole numbers keep ".0", -0.0 keeps
  // its sign, and NaN or either infinity gives "null".
  for (const Case& c : {
           Case{0.0, "0.0"},
           Case{-0.0, "-0.0"},
           Case{12.25, "12.25"},
           Case{12.0, "12.0"},
           Case{-3.5, "-3.5"},
           Case{0.1, "0.1"},
           Case{0.00123, "0.00123"},
           Case{0.00001, "0.00001"},
           Case{0.000001, "1e-6"},
           Case{1.5e-7, "1.5e-7"},
           Case{-1.5e-7, "-1.5e-7"},
           Case{1500000000000000.0, "1500000000000000.0"},
           Case{9999999999999998.0, "9999999999999998.0"},
           Case{1e16, "1e+16"},
           Case{2.5e20, "2.5e+20"},
           Case{123456789.125, "123456789.125"},
           Case{1.0 / 3.0, "0.3333333333333333"},
           Case{5e-324, "5e-324"},
           Case{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
           Case{1e100, "1e+100"},
           Case{kNaN, "null"},
           Case{kInf, "null"},
           Case{-kInf, "null"},
       }) {
    EXPECT_EQ(json_double(c.value), c.text) << c.value;
  }
}

TEST(JsonDouble, ReadsBackAsTheSameValue) {
  // The fixed seed makes the 20000 bit patterns repeat on every run; non-finite patterns are
  // skipped because they encode as null.
  std::mt19937_64 random(42);
  for (int i = 0; i < 20000; ++i) {
    double value;
    auto bits = random();
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    std::string text = json_double(value);
    double back = nlohmann::json::parse(text).get<double>();
    EXPECT_EQ(back, value) << text;
    // -0.0 == 0.0 holds, so the signbit check is what catches a lost minus sign.
    EXPECT_EQ(std::signbit(back), std::signbit(value)) << text;
  }
}

TEST(JsonString, Escaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : {
           Case{"plain", R"("plain")"},
           Case{"q\"b\\s/", R"("q\"b\\s/")"},
           Case{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
           Case{std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
           Case{"\x7f", "\"\x7f\""},
           Case{"Display 1 \xe2\xad\x90", "\"Display 1 \xe2\xad\x90\""},
           Case{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
       }) {
    EXPECT_EQ(json_string(c.in), c.out);
  }
}

TEST(ServerMessage, PongMemberOrder) {
  // Keys follow a fixed order: type, time, then the optional fields in declaration order.
  EXPECT_EQ(encode_server_message({full_pong()}),
            R"({"type":"pong","time":1700000000000,"client_perf":1234.5,"rtt_ms":12.25,)"
            R"("jitter_ms":0.5,"packet_rate_hz":120.0,"inject_us":15.0})");

  auto pong = full_pong();
  // An unset client_perf drops the key entirely rather than writing null.
  pong.client_perf.reset();
  EXPECT_EQ(encode_server_message({pong}),
            R"({"type":"pong","time":1700000000000,"rtt_ms":12.25,"jitter_ms":0.5,)"
            R"("packet_rate_hz":120.0,"inject_us":15.0})");
}

TEST(ServerMessage, PongNotFiniteAndAbsent) {
  auto pong = full_pong();
  pong.client_perf.reset();
  // A field that is set but not finite still writes its key with null; only a reset field is left
  // out.
  pong.rtt_ms = kNaN;
  pong.jitter_ms = kInf;
  EXPECT_EQ(encode_server_message({pong}),
            R"({"type":"pong","time":1700000000000,"rtt_ms":null,"jitter_ms":null,)"
            R"("packet_rate_hz":120.0,"inject_us":15.0})");
  pong.rtt_ms.reset();
  pong.jitter_ms.reset();
  pong.packet_rate_hz.reset();
  pong.inject_us.reset();
  EXPECT_EQ(encode_server_message({pong}), R"({"type":"pong","time":1700000000000})");
}

TEST(ServerMessage, PongTimes) {
  struct Case {
    std::uint64_t time;
    const char* text;
  };
  // 9223372036854775809 is above the int64 maximum, so the time must be written as unsigned to
  // match.
  for (const Case& c : {Case{0, "0"}, Case{9223372036854775809u, "9223372036854775809"},
                        Case{std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"}}) {
    // A default pong has no optional fields set, so only type and time appear.
    WsServerMessage::Pong pong;
    pong.time = c.time;
    EXPECT_EQ(encode_server_message({pong}), std::string(R"({"type":"pong","time":)") + c.text + "}");
  }
}

TEST(ServerMessage, Init) {
  WsServerMessage::Init init;
  init.monitors = {display(0, "Display 1 \xe2\xad\x90", true), display(1, "Display 2", false)};
  init.monitors[1].left = 2560;
  init.monitors[1].top = -200;
  init.active_monitor = 1;
  init.has_pt_pen = true;
  init.server_wifi_ip = "192.168.1.20";
  init.server_port = 8765;
  EXPECT_EQ(encode_server_message({init}),
            R"({"type":"init","monitors":[)"
            R"({"id":0,"name":"Display 1 )"
            "\xe2\xad\x90"
            R"(","left":-1920,"top":0,"width":1920,"height":1080,"primary":true},)"
            R"({"id":1,"name":"Display 2","left":2560,"top":-200,"width":1920,"height":1080,"primary":false}],)"
            R"("active_monitor":1,"has_pt_pen":true,"server_wifi_ip":"192.168.1.20","server_port":8765})");

  // With no monitors the array is still written as [], while the unset server_wifi_ip key is left
  // out.
  WsServerMessage::Init bare;
  bare.active_monitor = -1;
  bare.has_pt_pen = false;
  bare.server_port = 65535;
  EXPECT_EQ(encode_server_message({bare}),
            R"({"type":"init","monitors":[],"active_monitor":-1,"has_pt_pen":false,"server_port":65535})");
  bare.server_port.reset();
  EXPECT_EQ(encode_server_message({bare}),
            R"({"type":"init","monitors":[],"active_monitor":-1,"has_pt_pen":false})");
}

TEST(ServerMessage, MonitorChanged) {
  EXPECT_EQ(encode_server_message({WsServerMessage::MonitorChanged{3}}),
            R"({"type":"monitor_changed","active_monitor":3})");
  // The int32 minimum checks that a negative value at the edge of the range is written in full.
  EXPECT_EQ(encode_server_message({WsServerMessage::MonitorChanged{std::numeric_limits<std::int32_t>::min()}}),
            R"({"type":"monitor_changed","active_monitor":-2147483648})");
}

TEST(ServerMessage, EscapedTextStaysValidJson) {
  WsServerMessage::Init init;
  // The name holds an embedded NUL, so it is built with an explicit length of 9.
  init.monitors = {display(0, std::string("a\"b\\c\n\x01\0z", 9), false)};
  init.server_wifi_ip = "</script>";
  auto text = encode_server_message({init});
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["monitors"][0]["name"].get<std::string>(), std::string("a\"b\\c\n\x01\0z", 9));
  EXPECT_EQ(parsed["server_wifi_ip"], "</script>");
  // Besides the parse round trip, this checks the literal escape forms for the quote, the
  // backslash, the newline and the two low bytes.
  EXPECT_NE(text.find(R"("a\"b\\c\n\u0001\u0000z")"), std::string::npos);
}

}  // namespace
}  // namespace zorvik
