// The mock leaves the platform's event services alone: checked against the
// CoreGraphics stand-in's record.
#include <gtest/gtest.h>

#include "platform/core_graphics_control.hpp"
#include "zorvik/core/mock_injector.hpp"

namespace zorvik {
namespace {

TEST(MockInjector, PostsNothing) {
  cg_control::reset();
  MockInjector injector;
  injector.send_hotkey("undo");
  injector.send_hotkey("pan");
  injector.inject_pointer(PointerAction::Down, 0, 0, 0, 0, 0.5f, 0.5f, 0.5f);
  EXPECT_TRUE(cg_control::posted_events().empty());
  EXPECT_TRUE(injector.is_pen_down());
}

}  // namespace
}  // namespace zorvik
