/*
 * Checks that finish_serving lifts a pen still down at its last position, leaves a lifted pen
 * where it was, and writes benchmark rows the recorder still holds. Each test uses a mock injector
 * and a latency recorder writing to a new benchmark CSV in a temporary folder.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zorvik/cli/startup.hpp"
#include "zorvik/core/mock_injector.hpp"

namespace zorvik {
namespace {

TEST(FinishServing, LiftsAPenLeftDownAtItsLastPosition) {
  test::TempDir dir;
  MockInjector injector;
  LatencyRecorder recorder(create_benchmark_csv(dir.path()));
  injector.inject_pointer(PointerAction::Down, 1, 0, 0, 0, 0.2f, 0.3f, 0.5f);
  injector.inject_pointer(PointerAction::Move, 1, 0, 0, 0, 0.25f, 0.75f, 0.5f);
  ASSERT_TRUE(injector.is_pen_down());

  finish_serving(injector, recorder);
  // The lift is expected at the Move's 0.25, 0.75, not at the Down's 0.2, 0.3.
  EXPECT_FALSE(injector.is_pen_down());
  auto [x, y] = injector.last_position();
  EXPECT_FLOAT_EQ(x, 0.25f);
  EXPECT_FLOAT_EQ(y, 0.75f);
}

TEST(FinishServing, LeavesALiftedPenAlone) {
  test::TempDir dir;
  MockInjector injector;
  LatencyRecorder recorder(create_benchmark_csv(dir.path()));
  injector.inject_pointer(PointerAction::Down, 1, 0, 0, 0, 0.2f, 0.3f, 0.5f);
  injector.inject_pointer(PointerAction::Up, 0, 0, 0, 0, 0.4f, 0.6f, 0.0f);
  // The Up left the pen lifted at 0.4, 0.6, and neither may change.
  finish_serving(injector, recorder);
  EXPECT_FALSE(injector.is_pen_down());
  auto [x, y] = injector.last_position();
  EXPECT_FLOAT_EQ(x, 0.4f);
  EXPECT_FLOAT_EQ(y, 0.6f);
}

TEST(FinishServing, WritesPendingBenchmarkRows) {
  test::TempDir dir;
  MockInjector injector;
  auto csv = create_benchmark_csv(dir.path());
  LatencyRecorder recorder(csv);
  recorder.record_event("down", 0.5f, 12.0);  // a row that waits for the next flush
  // Only the header is on disk, so the row found afterwards was written by finish_serving.
  ASSERT_EQ(test::read_file(csv), std::string(kBenchmarkCsvHeader));

  finish_serving(injector, recorder);
  std::string text = test::read_file(csv);
  EXPECT_TRUE(text.starts_with(kBenchmarkCsvHeader));
  // The value 0.5f is written with two decimals, as 0.50.
  EXPECT_NE(text.find(",down,0.50\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace zorvik
