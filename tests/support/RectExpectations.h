// A found rectangle against the one a test expects, edge by edge, so a failure names the
// edge that moved.
#pragma once

#include <optional>

#include <gtest/gtest.h>

#include "platform/Geometry.h"

namespace vorne::testing {

inline void expectRect(const std::optional<Rect>& actual, const Rect& expected) {
  ASSERT_TRUE(actual.has_value());
  EXPECT_DOUBLE_EQ(actual->origin.x, expected.origin.x);
  EXPECT_DOUBLE_EQ(actual->origin.y, expected.origin.y);
  EXPECT_DOUBLE_EQ(actual->size.width, expected.size.width);
  EXPECT_DOUBLE_EQ(actual->size.height, expected.size.height);
}

}  // namespace vorne::testing
