#pragma once
// Shared set-up for tests that read the CoreGraphics stand-in's record.
#include <gtest/gtest.h>

#include "platform/core_graphics_control.hpp"

namespace zorvik::testing {

// Every test starts from the stand-in's default configuration and an empty record.
class CoreGraphicsTest : public ::testing::Test {
 protected:
  void SetUp() override { cg_control::reset(); }
  void TearDown() override { cg_control::reset(); }
};

}  // namespace zorvik::testing
