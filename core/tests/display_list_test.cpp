/*
 * Checks how display_name numbers displays and how MacInjector builds its display list from the
 * displays configured through cg_control. The list is sorted by left edge, then top edge,
 * renumbered from zero and named in sorted order. Bounds are rounded and clamped to the int32
 * range. It also covers the single entry kept when the query fails or reports nothing, the limit
 * of sixteen displays, and how refresh_displays and set_active_display treat the active index.
 * Each test sets the displays before building the injector; later changes reach it only through
 * refresh_displays.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "cg_test_support.hpp"
#include "zorvik/core/display.hpp"
#include "zorvik/core/mac_injector.hpp"

namespace zorvik {
namespace {

using cg_control::DisplayEntry;
using DisplayListTest = testing::CoreGraphicsTest;

// The single entry expected from a fresh injector with the default setup, and also after a failing
// or empty query: index 0, named as the main display, 2560 by 1600 at the origin, flagged true.
const std::vector<DisplayInfo> kInitialEntry{{0, "Display 1 \u2B50", 0, 0, 2560, 1600, true}};

// The index is zero-based and the shown number is index plus one, so 11 gives "Display 12". Only a
// true main flag appends the marker after a space, whatever the index.
TEST(DisplayName, NumbersFromOneAndMarksTheMainDisplay) {
  EXPECT_EQ(display_name(0, true), "Display 1 \xE2\xAD\x90");
  EXPECT_EQ(display_name(0, false), "Display 1");
  EXPECT_EQ(display_name(11, false), "Display 12");
  EXPECT_EQ(display_name(1, true), "Display 2 \u2B50");
}

TEST_F(DisplayListTest, DefaultStandInGivesOneMainDisplay) {
  MacInjector injector;
  EXPECT_EQ(injector.list_displays(), kInitialEntry);
  EXPECT_EQ(injector.active_display(), 0);
}

TEST_F(DisplayListTest, SortsByLeftThenTopAndNamesInSortedOrder) {
  // The second argument is the id of the main display. Id 9 sits at x = -1920 and sorts first,
  // becoming "Display 1". The main display, id 7, moves to index 1 and is named "Display 2" with
  // the marker, so names follow sorted position, not reported order.
  cg_control::set_displays({{7, 0, 0, 1728, 1117}, {9, -1920, 0, 1920, 1080}}, 7);
  MacInjector injector;
  const std::vector<DisplayInfo> expected{
      {0, "Display 1", -1920, 0, 1920, 1080, false},
      {1, "Display 2 \u2B50", 0, 0, 1728, 1117, true},
  };
  EXPECT_EQ(injector.list_displays(), expected);
}

TEST_F(DisplayListTest, EqualLeftSortsByTopAndEqualOriginsKeepReportedOrder) {
  // Ids 1 and 2 share left 0, so top decides and id 2 (top -1080) comes first. Ids 3 to 5 share
  // the whole origin, so they must keep their reported order. Their distinct widths make that
  // order visible.
  cg_control::set_displays({{1, 0, 0, 100, 100},
                            {2, 0, -1080, 200, 200},
                            {3, 500, 0, 300, 300},
                            {4, 500, 0, 400, 400},
                            {5, 500, 0, 500, 500}},
                           1);
  MacInjector injector;
  const auto displays = injector.list_displays();
  ASSERT_EQ(displays.size(), 5u);
  // Widths in the expected sorted order. The main id 1 lands at index 1, which is why entry 1
  // carries the marker.
  const std::vector<int> widths{200, 100, 300, 400, 500};
  for (std::size_t k = 0; k < displays.size(); ++k) {
    EXPECT_EQ(displays[k].id, static_cast<int>(k));
    EXPECT_EQ(displays[k].width, widths[k]) << k;
  }
  EXPECT_EQ(displays[1].name, "Display 2 \u2B50");
}

TEST_F(DisplayListTest, BoundsAreRoundedHalfAwayFromZeroAndSaturated) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::int32_t out;
  };
  // Each input is used as both left and width, so both paths must round alike. Halves go away from
  // zero (-0.5 gives -1, 2.5 gives 3, -1.5 gives -2) and NaN becomes 0. Magnitudes beyond int32,
  // including infinities, clamp to its limits. 2147483646.6 rounds up to exactly the int32
  // maximum.
  const std::vector<Case> cases{{1919.5, 1920},  {-0.5, -1},          {0.49, 0},
                                {-1.5, -2},      {2.5, 3},            {kNaN, 0},
                                {1e12, 2147483647}, {-1e12, -2147483647 - 1}, {kInf, 2147483647},
                                {-kInf, -2147483647 - 1}, {2147483646.6, 2147483647}};
  for (const Case& c : cases) {
    cg_control::set_displays({{1, c.in, 0.0, c.in, 10.0}}, 1);
    MacInjector injector;
    const auto displays = injector.list_displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].left, c.out) << c.in;
    EXPECT_EQ(displays[0].width, c.out) << c.in;
  }
  // NaN in top reads as 0. A negative height of -2.5 is rounded to -3 rather than rejected or
  // clamped to zero.
  cg_control::set_displays({{1, 0.0, kNaN, 10.0, -2.5}}, 1);
  MacInjector injector;
  EXPECT_EQ(injector.list_displays()[0].top, 0);
  EXPECT_EQ(injector.list_displays()[0].height, -3);
}

// An empty list is never stored: both a failing query and a query that returns no displays leave
// the list as kInitialEntry.
TEST_F(DisplayListTest, FailingQueryOrNoDisplayKeepsTheInitialEntry) {
  cg_control::set_display_query_fails(true);
  EXPECT_EQ(MacInjector().list_displays(), kInitialEntry);
  cg_control::set_display_query_fails(false);
  cg_control::set_displays({}, 1);
  EXPECT_EQ(MacInjector().list_displays(), kInitialEntry);
}

TEST_F(DisplayListTest, RefreshReplacesTheListButNotTheActiveIndex) {
  // The main id is 2, and index 2 is valid while three displays exist.
  cg_control::set_displays({{1, 0, 0, 100, 100}, {2, 100, 0, 100, 100}, {3, 200, 0, 100, 100}}, 2);
  MacInjector injector;
  injector.set_active_display(2);
  cg_control::set_displays({{1, 0, 0, 100, 100}}, 1);
  injector.refresh_displays();
  EXPECT_EQ(injector.list_displays().size(), 1u);
  // The stored index stays 2 even though the list now has one entry. Refresh does not revalidate
  // it.
  EXPECT_EQ(injector.active_display(), 2);
  // A later failing query leaves the list alone.
  cg_control::set_display_query_fails(true);
  // A failed query on refresh keeps the previous one-entry list instead of falling back to
  // kInitialEntry.
  injector.refresh_displays();
  EXPECT_EQ(injector.list_displays().size(), 1u);
}

TEST_F(DisplayListTest, ReadsAtMostSixteenDisplays) {
  std::vector<DisplayEntry> many;
  // Twenty displays spaced 100 px apart along x, with id i+1 at x = 100*i. Reported and sorted
  // order coincide here.
  for (std::uint32_t i = 0; i < 20; ++i) many.push_back({i + 1, 100.0 * i, 0, 100, 100});
  cg_control::set_displays(many, 1);
  MacInjector injector;
  const auto displays = injector.list_displays();
  ASSERT_EQ(displays.size(), 16u);
  EXPECT_EQ(displays.back().name, "Display 16");
  // The kept sixteen start with the main display at x = 0, and the last one is numbered 16.
  EXPECT_EQ(displays.front().name, "Display 1 \u2B50");
}

TEST_F(DisplayListTest, SetActiveDisplayAcceptsOnlyIndicesInsideTheList) {
  cg_control::set_displays({{1, 0, 0, 100, 100}, {2, 100, 0, 100, 100}}, 1);
  MacInjector injector;
  struct Case {
    std::int32_t index;
    std::int32_t stored;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 0}, Case{7, 0}, Case{-1, 0}, Case{0, 0},
                        Case{std::numeric_limits<std::int32_t>::min(), 0},
                        Case{std::numeric_limits<std::int32_t>::max(), 0}}) {
    // Priming with the opposite value shows that the result comes from this call. For index 2, 7,
    // -1 or either int32 extreme, the stored value goes from 1 to 0. An out-of-range index
    // therefore resets the active display to the first one instead of keeping the previous choice.
    injector.set_active_display(1 - c.stored);  // start from the other value
    injector.set_active_display(c.index);
    EXPECT_EQ(injector.active_display(), c.stored) << c.index;
  }
}

}  // namespace
}  // namespace zorvik
