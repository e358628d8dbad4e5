#include "rkcore/src/rkcore/jni/src/authorizedjidgate.h"

#include "gtest/gtest.h"
#include "talk/base/timeutils.h"

namespace {

TEST(AuthorizedJidGate, OnlyAuthorisedFullJidsWithinTheirTime) {
  talk_base::ScopedFakeClock clock;
  AuthorizedJidGate gate(60000);
  gate.Authorize("100@rokva.test/rk_a");
  gate.Authorize("200@rokva.test");  // no resource: not a peer, not kept
  gate.Authorize("");
  EXPECT_EQ(1u, gate.size());
  EXPECT_TRUE(gate.IsAuthorized("100@rokva.test/rk_a"));
  EXPECT_FALSE(gate.IsAuthorized("100@rokva.test/rk_b"));
  EXPECT_FALSE(gate.IsAuthorized("100@rokva.test"));
  EXPECT_FALSE(gate.IsAuthorized("200@rokva.test"));
  EXPECT_FALSE(gate.IsAuthorized("101@rokva.test/rk_a"));

  clock.AdvanceTime(59999);
  EXPECT_TRUE(gate.IsAuthorized("100@rokva.test/rk_a"));
  // A new answer renews the time.
  gate.Authorize("100@rokva.test/rk_a");
  clock.AdvanceTime(59999);
  EXPECT_TRUE(gate.IsAuthorized("100@rokva.test/rk_a"));
  clock.AdvanceTime(1);
  EXPECT_FALSE(gate.IsAuthorized("100@rokva.test/rk_a"));
  EXPECT_EQ(0u, gate.size());

  gate.Authorize("100@rokva.test/rk_a");
  gate.Revoke("100@rokva.test/rk_a");
  EXPECT_FALSE(gate.IsAuthorized("100@rokva.test/rk_a"));
  gate.Authorize("100@rokva.test/rk_a");
  gate.Clear();
  EXPECT_FALSE(gate.IsAuthorized("100@rokva.test/rk_a"));
}

// A peer that is answered over and over under new resources cannot grow the
// gate: the oldest entry goes.
TEST(AuthorizedJidGate, HoldsAtMostItsCap) {
  talk_base::ScopedFakeClock clock;
  AuthorizedJidGate gate(600000, 4);
  for (int i = 0; i < 1000; ++i) {
    gate.Authorize("100@rokva.test/rk_" + std::to_string(i));
    clock.AdvanceTime(1);
  }
  EXPECT_EQ(4u, gate.size());
  EXPECT_TRUE(gate.IsAuthorized("100@rokva.test/rk_999"));
  EXPECT_TRUE(gate.IsAuthorized("100@rokva.test/rk_996"));
  EXPECT_FALSE(gate.IsAuthorized("100@rokva.test/rk_995"));
}

}  // namespace
