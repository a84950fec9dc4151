// Tunnel frames over a real socket pair.
#include <sys/socket.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/fake_usbmuxd.hpp"
#include "zorvik/core/pointer.hpp"
#include "zorvik/core/tunnel_frame.hpp"

namespace zorvik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using usbtest::Peer;

// The program's side as a tunnel on one end of a socket pair; the test holds the other end.
struct Pair {
  // The context the program's side runs on. Each run() call restarts it, runs it on a thread of
  // its own and stops it again, so the same pair can serve several operations in turn.
  asio::io_context io;
  UsbmuxStream stream;
  Peer peer;
  // Filled in the constructor body only after stream.socket is set, because split_tunnel is given
  // the stream.
  std::optional<TunnelHalves> halves;

  Pair() {
    int fds[2];
    // fds[0] becomes the program's socket and fds[1] the test's Peer, so what one end writes the
    // other reads.
    test::cloexec_socketpair(AF_UNIX, SOCK_STREAM, fds);
    stream.socket = std::make_shared<UsbmuxSocket>(io, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
    peer = Peer(fds[1]);
    halves.emplace(split_tunnel(stream));
  }

  // Runs one operation to its end, or for at most `limit`. The operation is spawned before the
  // context runs, so it is already queued when the runner thread starts. A timeout gives nothing
  // and leaves the operation unfinished in io.
  template <class T>
  std::optional<T> run(asio::awaitable<T> operation, std::chrono::milliseconds limit = 30000ms) {
    auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
    // A previous call stopped io. Without restart, run_for would return at once and the operation
    // would never run.
    io.restart();
    std::thread runner([&] { io.run_for(limit); });
    const bool done = future.wait_for(limit) == std::future_status::ready;
    // Ends the runner even while the operation still waits, for instance on a read with no bytes
    // coming, so join cannot block past the limit.
    io.stop();
    runner.join();
    if (!done) return std::nullopt;
    return future.get();
  }

  // The kind goes through a plain byte so that tests can write kinds the enum may not name. A
  // timeout becomes an Os error, so callers see a single result type.
  IoResult<Done> write(std::uint8_t kind, const std::string& payload) {
    auto result = run(write_tunnel_frame(halves->write, static_cast<TunnelFrameKind>(kind),
                                         reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    if (!result) return IoError{IoErrorKind::Os, "write did not finish"};
    return *result;
  }

  IoResult<TunnelFrame> read(std::chrono::milliseconds limit = 30000ms) {
    auto result = run(read_tunnel_frame(halves->read), limit);
    if (!result) return IoError{IoErrorKind::Os, "read did not finish"};
    return *result;
  }
};

// The frame takes 28 bytes on the wire. They are a 4-byte header (0x57, the kind, then the payload
// length as 16 bits little-endian, here 0x0018 = 24) and the 24-byte encoded frame.
TEST(TunnelFrame, PointerFrameIs28BytesOnTheWire) {
  Pair pair;
  PointerFrame frame;
  frame.action = 1;
  frame.x = 0.5f;
  std::uint8_t bytes[kPointerFrameSize];
  encode_pointer_frame(frame, bytes);
  const std::string payload(reinterpret_cast<char*>(bytes), kPointerFrameSize);
  ASSERT_TRUE(pair.write(1, payload).ok());
  auto wire = pair.peer.read_exact(28);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->substr(0, 4), std::string("\x57\x01\x18\x00", 4));
  EXPECT_EQ(wire->substr(4), payload);
}

// The writer takes 16384 bytes (0x4000, header bytes 00 40) as its largest payload. One byte more
// is refused before anything reaches the socket.
TEST(TunnelFrame, WriterLimit) {
  Pair pair;
  ASSERT_TRUE(pair.write(2, std::string(16384, 'a')).ok());
  auto wire = pair.peer.read_exact(4 + 16384);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->substr(0, 4), std::string("\x57\x02\x00\x40", 4));

  auto refused = pair.write(2, std::string(16385, 'a'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message, "Payload len 16385 exceeds max frame len 16384");
  // Nothing was written: the next bytes are those of the next frame.
  ASSERT_TRUE(pair.write(2, "{}").ok());
  // These 6 bytes are the 4-byte header with length 2, followed by "{}".
  auto next = pair.peer.read_exact(6);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, std::string("\x57\x02\x02\x00{}", 6));
}

TEST(TunnelFrame, ReaderCases) {
  struct Case {
    std::string name;
    std::string bytes;
    bool close_after;
    std::optional<std::uint8_t> kind;  // nothing: an error
    std::string payload_or_error;
  };
  // Length 16,385 is 0x4001, sent as bytes 01 40. The reader accepts unknown kinds such as 7. It
  // checks the magic before the length, so a bad magic wins over a huge length.
  const std::vector<Case> cases = {
      {"empty payload", std::string("\x57\x02\x00\x00", 4), false, 2, ""},
      {"unknown kind", std::string("\x57\x07\x03\x00xyz", 7), false, 7, "xyz"},
      {"length 16,385", std::string("\x57\x02\x01\x40", 4), false, std::nullopt,
       "Frame payload 16385 exceeds max limit 16384"},
      {"bad magic", std::string("\x58\x02\x00\x00", 4), false, std::nullopt, "Invalid frame magic"},
      {"bad magic and huge length", std::string("\x58\x02\xff\xff", 4), false, std::nullopt, "Invalid frame magic"},
      {"closed after 2 header bytes", std::string("\x57\x02", 2), true, std::nullopt, "early eof"},
      {"closed inside the payload", std::string("\x57\x02\x05\x00" "ab", 6), true, std::nullopt, "early eof"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh pair, because a failed read leaves the stream in the middle of a
    // frame.
    Pair pair;
    ASSERT_TRUE(pair.peer.send(c.bytes)) << c.name;
    // Closing the peer's end gives the reader end of file after the bytes already sent.
    if (c.close_after) pair.peer.close();
    auto frame = pair.read();
    if (c.kind) {
      ASSERT_TRUE(frame.ok()) << c.name << ": " << frame.error().message;
      EXPECT_EQ(frame->kind, *c.kind) << c.name;
      EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), c.payload_or_error) << c.name;
    } else {
      ASSERT_FALSE(frame.ok()) << c.name;
      EXPECT_EQ(frame.error().message, c.payload_or_error) << c.name;
    }
  }
}

// A read abandoned part-way (its caller stopped waiting) keeps the bytes it
// took: the next read returns the whole frame.
TEST(TunnelFrame, AbandonedReadLosesNoBytes) {
  using namespace asio::experimental::awaitable_operators;
  Pair pair;
  const std::string payload = "{\"type\":\"ping\",\"time\":1}";
  const std::string frame = usbtest::tunnel_frame(2, payload);
  // The splits fall inside the header (2), at its end (4) and inside the payload (9). One pair
  // serves all three, and each round ends with a whole frame read, so the next round starts at a
  // frame boundary.
  for (std::size_t split : {std::size_t(2), std::size_t(4), std::size_t(9)}) {
    ASSERT_TRUE(pair.peer.send(frame.substr(0, split)));
    auto abandoned = pair.run([&]() -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
      // The || operator waits for the first operation to finish and cancels the other. With only
      // part of the frame sent, the timer should win after 50 ms.
      auto which = co_await (read_tunnel_frame(pair.halves->read) || timer.async_wait(asio::use_awaitable));
      co_return which.index() == 1;  // the timer won
    }());
    ASSERT_TRUE(abandoned && *abandoned) << split;
    ASSERT_TRUE(pair.peer.send(frame.substr(split)));
    // The rest of the frame now arrives, and this read must join it to the bytes the cancelled
    // read already took.
    auto whole = pair.read();
    ASSERT_TRUE(whole.ok()) << split << ": " << whole.error().message;
    EXPECT_EQ(std::string(whole->payload.begin(), whole->payload.end()), payload) << split;
  }
}

}  // namespace
}  // namespace zorvik
