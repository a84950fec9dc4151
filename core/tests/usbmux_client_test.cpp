// The usbmuxd client against a daemon written in Python for the tests.
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/fake_usbmuxd.hpp"
#include "support/plist_bytes.hpp"
#include "zorvik/core/tunnel_frame.hpp"
#include "zorvik/core/usbmux_client.hpp"
#include "zorvik/core/usbmux_packet.hpp"

namespace zorvik {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using usbtest::FakeUsbmuxd;
using usbtest::json;

// Runs one asynchronous operation on a fresh io_context; nothing when it
// has not finished within the limit (the operation is then abandoned).
template <class T>
std::optional<T> run_async(std::function<asio::awaitable<T>(asio::any_io_executor)> operation,
                           std::chrono::milliseconds limit = 30000ms) {
  // Each call gets a fresh io_context, so it starts with no leftover work, and everything made on
  // it, sockets included, is gone when the function returns. For that reason callers return plain
  // values and never the stream.
  asio::io_context io;
  // The operation is made and queued before the runner starts, so it cannot miss the run.
  auto future = asio::co_spawn(io, operation(io.get_executor()), asio::use_future);
  std::thread runner([&] { io.run(); });
  const bool finished = future.wait_for(limit) == std::future_status::ready;
  // Stop ends run() even while an abandoned operation still waits on a socket. Without it, join
  // would wait for that operation.
  io.stop();
  runner.join();
  if (!finished) return std::nullopt;
  return future.get();
}

class UsbmuxClient : public ::testing::Test {
 protected:
  // Each test gets its own daemon. If it did not start, the test ends before any exchange.
  void SetUp() override { ASSERT_TRUE(daemon_.running()); }

  // The Unix socket path does not exist, so the client goes to TCP on the daemon's port.
  UsbmuxEndpoint endpoint() const { return UsbmuxEndpoint{"/nonexistent/zorvik-usbmuxd", daemon_.port()}; }

  // reply_limit is passed through to list_devices. A run that outlasts run_async's own 30 s
  // becomes an Os error, so a client that ignores the reply limit is told apart from one that
  // times out by itself.
  IoResult<std::vector<std::uint32_t>> list(std::chrono::milliseconds reply_limit = kUsbmuxReplyLimit) {
    const auto ep = endpoint();
    auto result = run_async<IoResult<std::vector<std::uint32_t>>>(
        [&](asio::any_io_executor ex) { return list_devices(ex, ep, reply_limit); });
    if (!result) return IoError{IoErrorKind::Os, "list_devices did not finish"};
    return std::move(*result);
  }

  // Whether the tunnel opened (the stream itself cannot outlive its io_context).
  IoResult<bool> connect(std::uint32_t id, std::uint16_t port = 8766) {
    // The endpoint is copied here because the lambda captures it by reference. run_async is done
    // with the context before it returns, so the reference does not outlive the copy.
    const auto ep = endpoint();
    auto result = run_async<IoResult<bool>>([&](asio::any_io_executor ex) -> asio::awaitable<IoResult<bool>> {
      auto stream = co_await usbmux_connect(ex, id, port, ep);
      if (!stream) co_return stream.error();
      co_return true;
    });
    if (!result) return IoError{IoErrorKind::Os, "usbmux_connect did not finish"};
    return std::move(*result);
  }

  // The fake daemon. command() sets how it answers, and wait_request and wait_event report what it
  // received and did.
  FakeUsbmuxd daemon_;
};

// Builds the hex of a 16-byte usbmux header. It holds the given total length little-endian, then
// version 1, message type 8 and tag 1, each 32 bits little-endian, in the field order the
// ListDevices test reads back. For 64 it gives 40000000 010000000800000001000000. The length
// covers the header, so 16 means an empty payload.
std::string header_hex(std::uint32_t length) {
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x01000000080000000100000", length & 0xff, (length >> 8) & 0xff,
                (length >> 16) & 0xff, length >> 24);
  return std::string(text) + "0";
}

TEST_F(UsbmuxClient, ListDevicesRequestIsTheStandardXmlWithKeysInOrder) {
  ASSERT_TRUE(list().ok());
  auto request = daemon_.wait_request("ListDevices");
  ASSERT_TRUE(request);
  const std::string xml = (*request)["xml"];
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>MessageType</key>\n\t<string>ListDevices</string>\n"
            "\t<key>ClientVersionString</key>\n\t<string>0.7.1</string>\n"
            "\t<key>ProgName</key>\n\t<string>Zorvik</string>\n"
            "\t<key>kLibUSBMuxVersion</key>\n\t<integer>3</integer>\n"
            "</dict>\n"
            "</plist>\n");
  // The header's length counts its own 16 bytes plus the XML.
  EXPECT_EQ((*request)["header"], json::array({16 + xml.size(), 1, 8, 1}));
}

// Only the request matters here, so the result of connect is dropped. 8766 is 0x223E, and with its
// bytes swapped it becomes 0x3E22 = 15906, the PortNumber sent.
TEST_F(UsbmuxClient, ConnectRequestCarriesTheSwappedPort) {
  (void)connect(42, 8766);
  auto request = daemon_.wait_request("Connect");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["value"]["PortNumber"], 15906);
  EXPECT_EQ((*request)["value"]["DeviceID"], 42);
  const std::string xml = (*request)["xml"];
  const auto order = {"MessageType", "ClientVersionString", "ProgName", "DeviceID", "PortNumber"};
  // Each key must come after the one before. Because at starts at 0, even the first key must
  // follow the XML declaration.
  std::size_t at = 0;
  for (const char* key : order) {
    const auto found = xml.find(std::string("<key>") + key + "</key>");
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GT(found, at) << key;
    at = found;
  }
}

TEST_F(UsbmuxClient, ListDevicesFiltersEntriesAndReadsDeviceIds) {
  // Left out are entry 3 (ConnectionType Network), entry 5, the string and the entry without any
  // id. Kept are ConnectionType direct in either case, Properties that is not a dictionary and a
  // ConnectionType that is not a string. Ids keep the reply's order and are cut to their low 32
  // bits, so 4294967297 gives 1 and -1 gives 4294967295.
  const json entries = json::array({
      {{"DeviceID", 1}, {"Properties", {{"ConnectionType", "USB"}}}},
      {{"DeviceID", 2}, {"Properties", {{"ConnectionType", "direct"}}}},
      {{"DeviceID", 3}, {"Properties", {{"ConnectionType", "Network"}}}},
      {{"DeviceID", 4}},                                                     // no Properties: listed
      {{"DeviceID", "5"}, {"Properties", {{"DeviceID", 5}}}},                // own id counts first: skipped
      {{"Properties", {{"DeviceID", 6}, {"ConnectionType", "Direct"}}}},     // id only inside Properties
      {{"DeviceID", 4294967297LL}},                                          // low 32 bits: 1
      {{"DeviceID", -1}},                                                    // 4294967295
      {{"DeviceID", 9}, {"Properties", "not a dictionary"}},
      {{"DeviceID", 10}, {"Properties", {{"ConnectionType", 7}}}},
      "not a dictionary",
      {{"Properties", {{"ConnectionType", "USB"}}}},                         // no id at all
  });
  ASSERT_TRUE(daemon_.command({{"cmd", "devices"}, {"list", entries}}));
  auto ids = list();
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_EQ(ids.value(), (std::vector<std::uint32_t>{1, 2, 4, 6, 1, 4294967295u, 9, 10}));

  // Integers at and beyond the ends of their range, which the test daemon's
  // own writer refuses to write: each entry in a reply of its own.
  const auto xml_entry = [](const std::string& inner) {
    // Builds a bare XML reply with one DeviceList entry holding `inner`, sent as raw bytes.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
           "<dict><key>DeviceList</key><array><dict>" +
           inner + "</dict></array></dict></plist>\n";
  };
  const auto xml_id = [&](const std::string& text) {
    return xml_entry("<key>DeviceID</key><integer>" + text + "</integer>");
  };
  // {"DeviceList": [{"DeviceID": a 128-bit integer}]}
  const auto binary_id = [](std::uint64_t high, std::uint64_t low) {
    using namespace usbtest;
    // The objects, in order, are: the top dictionary (key 1, value 2), "DeviceList", an array of
    // object 3, the entry dictionary (key 4, value 5), "DeviceID" and the 128-bit integer. The
    // numbers are positions in this list.
    return binary_plist({bplist_dict({{1, 2}}), bplist_ascii("DeviceList"), bplist_array({3}), bplist_dict({{4, 5}}),
                         bplist_ascii("DeviceID"), bplist_int128(high, low)});
  };
  struct Row {
    std::string name;
    std::string payload;
    std::optional<std::uint32_t> id;  // nothing: counts as missing
  };
  // Ids are read within -2^63 to 2^64 - 1 and then cut to 32 bits. So 2^64 - 1 gives 4294967295,
  // -2^63 gives 0, and -5 gives 2^32 - 5 = 4294967291. Beyond that range, in XML or 128-bit
  // binary, the id counts as missing and the entry is dropped. An own id out of range is not
  // replaced by the one inside Properties.
  const std::vector<Row> rows = {
      {"2^64 - 1", xml_id("18446744073709551615"), 4294967295u},
      {"2^64", xml_id("18446744073709551616"), std::nullopt},
      {"23 digits", xml_id("99999999999999999999999"), std::nullopt},
      {"-2^63", xml_id("-9223372036854775808"), 0u},
      {"-2^63 - 1", xml_id("-9223372036854775809"), std::nullopt},
      {"-(2^64 - 1)", xml_id("-18446744073709551615"), std::nullopt},
      {"2^64 in hexadecimal", xml_id("0x10000000000000000"), std::nullopt},
      {"-1 between spaces", xml_id(" -1 "), 4294967295u},
      {"2^64 inside Properties",
       xml_entry("<key>Properties</key><dict><key>DeviceID</key><integer>18446744073709551616</integer></dict>"),
       std::nullopt},
      {"own 2^64, a good one inside Properties",
       xml_entry("<key>DeviceID</key><integer>18446744073709551616</integer>"
                 "<key>Properties</key><dict><key>DeviceID</key><integer>5</integer></dict>"),
       std::nullopt},
      {"binary 2^64 - 1", binary_id(0, ~std::uint64_t{0}), 4294967295u},
      {"binary -5", binary_id(~std::uint64_t{0}, std::uint64_t(-5)), 4294967291u},
      {"binary 2^64", binary_id(1, 0), std::nullopt},
      {"binary -2^64 + 5", binary_id(~std::uint64_t{0}, 5), std::nullopt},
  };
  for (const auto& row : rows) {
    // Each reply goes as raw bytes, and the daemon closes after sending it. The list then holds
    // that one entry or none.
    ASSERT_TRUE(daemon_.command({{"cmd", "raw_reply"},
                                 {"for", "ListDevices"},
                                 {"hex", usbtest::usbmux_packet_hex(row.payload)},
                                 {"then", "close"}}))
        << row.name;
    auto got = list();
    ASSERT_TRUE(got.ok()) << row.name << ": " << got.error().message;
    const auto expected = row.id ? std::vector<std::uint32_t>{*row.id} : std::vector<std::uint32_t>{};
    EXPECT_EQ(got.value(), expected) << row.name;
  }
}

// A binary reply as plistlib writes it when every entry holds the same
// Properties dictionary: written once, referred to 200 times. Such a reply
// of 36 entries was once refused as an expansion.
TEST_F(UsbmuxClient, EntriesSharingOneDictionaryAreAllListed) {
  const json properties = {{"ConnectionSpeed", 480000000},
                           {"ConnectionType", "USB"},
                           {"InterfaceIndex", 0},
                           {"LocationID", 336592896},
                           {"ProductID", 4776},
                           {"SerialNumber", "00008030-001A2B3C4D5E802E"},
                           {"UDID", "00008030-001A2B3C4D5E802E"},
                           {"USBSerialNumber", "00008030001A2B3C4D5E802E"}};
  json entries = json::array();
  std::vector<std::uint32_t> expected;
  // Builds 200 entries with equal Properties. With shared set, the daemon writes that dictionary
  // once and every entry refers to it. All 200 ids must come back, in order.
  for (std::uint32_t id = 1; id <= 200; ++id) {
    entries.push_back({{"DeviceID", id}, {"MessageType", "Attached"}, {"Properties", properties}});
    expected.push_back(id);
  }
  ASSERT_TRUE(daemon_.command({{"cmd", "reply_value"},
                               {"for", "ListDevices"},
                               {"value", {{"DeviceList", entries}}},
                               {"binary", true},
                               {"shared", true}}));
  auto ids = list();
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_EQ(ids.value(), expected);
}

TEST_F(UsbmuxClient, RepliesWithoutADeviceListGiveAnEmptyList) {
  // Three replies read as no devices, not as an error: a top-level array, a dictionary without
  // DeviceList, and a DeviceList that is a string.
  const std::vector<std::pair<json, bool>> replies = {
      {json::array({1, 2}), false},
      {json::object({{"Other", 1}}), false},
      {json::object({{"DeviceList", "nope"}}), false},
  };
  for (const auto& [value, binary] : replies) {
    ASSERT_TRUE(daemon_.command({{"cmd", "reply_value"}, {"for", "ListDevices"}, {"value", value}, {"binary", binary}}));
    auto ids = list();
    ASSERT_TRUE(ids.ok()) << value.dump() << ": " << ids.error().message;
    EXPECT_TRUE(ids->empty()) << value.dump();
  }
}

TEST_F(UsbmuxClient, BinaryReplyIsRead) {
  const json reply = {{"DeviceList", json::array({{{"DeviceID", 7}, {"Properties", {{"ConnectionType", "USB"}}}}})}};
  ASSERT_TRUE(daemon_.command({{"cmd", "reply_value"}, {"for", "ListDevices"}, {"value", reply}, {"binary", true}}));
  auto ids = list();
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_EQ(ids.value(), std::vector<std::uint32_t>{7});
}

TEST_F(UsbmuxClient, PacketLengthBounds) {
  struct Case {
    std::string name;
    json command;
    std::optional<IoErrorKind> error;
    std::string message;
  };
  // The daemon hangs after the header, so lengths 15 (less than the header itself) and 10485761
  // (one past 10485760 = 10 MiB) must fail from the header alone, with InvalidData rather than a
  // timeout. Length 16 is a header with no payload, and 10485760 itself is accepted.
  const std::vector<Case> cases = {
      {"length 15", {{"cmd", "raw_reply"}, {"for", "ListDevices"}, {"hex", header_hex(15)}, {"then", "hang"}},
       IoErrorKind::InvalidData, "Invalid packet length"},
      {"length 10485761",
       {{"cmd", "raw_reply"}, {"for", "ListDevices"}, {"hex", header_hex(10485761)}, {"then", "hang"}},
       IoErrorKind::InvalidData, "Invalid packet length"},
      {"length 16: empty payload", {{"cmd", "raw_reply"}, {"for", "ListDevices"}, {"hex", header_hex(16)}},
       IoErrorKind::InvalidData, "empty property list"},
      {"length 10485760", {{"cmd", "padded_reply"}, {"for", "ListDevices"}, {"length", 10485760}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(daemon_.command(c.command)) << c.name;
    auto ids = list();
    if (!c.error) {
      EXPECT_TRUE(ids.ok()) << c.name << ": " << ids.error().message;
      continue;
    }
    ASSERT_FALSE(ids.ok()) << c.name;
    EXPECT_EQ(ids.error().kind, *c.error) << c.name << ": " << ids.error().message;
    // Only the accepted case has an empty message.
    if (!c.message.empty()) {
      EXPECT_EQ(ids.error().message, c.message) << c.name;
    }
  }
}

TEST_F(UsbmuxClient, DamagedRepliesGiveErrorsNotCrashes) {
  const std::string garbage = "zorvik not a plist \x01\x02";
  std::string garbage_hex;
  // Converts the bytes to hex by hand, two digits per byte, for the raw_reply command.
  for (unsigned char ch : garbage) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", ch);
    garbage_hex += two;
  }
  struct Case {
    std::string name;
    std::string hex;
    IoErrorKind kind;
    std::string message;
  };
  // The first case sends 5 bytes, less than a header. The second sends a header promising 48
  // payload bytes and then only 5. Both must end as end of file, not as a parse error.
  const std::vector<Case> cases = {
      {"closes inside the header", "2000000001", IoErrorKind::UnexpectedEof, "early eof"},
      {"closes inside the payload", header_hex(64) + "3c3f786d6c", IoErrorKind::UnexpectedEof, "early eof"},
      {"garbage property list", header_hex(16 + garbage.size()) + garbage_hex, IoErrorKind::InvalidData,
       "not a property list: neither \"<?xml\" nor \"<plist\" at its start, and no binary header"},
      {"truncated binary property list", header_hex(16 + 10) + "62706c6973743030d101", IoErrorKind::InvalidData,
       "binary property list: too short"},
      {"unbalanced XML", usbtest::usbmux_packet_hex("<plist><array></dict></plist>"), IoErrorKind::InvalidData,
       "XML property list: mismatched tag at line 1, column 16"},
      {"unknown XML element", usbtest::usbmux_packet_hex("<plist><number>5</number></plist>"), IoErrorKind::InvalidData,
       "XML property list: unknown element <number>"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(daemon_.command({{"cmd", "raw_reply"}, {"for", "ListDevices"}, {"hex", c.hex}, {"then", "close"}}));
    auto ids = list();
    ASSERT_FALSE(ids.ok()) << c.name;
    EXPECT_EQ(ids.error().kind, c.kind) << c.name << ": " << ids.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(ids.error().message, c.message) << c.name;
    }
  }
}

// Nesting far beyond any message of the daemon's (a few MB, well inside the
// packet limit) is refused before the parser recurses into it, and a list
// whose values would take the parser hundreds of MB or (shared objects
// copied out) gigabytes before it allocates them: an error with the reason,
// no crash, and the next exchange works.
TEST_F(UsbmuxClient, DeeplyNestedOrExpandingRepliesAreRefused) {
  struct Case {
    std::string name;
    std::string payload;
    std::string message;
  };
  // The message names kPropertyListMaxValueBytes, and each case puts its format before it.
  const std::string too_large =
      "property list: expands beyond " + std::to_string(kPropertyListMaxValueBytes) + " bytes";
  // About 1.43 million <true/> elements of 7 bytes each take just over 10,000,000 bytes. The
  // packet stays under the 10485760-byte limit, so it is the values, not the length, that get
  // refused.
  std::string xml_values = "<plist><array>";
  while (xml_values.size() < 10000000) xml_values += "<true/>";
  xml_values += "</array></plist>";
  // The nesting depth is 200000 against a limit of 64 levels. As the names say, the shared-string
  // cases send small packets whose values would expand past the limit.
  const std::vector<Case> cases = {
      {"XML", usbtest::deep_xml_plist(200000), "XML property list: nested deeper than 64 levels"},
      {"binary", usbtest::deep_binary_plist(200000), "binary property list: nested deeper than 64 levels"},
      {"110,060 bytes of 10,000 references to one string", usbtest::shared_string_plist(10000, 100000),
       "binary " + too_large},
      {"5 MB of 2,500,000 references to one string", usbtest::shared_string_plist(2500000, 2500000),
       "binary " + too_large},
      {"XML, 10 MB of values", xml_values, "XML " + too_large},
  };
  for (const auto& c : cases) {
    const std::string hex = usbtest::usbmux_packet_hex(c.payload);
    ASSERT_TRUE(daemon_.command({{"cmd", "raw_reply"}, {"for", "ListDevices"}, {"hex", hex}, {"then", "close"}}))
        << c.name;
    auto ids = list();
    ASSERT_FALSE(ids.ok()) << c.name;
    EXPECT_EQ(ids.error().kind, IoErrorKind::InvalidData) << c.name;
    EXPECT_EQ(ids.error().message, c.message) << c.name;
    // After each refusal an ordinary reply must still be read. This shows the error leaves the
    // next exchange working.
    ASSERT_TRUE(daemon_.command({{"cmd", "devices"}, {"list", json::array({{{"DeviceID", 3}}})}})) << c.name;
    auto next = list();
    ASSERT_TRUE(next.ok()) << c.name << ": " << next.error().message;
    EXPECT_EQ(next.value(), std::vector<std::uint32_t>{3}) << c.name;
  }
}

TEST_F(UsbmuxClient, SilentDaemonIsGivenUpAfterTheReplyLimit) {
  // The raw reply is empty and the daemon then hangs: it reads the request and never answers.
  ASSERT_TRUE(daemon_.command({{"cmd", "raw_reply"}, {"for", "ListDevices"}, {"hex", ""}, {"then", "hang"}}));
  const auto started = usbtest::Clock::now();
  // Uses a 300 ms reply limit. If the client missed it, run_async's 30 s limit would end the call
  // with an Os error rather than TimedOut.
  auto ids = list(300ms);
  const auto given_up = usbtest::Clock::now() - started;
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().kind, IoErrorKind::TimedOut) << ids.error().message;
  // Not before the limit; after it, room for a loaded machine, yet far less
  // than the daemon, which never answers, would take.
  EXPECT_GE(given_up, 300ms);
  EXPECT_LT(given_up, 20s);
  // Giving up closed the connection: the daemon saw it end after the request.
  ASSERT_TRUE(daemon_.wait_request("ListDevices"));
  // hung_up means the daemon saw the client close a connection that the daemon itself still held
  // open.
  EXPECT_TRUE(daemon_.wait_event([](const json& e) {
    return e.value("event", "") == "hung_up" && e.value("type", "") == "ListDevices";
  }));
}

TEST_F(UsbmuxClient, ConnectResults) {
  struct Case {
    std::string name;
    json reply;
    std::optional<std::string> error;  // nothing: the tunnel opens
    std::string raw = {};              // when set, the reply's property list as written here
  };
  const auto xml_number = [](const std::string& text) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Number</key><integer>" +
           text + "</integer></dict></plist>\n";
  };
  using namespace usbtest;
  // Number 0 opens the tunnel, whether or not there are extra keys. Any other Number becomes the
  // error code, and a missing or non-integer Number is -1. The Number is a signed 64-bit integer,
  // so 2^64 - 1 and ±2^64 count as missing while -2^63 is kept. The binary 2^64 has a low half of
  // 0, so reading only that half would have meant success.
  const std::vector<Case> cases = {
      {"Number 3", {{"MessageType", "Result"}, {"Number", 3}}, "usbmuxd Connect returned error code 3"},
      {"Number 6", {{"Number", 6}}, "usbmuxd Connect returned error code 6"},
      {"no Number", {{"MessageType", "Result"}}, "usbmuxd Connect returned error code -1"},
      {"Number is an array", {{"Number", json::array({0})}}, "usbmuxd Connect returned error code -1"},
      {"Number is negative", {{"Number", -2}}, "usbmuxd Connect returned error code -2"},
      {"reply is an array", json::array({0}), "Invalid response from usbmuxd"},
      {"Number 0 with other keys", {{"Number", 0}, {"Extra", "x"}}, std::nullopt},
      // Read as signed 64-bit; beyond the range an integer counts as missing.
      {"Number 2^64 - 1", {}, "usbmuxd Connect returned error code -1", xml_number("18446744073709551615")},
      {"Number -2^63", {}, "usbmuxd Connect returned error code -9223372036854775808",
       xml_number("-9223372036854775808")},
      {"Number 2^64", {}, "usbmuxd Connect returned error code -1", xml_number("18446744073709551616")},
      {"Number -2^64", {}, "usbmuxd Connect returned error code -1", xml_number("-18446744073709551616")},
      {"binary Number 2^64, its low half 0", {}, "usbmuxd Connect returned error code -1",
       binary_plist({bplist_dict({{1, 2}}), bplist_ascii("Number"), bplist_int128(1, 0)})},
  };
  for (const auto& c : cases) {
    // Raw cases send their property list exactly as written here.
    if (c.raw.empty()) {
      ASSERT_TRUE(daemon_.command({{"cmd", "reply_value"}, {"for", "Connect"}, {"value", c.reply}}));
    } else {
      ASSERT_TRUE(daemon_.command(
          {{"cmd", "raw_reply"}, {"for", "Connect"}, {"hex", usbmux_packet_hex(c.raw)}, {"then", "close"}}));
    }
    auto stream = connect(1);
    if (!c.error) {
      EXPECT_TRUE(stream.ok()) << c.name << ": " << stream.error().message;
      continue;
    }
    ASSERT_FALSE(stream.ok()) << c.name;
    EXPECT_EQ(stream.error().message, *c.error) << c.name;
    // Only the array reply gives InvalidData, and every refused Connect gives ConnectionRefused.
    // Raw cases leave reply null, not an array.
    const auto kind = c.reply.is_array() ? IoErrorKind::InvalidData : IoErrorKind::ConnectionRefused;
    EXPECT_EQ(stream.error().kind, kind) << c.name;
  }
}

TEST_F(UsbmuxClient, SuccessfulConnectCarriesTheAppsBytes) {
  // The listener stands in for the app, and the daemon is told to forward device 4's connection to
  // its port.
  usbtest::Listener app;
  ASSERT_TRUE(daemon_.command({{"cmd", "app"}, {"id", 4}, {"port", app.port()}}));
  const auto ep = endpoint();
  // The client runs on another thread because run_async blocks, and meanwhile this thread must
  // accept the app's connection and answer it.
  auto result = std::async(std::launch::async, [&] {
    return run_async<std::string>([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      auto stream = co_await usbmux_connect(ex, 4, 8766, ep);
      // Errors come back as text, so a failure shows up in the comparison at the end.
      if (!stream) co_return "error: " + stream.error().message;
      auto halves = split_tunnel(*stream);
      const std::string hello = "{\"type\":\"hello\"}";
      co_await write_tunnel_frame(halves.write, TunnelFrameKind::JsonMessage,
                                  reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
      auto frame = co_await read_tunnel_frame(halves.read);
      if (!frame) co_return "error: " + frame.error().message;
      co_return std::string(frame->payload.begin(), frame->payload.end());
    });
  });
  usbtest::Peer peer = app.accept();
  ASSERT_TRUE(peer.valid());
  auto frame = usbtest::read_app_frame(peer);
  ASSERT_TRUE(frame);
  // JsonMessage appears on the wire as kind 2.
  EXPECT_EQ(frame->kind, 2);
  EXPECT_EQ(frame->payload, "{\"type\":\"hello\"}");
  // The app's reply must reach the client through the daemon's connection.
  ASSERT_TRUE(peer.send(usbtest::tunnel_frame(2, "{\"type\":\"pong\"}")));
  auto received = result.get();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, "{\"type\":\"pong\"}");
}

// The endpoint given as a temporary outlives the call: the operation keeps
// its own copy while it is suspended.
TEST_F(UsbmuxClient, EndpointPassedAsATemporaryStaysValid) {
  const std::uint16_t port = daemon_.port();
  auto ids = run_async<IoResult<std::vector<std::uint32_t>>>([port](asio::any_io_executor ex) {
    // The endpoint is a temporary that ends with this statement while list_devices is still
    // suspended. Its path does not exist, so the call goes over TCP using the operation's own copy
    // of the endpoint.
    return list_devices(ex, UsbmuxEndpoint{std::string(64, 'x') + "/none", port});
  });
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->ok()) << ids->error().message;
}

// The Unix socket wins whenever its path exists; TCP only when it does not.
TEST_F(UsbmuxClient, UnixSocketPathIsPreferred) {
  // Each process gets its own directory, so runs in parallel do not share the socket path.
  const fs::path dir = fs::temp_directory_path() / ("zorvik-usbmux-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "usbmuxd";
  asio::io_context io;
  // Binding creates the socket file at path, and listening lets connects complete without any
  // accept.
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path.string()));
  const UsbmuxEndpoint ep{path.string(), daemon_.port()};
  // Which kind of connection was made (the stream cannot outlive its io_context).
  auto is_unix = [&](asio::any_io_executor ex) -> asio::awaitable<IoResult<bool>> {
    auto stream = co_await connect_usbmuxd(ex, ep);
    if (!stream) co_return stream.error();
    co_return stream->is_unix;
  };
  auto unix_stream = run_async<IoResult<bool>>(is_unix);
  ASSERT_TRUE(unix_stream && unix_stream->ok());
  EXPECT_TRUE(unix_stream->value());
  acceptor.close();
  fs::remove(path);

  // A path that exists but is no socket: its failure is the answer, no fall-back.
  std::ofstream(path.string()) << "x";
  // The regular file now at path makes the connect fail, even though the daemon's TCP port is up.
  auto failed = run_async<IoResult<bool>>(is_unix);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok());
  // With the directory gone the path no longer exists, so the same endpoint connects over TCP.
  fs::remove_all(dir);

  auto tcp_stream = run_async<IoResult<bool>>(is_unix);
  ASSERT_TRUE(tcp_stream && tcp_stream->ok());
  EXPECT_FALSE(tcp_stream->value());
}

}  // namespace
}  // namespace zorvik
