// The binary pointer path allocates nothing per frame: this file replaces the
// global operator new with one that counts the allocations made on a marked
// thread (the server's only worker thread) while counting is switched on.
// Sanitizer builds bring their own allocator, so there the check is skipped.
#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>
#include <new>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "test_server.hpp"
#include "ws_test_client.hpp"
#include "zorvik/core/mock_injector.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORVIK_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ZORVIK_SANITIZER_ALLOCATOR)
#define ZORVIK_COUNTING_ALLOCATOR 0
#else
#define ZORVIK_COUNTING_ALLOCATOR 1
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
thread_local bool t_marked = false;

}  // namespace

#if ZORVIK_COUNTING_ALLOCATOR

namespace {

void* counted_alloc(std::size_t size, std::size_t alignment) {
  if (t_marked && g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
    p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* p = counted_alloc(size, static_cast<std::size_t>(alignment))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return ::operator new(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return counted_alloc(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return counted_alloc(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#endif

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

// Forwards to the mock injector and only counts: it allocates nothing itself.
class CountingInjector final : public RecordingInjector {
 public:
  double inject_pointer(PointerAction action, std::uint8_t button, std::int16_t tilt_x, std::int16_t tilt_y,
                        std::int16_t twist, float x, float y, float pressure) override {
    inner_.inject_pointer(action, button, tilt_x, tilt_y, twist, x, y, pressure);
    count_.fetch_add(1);
    return 15.0;
  }
  std::pair<float, float> last_position() const override { return inner_.last_position(); }
  std::size_t count() const { return count_.load(); }

 private:
  MockInjector inner_;
  std::atomic<std::size_t> count_{0};
};

bool wait_for_count(const CountingInjector& injector, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (injector.count() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WsAllocation, BinaryPointerFramesAllocateNothingPerFrame) {
  if (!ZORVIK_COUNTING_ALLOCATOR) GTEST_SKIP() << "the sanitizer's allocator is in place";
  auto injector = std::make_shared<CountingInjector>();
  TestServerOptions options;
  options.injector = injector;
  options.threads = 1;  // one worker thread: every handler of the session runs on it
  TestServer server(options);
  server.drop_ui_rx();  // nothing consumes the UI events in this test

  std::promise<void> marked;
  boost::asio::post(server.io_context(), [&] {
    t_marked = true;
    marked.set_value();
  });
  ASSERT_EQ(marked.get_future().wait_for(5s), std::future_status::ready);

  WsClient client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.next_of_type("init"));
  // Warm-up: the first frames size the buffer and fill the I/O caches.
  ASSERT_TRUE(client.send_pointer(PointerAction::Move, 0.5f, 0.5f));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(client.send_pointer(PointerAction::Move, 0.001f * i, 0.5f));
  ASSERT_TRUE(wait_for_count(*injector, 201));

  constexpr std::size_t kFrames = 2000;
  g_allocations = 0;
  g_counting = true;
  for (std::size_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(client.send_pointer(PointerAction::Move, 0.0004f * static_cast<float>(i), 0.5f));
  }
  ASSERT_TRUE(wait_for_count(*injector, 201 + kFrames));
  g_counting = false;
  const std::size_t allocations = g_allocations.load();
  RecordProperty("allocations", static_cast<int>(allocations));
  // The recorder may write a benchmark row now and then (at most one per
  // 100 ms); anything near one allocation per frame is a regression.
  EXPECT_LE(allocations, kFrames / 50) << allocations << " allocations for " << kFrames << " frames";
  std::cout << "allocations on the server thread for " << kFrames << " frames: " << allocations << "\n";
}

}  // namespace
}  // namespace zorvik::testing
