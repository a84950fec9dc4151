/*
 * Tests decode_client_message against JSON text, in both the object form and the array form, and
 * pins each accepted value and each error message exactly. The tests cover numeric coercion rules,
 * duplicate and unknown fields, the syntax that is refused, a nesting limit, and the way unread
 * members are dropped. They also test read_client_info, which takes the typed fields from a
 * client_info object, and cap_client_text, which cuts text without splitting a UTF-8 character.
 * decode_as and error_of are the helpers that turn a decode into a variant or into its error
 * message.
 */
#include "zorvik/core/client_message.hpp"
#include "zorvik/core/client_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zorvik {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// A failed decode, or a message of another variant, records a test failure and returns a default
// V, so later checks still run.
template <class V>
V decode_as(std::string_view text) {
  auto result = decode_client_message(text);
  EXPECT_TRUE(result.ok()) << text << " -> " << (result.ok() ? "" : result.error().message);
  if (!result.ok()) return V{};
  const V* variant = std::get_if<V>(&result->value);
  EXPECT_NE(variant, nullptr) << text;
  return variant ? *variant : V{};
}

// This returns the empty string when the decode wrongly succeeds, and that mismatch then shows in
// the caller's EXPECT_EQ.
std::string error_of(std::string_view text) {
  auto result = decode_client_message(text);
  EXPECT_FALSE(result.ok()) << text;
  return result.ok() ? std::string() : result.error().message;
}

TEST(ClientMessage, EachVariantDecodes) {
  auto info = decode_as<WsClientMessage::ClientInfo>(
      R"({"type":"client_info","info":{"device":"iPad Pro","is_pwa":true}})");
  EXPECT_EQ(info.info["device"], "iPad Pro");

  auto ping = decode_as<WsClientMessage::Ping>(
      R"({"type":"ping","time":1700000000000,"client_perf":1234.5,"rtt":8.25})");
  EXPECT_EQ(ping.time, 1700000000000u);
  EXPECT_EQ(ping.client_perf, 1234.5);
  EXPECT_EQ(ping.rtt, 8.25);

  EXPECT_EQ(decode_as<WsClientMessage::SelectMonitor>(R"({"type":"select_monitor","id":2})").id, 2);
  // The smallest i32 is accepted, so the range check includes its lower bound.
  EXPECT_EQ(decode_as<WsClientMessage::SelectMonitor>(R"({"type":"select_monitor","id":-2147483648})").id,
            -2147483648);
  EXPECT_TRUE(decode_as<WsClientMessage::SetExtendedLogging>(
                  R"({"type":"set_extended_logging","enabled":true})")
                  .enabled);
  EXPECT_EQ(decode_as<WsClientMessage::Hotkey>(R"({"type":"hotkey","key":"undo"})").key, "undo");

  // The camelCase tiltX and tiltY fill tilt_x and tilt_y. Every value is exact in a float, so
  // comparing with EXPECT_EQ is sound.
  auto pointer = decode_as<WsClientMessage::Pointer>(
      R"({"type":"pointer","action":"down","x":0.5,"y":0.25,"pressure":0.75,"button":2,)"
      R"("tiltX":12.5,"tiltY":-3,"roll":270})");
  EXPECT_EQ(pointer.action, "down");
  EXPECT_EQ(pointer.x, 0.5f);
  EXPECT_EQ(pointer.y, 0.25f);
  EXPECT_EQ(pointer.pressure, 0.75f);
  EXPECT_EQ(pointer.button, 2);
  EXPECT_EQ(pointer.tilt_x, 12.5f);
  EXPECT_EQ(pointer.tilt_y, -3.0f);
  EXPECT_EQ(pointer.roll, 270.0f);
}

TEST(ClientMessage, TagAnywhereAndUnknownMembersIgnored) {
  // The tag may come after the fields it selects.
  EXPECT_EQ(decode_as<WsClientMessage::Ping>(R"({"time":1,"type":"ping"})").time, 1u);
  EXPECT_EQ(decode_as<WsClientMessage::Hotkey>(R"({"type":"hotkey","key":"undo","extra":[1,2,{}]})").key,
            "undo");
  // Keys of other variants are ignored too, whatever their value.
  EXPECT_EQ(decode_as<WsClientMessage::Hotkey>(R"({"id":"x","key":"esc","type":"hotkey","enabled":null})")
                .key,
            "esc");
  // Repeated unknown members are not an error.
  EXPECT_EQ(decode_as<WsClientMessage::Hotkey>(R"({"type":"hotkey","key":"a","z":1,"z":2})").key, "a");
}

TEST(ClientMessage, OptionalFieldsAndNull) {
  auto ping = decode_as<WsClientMessage::Ping>(R"({"type":"ping","time":5})");
  EXPECT_FALSE(ping.client_perf);
  EXPECT_FALSE(ping.rtt);
  // An explicit null on an optional field reads as absent, the same as leaving the field out.
  EXPECT_FALSE(decode_as<WsClientMessage::Ping>(R"({"type":"ping","time":5,"rtt":null})").rtt);

  auto pointer = decode_as<WsClientMessage::Pointer>(
      R"({"type":"pointer","action":"move","x":1,"y":0,"pressure":null})");
  EXPECT_EQ(pointer.x, 1.0f);
  EXPECT_EQ(pointer.y, 0.0f);
  EXPECT_FALSE(pointer.pressure);
  EXPECT_FALSE(pointer.button);
  EXPECT_FALSE(pointer.tilt_x);

  // The snake_case spellings are accepted for the tilt fields as well.
  auto aliased = decode_as<WsClientMessage::Pointer>(
      R"({"type":"pointer","action":"move","x":0,"y":0,"tilt_x":4,"tilt_y":5})");
  EXPECT_EQ(aliased.tilt_x, 4.0f);
  EXPECT_EQ(aliased.tilt_y, 5.0f);

  // A null info is kept as a null value, not refused as missing.
  auto info = decode_as<WsClientMessage::ClientInfo>(R"({"type":"client_info","info":null})");
  EXPECT_TRUE(info.info.is_null());
}

TEST(ClientMessage, TimeValues) {
  struct Case {
    const char* time;
    std::uint64_t expected;
  };
  // Halves round away from zero (2.5 gives 3, 12.5 gives 13). Negatives become 0 and values too
  // large become the u64 maximum. Quoted numbers are also read, with a sign or an exponent. Quoted
  // NaN, inf and out-of-range texts such as "1e400" become 0, while the bare number 1e400 is
  // refused in the Syntax test.
  for (const Case& c : {Case{"42", 42}, Case{"-5", 0}, Case{"12.5", 13}, Case{"2.5", 3},
                        Case{"-0.4", 0}, Case{"0.4", 0}, Case{"-0", 0}, Case{"1e30", kMaxU64},
                        Case{"1234567890123456789012345", kMaxU64},
                        Case{"18446744073709551615", kMaxU64}, Case{"1.8446744073709552e19", kMaxU64},
                        Case{"\"42\"", 42}, Case{"\"+42\"", 42}, Case{"\"-42\"", 0},
                        Case{"\"4.2e1\"", 42}, Case{"\"NaN\"", 0}, Case{"\"inf\"", 0},
                        Case{"\"-Infinity\"", 0}, Case{"\"1e400\"", 0}, Case{"\"1e-400\"", 0},
                        Case{"\"12.5\"", 13}, Case{"\".5\"", 1}, Case{"\"5.\"", 5},
                        Case{"\"99999999999999999999999\"", kMaxU64}, Case{"\"007\"", 7}}) {
    std::string text = std::string(R"({"type":"ping","time":)") + c.time + "}";
    EXPECT_EQ(decode_as<WsClientMessage::Ping>(text).time, c.expected) << c.time;
  }
}

TEST(ClientMessage, TimeRejections) {
  struct Case {
    const char* time;
    const char* message;
  };
  // Each refused type is named in the error, followed by the same suffix that describes what was
  // expected.
  const char* kExpected = ", expected an integer or floating-point millisecond timestamp";
  for (const Case& c : {Case{"true", "invalid type: boolean `true`"}, Case{"null", "invalid type: null"},
                        Case{"[1]", "invalid type: sequence"}, Case{"{}", "invalid type: map"}}) {
    std::string text = std::string(R"({"type":"ping","time":)") + c.time + "}";
    EXPECT_EQ(error_of(text), std::string(c.message) + kExpected) << c.time;
  }
  // Surrounding spaces, an empty string, underscores, hex, a lone sign or exponent, a cut-short
  // "infinit" and "nan(1)" are all refused, even though "inf" and "NaN" are accepted.
  for (const char* bad : {" 42", "42 ", "", "+", "-", "4_2", "0x10", "1e", ".", "e5", "++1", "+-1",
                          "infinit", "1.2.3", "nan(1)"}) {
    std::string text = std::string(R"({"type":"ping","time":")") + bad + "\"}";
    EXPECT_EQ(error_of(text), std::string("invalid timestamp string: ") + bad) << bad;
  }
}

TEST(ClientMessage, LenientTimestampDirect) {
  EXPECT_EQ(*read_lenient_timestamp(nlohmann::json(std::int64_t{7})), 7u);
  EXPECT_EQ(*read_lenient_timestamp(nlohmann::json(-7)), 0u);
  EXPECT_EQ(*read_lenient_timestamp(nlohmann::json(std::numeric_limits<double>::infinity())), 0u);
  EXPECT_EQ(*read_lenient_timestamp(nlohmann::json(std::nan(""))), 0u);
  // 1.8446744073709552e19 as a double is exactly 2^64, one more than the maximum, so it clamps.
  // 1.8446744073709550e19 is 2^64 - 2048, which fits and converts exactly. The text
  // "18446744073709551616" is 2^64 and also clamps.
  EXPECT_EQ(*read_lenient_timestamp(nlohmann::json(1.8446744073709552e19)), kMaxU64);
  EXPECT_EQ(*read_lenient_timestamp(nlohmann::json(1.8446744073709550e19)), 18446744073709549568u);
  EXPECT_EQ(*parse_timestamp_text("18446744073709551616"), kMaxU64);
  EXPECT_FALSE(read_lenient_timestamp(nlohmann::json::array()).ok());
}

TEST(ClientMessage, FieldTypeRules) {
  struct Case {
    const char* text;
    const char* message;  // empty: accepted
  };
  // Integer fields accept only JSON integers: even 1.0, 1e2 and -0 are floats and are refused.
  // Out-of-range integers are refused by value rather than clamped, and strings are never coerced.
  const std::vector<Case> cases = {
      {R"({"type":"select_monitor","id":1.0})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"type":"select_monitor","id":1e2})", "invalid type: floating point `100.0`, expected i32"},
      {R"({"type":"select_monitor","id":-0})", "invalid type: floating point `-0.0`, expected i32"},
      {R"({"type":"select_monitor","id":3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"type":"select_monitor","id":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"type":"select_monitor","id":"2"})", "invalid type: string \"2\", expected i32"},
      {R"({"type":"select_monitor","id":2147483647})", ""},
      {R"({"type":"set_extended_logging","enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"set_extended_logging","enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"set_extended_logging","enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"hotkey","key":null})", "invalid type: null, expected a string"},
      {R"({"type":"hotkey","key":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"pointer","action":"move","x":1,"y":0,"button":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"pointer","action":"move","x":1,"y":0,"button":-1})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"type":"pointer","action":"move","x":1,"y":0,"button":255})", ""},
      {R"({"type":"pointer","action":"move","x":1,"y":0,"button":1.5})",
       "invalid type: floating point `1.5`, expected u8"},
      {R"({"type":"pointer","action":"move","x":"1","y":0})", "invalid type: string \"1\", expected f32"},
      {R"({"type":"pointer","action":"move","x":null,"y":0})", "invalid type: null, expected f32"},
      {R"({"type":"pointer","action":7,"x":1,"y":0})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"pointer","action":"move","x":1,"y":0,"tiltX":true})",
       "invalid type: boolean `true`, expected f32"},
      {R"({"type":"ping","time":1,"rtt":"5"})", "invalid type: string \"5\", expected f64"},
      {R"({"type":"ping","time":1,"client_perf":[]})", "invalid type: sequence, expected f64"},
  };
  for (const auto& c : cases) {
    auto result = decode_client_message(c.text);
    // An empty expected message means the case must decode; any other text must equal the error
    // exactly.
    if (*c.message == '\0') {
      EXPECT_TRUE(result.ok()) << c.text << " -> " << (result.ok() ? "" : result.error().message);
    } else {
      EXPECT_EQ(error_of(c.text), c.message) << c.text;
    }
  }
}

TEST(ClientMessage, FloatFieldsNarrowToSinglePrecision) {
  struct Case {
    const char* x;
    float expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Values are parsed as doubles and then narrowed: 1e39 becomes infinity, 1e-50 becomes zero and
  // 16777217 (2^24 + 1) rounds to 16777216. 3.4028235e38 rounds down to the largest float, while
  // 3.4028235677973366e38 rounds up to infinity.
  for (const Case& c : {Case{"0.1", 0.1f}, Case{"1e39", inf}, Case{"-1e39", -inf},
                        Case{"3.4028235e38", std::numeric_limits<float>::max()},
                        Case{"3.4028235677973366e38", inf}, Case{"1e-50", 0.0f},
                        Case{"18446744073709551615", 18446744073709551616.0f},
                        Case{"-9223372036854775808", -9223372036854775808.0f}, Case{"16777217", 16777216.0f}}) {
    std::string text = std::string(R"({"type":"pointer","action":"move","y":0,"x":)") + c.x + "}";
    EXPECT_EQ(decode_as<WsClientMessage::Pointer>(text).x, c.expected) << c.x;
  }
  // -0 keeps its sign after narrowing, so the check is on signbit rather than on equality with 0.
  auto negative_zero = decode_as<WsClientMessage::Pointer>(R"({"type":"pointer","action":"move","y":0,"x":-0})");
  EXPECT_TRUE(std::signbit(negative_zero.x));
}

TEST(ClientMessage, MessageLevelRejections) {
  struct Case {
    std::string text;
    std::string message;
  };
  // An unknown tag is refused with the full list of tags that are known.
  const std::string kUnknown =
      "`, expected one of `client_info`, `ping`, `select_monitor`, `set_extended_logging`, "
      "`hotkey`, `pointer`";
  // Tag names and the "type" key are case-sensitive. Duplicate known fields are refused, and tiltX
  // and tilt_x count as one field, reported as tiltX. This differs from unknown members, which may
  // repeat.
  const std::vector<Case> cases = {
      {R"({"type":"ping"})", "missing field `time`"},
      {R"({"type":"pointer","action":"move","x":1})", "missing field `y`"},
      {R"({"type":"client_info"})", "missing field `info`"},
      {R"({"Type":"ping","time":1})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"Ping","time":1})", "unknown variant `Ping" + kUnknown},
      {R"({"type":"pong","time":1})", "unknown variant `pong" + kUnknown},
      {R"({"type":"","time":1})", "unknown variant `" + kUnknown},
      {R"({"type":1,"time":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":null,"time":1})", "invalid type: null, expected variant identifier"},
      {R"({"type":"ping","time":1,"type":"ping"})", "duplicate field `type`"},
      {R"({"type":"ping","time":1,"time":2})", "duplicate field `time`"},
      {R"({"type":"ping","time":1,"rtt":null,"rtt":null})", "duplicate field `rtt`"},
      {R"({"type":"pointer","action":"move","x":1,"y":0,"tiltX":1,"tilt_x":2})", "duplicate field `tiltX`"},
      {R"({"type":"pointer","action":"move","x":1,"y":0,"tilt_y":1,"tilt_y":2})", "duplicate field `tiltY`"},
      {R"({"type":"client_info","info":1,"info":2})", "duplicate field `info`"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum WsClientMessage"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum WsClientMessage"},
      {R"(null)", "invalid type: null, expected internally tagged enum WsClientMessage"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum WsClientMessage"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected internally tagged enum WsClientMessage"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(ClientMessage, ArrayForm) {
  // The array form is the tag followed by each field in order: Ping takes time, client_perf and
  // rtt, and Pointer takes eight values ending in button, tilt_x, tilt_y and roll.
  auto ping = decode_as<WsClientMessage::Ping>(R"(["ping",5,null,null])");
  EXPECT_EQ(ping.time, 5u);
  EXPECT_FALSE(ping.client_perf);
  EXPECT_EQ(decode_as<WsClientMessage::Ping>(R"(["ping","7",1.5,2])").rtt, 2.0);
  EXPECT_EQ(decode_as<WsClientMessage::Hotkey>(R"(["hotkey","esc"])").key, "esc");
  auto pointer = decode_as<WsClientMessage::Pointer>(R"(["pointer","down",0.5,0.5,null,2,1,2,3])");
  EXPECT_EQ(pointer.button, 2);
  EXPECT_EQ(pointer.roll, 3.0f);
  EXPECT_TRUE(decode_as<WsClientMessage::ClientInfo>(R"(["client_info",null])").info.is_null());

  struct Case {
    const char* text;
    const char* message;
  };
  // Too few elements are reported against the variant's field count, leaving out the tag. Too many
  // are reported as a sequence of that length.
  for (const Case& c : {
           Case{R"(["ping",5])", "invalid length 1, expected struct variant WsClientMessage::Ping with 3 elements"},
           Case{R"(["hotkey","esc","x"])", "invalid length 2, expected 1 element in sequence"},
           Case{R"(["ping",1,2,3,4])", "invalid length 4, expected 3 elements in sequence"},
           Case{R"(["hotkey"])", "invalid length 0, expected struct variant WsClientMessage::Hotkey with 1 element"},
           Case{R"(["client_info"])",
                "invalid length 0, expected struct variant WsClientMessage::ClientInfo with 1 element"},
           Case{R"(["select_monitor"])",
                "invalid length 0, expected struct variant WsClientMessage::SelectMonitor with 1 element"},
           Case{R"(["set_extended_logging"])",
                "invalid length 0, expected struct variant WsClientMessage::SetExtendedLogging with 1 element"},
           Case{R"(["pointer","move",1,2])",
                "invalid length 3, expected struct variant WsClientMessage::Pointer with 8 elements"},
           Case{R"([])", "missing field `type`"},
           Case{R"([1,2])", "invalid type: integer `1`, expected variant identifier"},
           Case{R"(["pong",1])",
                "unknown variant `pong`, expected one of `client_info`, `ping`, `select_monitor`, "
                "`set_extended_logging`, `hotkey`, `pointer`"},
           Case{R"(["hotkey",null])", "invalid type: null, expected a string"},
       }) {
    EXPECT_EQ(error_of(c.text), c.message) << c.text;
  }
}

TEST(ClientMessage, Syntax) {
  // Leading and trailing JSON whitespace is allowed. Escapes, including a surrogate pair, decode
  // to UTF-8, and an escaped key still matches "type".
  EXPECT_EQ(decode_as<WsClientMessage::Hotkey>(" \t\r\n{\"type\":\"hotkey\",\"key\":\"a\"}\n").key, "a");
  EXPECT_EQ(decode_as<WsClientMessage::Hotkey>(R"({"type":"hotkey","key":"\u00e9\ud83d\ude00\n\"\/"})").key,
            "\xc3\xa9\xf0\x9f\x98\x80\n\"/");
  EXPECT_EQ(decode_as<WsClientMessage::Hotkey>(R"({"t\u0079pe":"hotkey","key":"a"})").key, "a");

  struct Case {
    const char* text;
    const char* message;  // empty: any message will do
  };
  // These cases are refused: trailing commas, single quotes, NaN, Infinity, leading zeros, "1.",
  // comments, unknown escapes, lone or reversed surrogates, raw tabs in strings, invalid UTF-8, a
  // leading byte-order mark, a vertical tab after the value, and non-string keys.
  for (const Case& c : {
           Case{R"({"type":"ping","time":1}{"type":"ping","time":1})", "trailing characters"},
           Case{R"({"type":"ping","time":1} x)", "trailing characters"},
           Case{R"({"type":"ping","time":1},)", "trailing characters"},
           Case{"5 5", "trailing characters"},
           Case{R"({"type":"ping","time":1)", "EOF while parsing a value"},
           Case{"", "EOF while parsing a value"},
           Case{"   ", "EOF while parsing a value"},
           Case{R"({"type":"ping","time":1,})", ""},
           Case{R"({'type':'ping','time':1})", ""},
           Case{R"({"type":"ping","time":NaN})", ""},
           Case{R"({"type":"ping","time":Infinity})", ""},
           Case{R"({"type":"ping","time":1e400})", "number out of range"},
           Case{R"({"type":"ping","time":-1e400})", "number out of range"},
           Case{R"({"type":"ping","time":01})", ""},
           Case{R"({"type":"ping","time":1.})", ""},
           Case{R"({"type":"ping",/*c*/"time":1})", ""},
           Case{R"({"type":"hotkey","key":"\x"})", ""},
           Case{R"({"type":"hotkey","key":"\ud83d"})", ""},
           Case{R"({"type":"hotkey","key":"\ude00\ud83d"})", ""},
           Case{"{\"type\":\"hotkey\",\"key\":\"a\tb\"}", ""},
           Case{"{\"type\":\"hotkey\",\"key\":\"\xff\"}", ""},
           Case{"{\"type\":\"hotkey\",\"key\":\"\xc3\"}", ""},
           Case{"\xef\xbb\xbf{\"type\":\"hotkey\",\"key\":\"a\"}\x01", ""},
           Case{"{\"type\":\"hotkey\",\"key\":\"a\"}\v", "trailing characters"},
           Case{"\xef\xbb\xbf{\"type\":\"hotkey\",\"key\":\"a\"}", "expected value"},
           Case{" \xef\xbb\xbf{\"type\":\"hotkey\",\"key\":\"a\"}", ""},
           Case{R"({1:2})", ""},
       }) {
    std::string message = error_of(c.text);
    EXPECT_FALSE(message.empty()) << c.text;
    // An empty expected message only requires that some error was reported.
    if (*c.message) {
      EXPECT_EQ(message, c.message) << c.text;
    }
  }
}

TEST(ClientMessage, NulByteIsNeverWhiteSpace) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* message;  // empty: any message will do
  };
  for (const Case& c : {
           // The s suffix makes std::string literals, so the NUL bytes stay in the text instead of
           // ending it there.
           Case{"{\"type\":\"hotkey\",\"key\":\"a\"}\0garbage{{{"s, "trailing characters"},
           Case{"{\"type\":\"ping\",\"time\":5}\0{\"type\":\"hotkey\"}"s, "trailing characters"},
           Case{"[\"ping\",5,null,null]\0"s, "trailing characters"},
           Case{"{\"type\":\"ping\",\"time\":5\0}"s, ""},
           Case{"\0"s, ""},
       }) {
    auto decoded = decode_client_message(c.text);
    // The size is printed in place of the text, which contains NUL bytes.
    ASSERT_FALSE(decoded.ok()) << c.text.size();
    if (*c.message) {
      EXPECT_EQ(decoded.error().message, c.message);
    }
  }
}

// nested(d, "1") reaches depth d. An inner "{}" adds one more level, so nested(126, "{}") also
// reaches 127.
std::string nested(int depth, const std::string& inner) {
  // The message itself is level 1; the extra member nests depth - 1 more.
  std::string text = R"({"type":"hotkey","key":"k","extra":)";
  text += std::string(static_cast<std::size_t>(depth - 1), '[') + inner +
          std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  return text;
}

TEST(ClientMessage, NestingLimit) {
  // Depth 127 is accepted and 128 is refused, whether the last level is an array or an object.
  EXPECT_TRUE(decode_client_message(nested(127, "1")).ok());
  EXPECT_TRUE(decode_client_message(nested(126, "{}")).ok());
  EXPECT_EQ(error_of(nested(128, "1")), "recursion limit exceeded");
  EXPECT_EQ(error_of(nested(127, "{}")), "recursion limit exceeded");
  // Unclosed input deep enough fails on depth before it could fail on reaching the end, so depth
  // is checked as each bracket opens.
  EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded");
  EXPECT_EQ(error_of(R"({"type":"client_info","info":)" + std::string(5000, '[')), "recursion limit exceeded");
}

TEST(ClientMessage, NestedDuplicateKeysKeepTheLastValue) {
  // Inside info a repeated key keeps its last value, unlike the message's own fields, where a
  // repeat is refused.
  auto info = decode_as<WsClientMessage::ClientInfo>(
      R"({"type":"client_info","info":{"device":"a","device":"b","deep":[{"k":1,"k":[2]}]}})");
  EXPECT_EQ(info.info["device"], "b");
  // A member nobody reads is checked and dropped, not kept.
  EXPECT_FALSE(info.info.contains("deep"));
  auto replaced = decode_as<WsClientMessage::ClientInfo>(
      R"({"type":"client_info","info":{"device":"a","device":{"name":"b"},"host":"h","host":[1]}})");
  // When a last value has the wrong type, read_client_info reports that field as absent.
  EXPECT_FALSE(read_client_info(replaced.info).device);
  EXPECT_FALSE(read_client_info(replaced.info).host);
}

// Only what a variant reads is kept: a large message costs no more memory
// than a small one, whatever it carries besides.
TEST(ClientMessage, KeepsOnlyWhatIsRead) {
  // The padding is one array of 200000 empty objects.
  std::string padding = "[";
  for (int i = 0; i < 200000; ++i) padding += i == 0 ? "{}" : ",{}";
  padding += "]";

  // An info that is an array keeps none of its elements.
  auto info = decode_as<WsClientMessage::ClientInfo>(R"({"type":"client_info","info":)" + padding + "}");
  EXPECT_EQ(info.info, nlohmann::json::array());

  info = decode_as<WsClientMessage::ClientInfo>(
      R"({"pad":)" + padding +
      R"(,"type":"client_info","info":{"is_pwa":true,"junk":)" + padding +
      R"(,"device":"iPad","host":"10.0.0.2:8765","is_usb":false,"extended_logging":true}})");
  // Only device, host, is_usb and extended_logging survive in info. is_pwa and the padding are
  // dropped.
  EXPECT_EQ(info.info, nlohmann::json::parse(
                           R"({"device":"iPad","host":"10.0.0.2:8765","is_usb":false,"extended_logging":true})"));
  EXPECT_EQ(decode_as<WsClientMessage::ClientInfo>(R"(["client_info",{"device":"x","y":[1]}])").info,
            nlohmann::json::parse(R"({"device":"x"})"));

  auto hotkey = decode_as<WsClientMessage::Hotkey>(R"({"type":"hotkey","extra":)" + padding + R"(,"key":"undo"})");
  EXPECT_EQ(hotkey.key, "undo");

  // What is dropped is still read as JSON: its errors and its depth count.
  EXPECT_NE(error_of(R"({"type":"hotkey","key":"a","extra":[1,}]})").find("unexpected '}'"), std::string::npos);
  EXPECT_EQ(error_of(R"({"type":"hotkey","key":"a","extra":)" + std::string(200, '[')),
            "recursion limit exceeded");
  EXPECT_NE(error_of(R"({"type":"client_info","info":{"x":"\ud800"}})").find("surrogate"), std::string::npos);
  // A container where a scalar belongs is still named in the error, and
  // extra array elements still count, whatever they hold.
  EXPECT_EQ(error_of(R"({"type":"ping","time":[1,2,3]})"),
            "invalid type: sequence, expected an integer or floating-point millisecond timestamp");
  EXPECT_EQ(error_of(R"({"type":"select_monitor","id":{"a":1}})"), "invalid type: map, expected i32");
  // Ten extra elements of any kind are counted in the length error.
  EXPECT_EQ(error_of(R"(["hotkey","esc",[1],{"a":2},"x","y","z","w","v","u",[[]]])"),
            "invalid length 10, expected 1 element in sequence");
}

TEST(ClientInfoFields, LongTextsAreCutAtACharacterBoundary) {
  const std::string long_ascii(1000, 'a');
  std::string long_wide = "a";
  // The leading 'a' puts every two-byte character at an odd offset. The test expects one byte less
  // than the cap, the end of the last whole character.
  for (int i = 0; i < 300; ++i) long_wide += "\xc3\xa9";  // é, two bytes, starting at an odd offset
  nlohmann::json info{{"device", long_ascii}, {"host", long_wide}};
  const auto fields = read_client_info(info);
  ASSERT_TRUE(fields.device && fields.host);
  EXPECT_EQ(*fields.device, std::string(kMaxClientTextBytes, 'a'));
  EXPECT_EQ(fields.host->size(), kMaxClientTextBytes - 1);
  EXPECT_EQ(*fields.host, long_wide.substr(0, kMaxClientTextBytes - 1));
  EXPECT_TRUE(nlohmann::json(*fields.host).dump().size() > 0);  // still valid UTF-8
}

TEST(ClientText, CapTable) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  for (const auto& c : {
           // A cut that would split a character drops the whole character. A four-byte character
           // under a cap of 3 leaves nothing.
           Case{"", 4, ""},
           Case{"abcd", 4, "abcd"},
           Case{"abcde", 4, "abcd"},
           Case{"ab\xc3\xa9", 3, "ab"},
           Case{"ab\xc3\xa9", 4, "ab\xc3\xa9"},
           Case{"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},
           Case{"\xf0\x9f\x96\x8a!", 3, ""},
           Case{"\xf0\x9f\x96\x8a!", 4, "\xf0\x9f\x96\x8a"},
       }) {
    EXPECT_EQ(cap_client_text(c.text, c.max), c.expected) << c.text << " " << c.max;
  }
}

TEST(ClientInfoFields, ReadsKnownMembersByType) {
  auto fields = read_client_info(nlohmann::json::parse(
      R"({"extended_logging":true,"device":"iPad Air","is_usb":false,"host":"10.0.0.9:8765","is_pwa":true})"));
  EXPECT_EQ(fields.extended_logging, true);
  EXPECT_EQ(fields.device, "iPad Air");
  EXPECT_EQ(fields.is_usb, false);
  EXPECT_EQ(fields.host, "10.0.0.9:8765");

  // A member of the wrong type is left absent, not converted.
  auto wrong = read_client_info(
      nlohmann::json::parse(R"({"extended_logging":1,"device":null,"is_usb":"true","host":5})"));
  EXPECT_FALSE(wrong.extended_logging);
  EXPECT_FALSE(wrong.device);
  EXPECT_FALSE(wrong.is_usb);
  EXPECT_FALSE(wrong.host);

  // A null, an array or a string in place of the info object yields no fields at all.
  for (const auto& info : {nlohmann::json(), nlohmann::json::array({1}), nlohmann::json("device")}) {
    auto none = read_client_info(info);
    EXPECT_FALSE(none.extended_logging || none.device || none.is_usb || none.host);
  }
}

}  // namespace
}  // namespace zorvik
