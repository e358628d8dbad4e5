/*
 * Checks GetFitSize against a table of source size, bound, fitOnlyLarger and expected size,
 * printing the source size for any case that fails.
 */
#include <gtest/gtest.h>

#include "app/CommonCode/drawing.h"

namespace {

TEST(DrawHelper, GetFitSizeTable) {
  struct {
    CGSize size, bound;
    bool flag;
    CGSize want;
  } cases[] = {
      {{800, 600}, {400, 400}, true, {400, 300}},
      {{800, 600}, {400, 400}, false, {400, 300}},
      {{300, 600}, {400, 400}, true, {200, 400}},
      {{200, 100}, {400, 400}, true, {200, 100}},
      {{200, 100}, {400, 400}, false, {400, 200}},
      {{800, 800}, {400, 400}, true, {400, 400}},  // equal ratios: the height rule
      {{500, 100}, {400, 400}, true, {400, 80}},
      {{400, 400}, {400, 400}, true, {400, 400}},
      {{1920, 1080}, {1000, 800}, true, {1000, 562.5}},
  };
  // For 1920x1080 in 1000x800 the ratios are 1.92 and 1.35, so the width branch runs and the
  // height is 1080 / 1.92 = 562.5.
  for (const auto& c : cases) {
    CGSize got = DrawHelper::GetFitSize(c.size, c.bound, c.flag);
    EXPECT_DOUBLE_EQ(c.want.width, got.width) << c.size.width << "x" << c.size.height;
    EXPECT_DOUBLE_EQ(c.want.height, got.height) << c.size.width << "x" << c.size.height;
  }
}

}  // namespace
