// Several threads use one injector at once, as sessions, HTTP handlers and the
// GUI do: nothing may tear, deadlock or leak (this also runs under the sanitizers).
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cg_test_support.hpp"
#include "zorvik/core/mac_injector.hpp"
#include "zorvik/core/mock_injector.hpp"

namespace zorvik {
namespace {

using InjectorConcurrencyTest = testing::CoreGraphicsTest;

// Three injector threads times 1500 calls gives the 4500 events MacInjectorUnderConcurrentUse
// expects to be posted.
constexpr int kInjectThreads = 3;
constexpr int kInjectionsEach = 1500;
constexpr int kChanges = 400;

const std::vector<cg_control::DisplayEntry> kOneDisplay{{1, 0, 0, 1000, 1000}};
const std::vector<cg_control::DisplayEntry> kTwoDisplays{{1, 0, 0, 1000, 1000}, {2, 1000, 0, 500, 500}};

// The last pixel of a display is left + width - 1, so a 1000-wide display at 0 spans 0 to 999 on
// that axis.
bool inside(const cg_control::PostedEvent& e, double left, double top, double width, double height) {
  return e.x >= left && e.x <= left + width - 1 && e.y >= top && e.y <= top + height - 1;
}

// Injectors run while others change displays and presets and read everything.
void hammer(Injector& injector, const std::function<void(int)>& change_displays) {
  // Set by the reader thread when any entry's id differs from its position, which would mean it
  // saw a list mid-replacement. It is read only after every thread has joined.
  std::atomic<bool> torn_list{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kInjectThreads; ++t) {
    threads.emplace_back([&injector, t] {
      for (int i = 0; i < kInjectionsEach; ++i) {
        // Actions cycle through PointerAction values 1 to 5, offset by thread index so the threads
        // mix actions at each step. v steps through 0 to 1 in hundredths.
        const auto action = static_cast<PointerAction>(1 + (i + t) % 5);
        const float v = static_cast<float>(i % 101) / 100.0f;
        // Button i % 3, tilt 45 and -45, twist 90. x is v and y is 1 - v, both inside 0 to 1, and
        // pressure is v.
        injector.inject_pointer(action, static_cast<std::uint8_t>(i % 3), 45, -45, 90, v, 1.0f - v, v);
      }
    });
  }
  threads.emplace_back([&] {
    // change_displays is supplied per injector type and runs kChanges times while the injections
    // continue.
    for (int i = 0; i < kChanges; ++i) change_displays(i);
  });
  threads.emplace_back([&] {
    const PressurePreset presets[] = {PressurePreset::Soft, PressurePreset::Firm, PressurePreset::SCurve,
                                      PressurePreset::Custom, PressurePreset::Linear};
    for (int i = 0; i < kChanges; ++i) {
      // The same control point is passed every time, so Custom alternates with the built-in
      // presets.
      injector.set_pressure_preset(presets[i % 5], PressurePoint{0.3f, 0.6f}, std::nullopt);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kChanges; ++i) {
      const auto displays = injector.list_displays();
      for (std::size_t k = 0; k < displays.size(); ++k) {
        // Keeps looping rather than failing inside the thread, so the check happens once at the
        // end.
        if (displays[k].id != static_cast<std::int32_t>(k)) torn_list = true;
      }
      const float p = injector.apply_pressure_curve(0.5f);
      EXPECT_GE(p, 0.0f);
      EXPECT_LE(p, 1.0f);
      EXPECT_FALSE(injector.pressure_preset_name().empty());
      // last_position returns the raw input: x is v and y is 1 - v, so both bounds hold however
      // the injections interleave.
      const auto [x, y] = injector.last_position();
      EXPECT_GE(x, 0.0f);
      EXPECT_LE(y, 1.0f);
      (void)injector.is_pen_down();
      (void)injector.active_display();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn_list);
}

TEST_F(InjectorConcurrencyTest, MacInjectorUnderConcurrentUse) {
  cg_control::set_displays(kTwoDisplays, 1);
  auto injector = std::make_shared<MacInjector>();
  hammer(*injector, [&](int i) {
    // Every third change shrinks the list to one display. The active index i % 3 is then 0, 1 or
    // 2; 2 is always out of range, and 1 is out of range while one display exists.
    cg_control::set_displays(i % 3 == 0 ? kOneDisplay : kTwoDisplays, 1);
    injector->refresh_displays();
    injector->set_active_display(i % 3);
  });

  const auto events = cg_control::posted_events();
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kInjectThreads * kInjectionsEach));
  for (const auto& e : events) {
    // Whatever list and index a call saw, each point must fall inside one of the two displays,
    // since an invalid index falls back to the first one.
    ASSERT_TRUE(inside(e, 0, 0, 1000, 1000) || inside(e, 1000, 0, 500, 500)) << e.x << "," << e.y;
    ASSERT_EQ(e.fields.size(), 7u);
    // Field 2 carries the curved pressure and field 19 must equal it. Field 20 is tilt x 45
    // divided by 90, which is 0.5.
    const double p = *e.real_field(2);
    ASSERT_GE(p, 0.0);
    ASSERT_LE(p, 1.0);
    ASSERT_EQ(e.real_field(19), p);
    ASSERT_EQ(e.real_field(20), 0.5);
  }
  // A zero count means every event created during the run was also released.
  EXPECT_EQ(cg_control::live_events(), 0u);
}

TEST_F(InjectorConcurrencyTest, MockInjectorUnderConcurrentUse) {
  auto injector = std::make_shared<MockInjector>();
  hammer(*injector, [&](int i) {
    injector->refresh_displays();
    // i % 4 - 1 gives -1, 0, 1 and 2, so negative and out-of-range indices are exercised too.
    injector->set_active_display(i % 4 - 1);
  });
  // The mock keeps its two-entry list through every refresh, and it posts nothing through
  // CoreGraphics.
  EXPECT_EQ(injector->list_displays().size(), 2u);
  EXPECT_TRUE(cg_control::posted_events().empty());
}

}  // namespace
}  // namespace zorvik
