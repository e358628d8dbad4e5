#include "rkcore/src/rkcore/jni/src/agingbloomfilter.h"

#include <gtest/gtest.h>

namespace {

// Keys spread over all 64 bits, as keyed digests are.
uint64 Spread(uint64 i) {
  uint64 z = (i + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A key is found from when it is added until the end of the generation
// after its own, and not after that; generations run on a fixed grid from
// the first key added, whenever the filter is next looked at.
TEST(AgingBloomFilter, KeyIsHeldOneToTwoGenerations) {
  const uint64 kGen = 1000;
  const struct Case {
    const char* what;
    uint64 added;   // after the first key, which starts the grid at 0
    uint64 looked;  // when the key is looked up
    bool found;
  } cases[] = {
      {"at once", 0, 0, true},
      {"the last moment of the next generation", 0, 2 * kGen - 1, true},
      {"two generations on", 0, 2 * kGen, false},
      {"late in its generation, one later", 999, 999 + kGen, true},
      {"late in its generation, two on", 999, 2 * kGen, false},
      {"long after, without a look between", 0, 50 * kGen + 7, false},
      {"added in a later generation", 3 * kGen + 5, 4 * kGen + 900, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgingBloomFilter filter(16, kGen);
    EXPECT_EQ(0u, filter.bytes());
    filter.Add(Spread(1000), 0);
    const size_t bytes = filter.bytes();
    EXPECT_EQ(2u * (1u << 16) / 8, bytes);
    filter.Add(Spread(7), c.added);
    EXPECT_TRUE(filter.MayContain(Spread(7), c.added));
    EXPECT_EQ(c.found, filter.MayContain(Spread(7), c.looked));
    EXPECT_EQ(bytes, filter.bytes());
  }
}

// Every key added is found; of keys never added, few are, about as many as
// four bits a key in 2^20 bits give for 20,000 keys (some in a million).
TEST(AgingBloomFilter, FindsEveryKeyAddedAndFewOthers) {
  AgingBloomFilter filter(20, 1000);
  const uint64 keys = 20000;
  for (uint64 i = 0; i < keys; ++i)
    filter.Add(Spread(i), 0);
  uint64 missed = 0, others = 0;
  for (uint64 i = 0; i < keys; ++i) {
    missed += !filter.MayContain(Spread(i), 999);
    others += filter.MayContain(Spread(keys + i), 999);
  }
  EXPECT_EQ(0u, missed);
  EXPECT_GE(5u, others);
}

// A clock set back reads as the current generation: nothing is forgotten
// and nothing ages before its time.
TEST(AgingBloomFilter, ClockSetBackForgetsNothing) {
  AgingBloomFilter filter(16, 1000);
  filter.Add(Spread(1), 5000);
  filter.Add(Spread(2), 4000);
  EXPECT_TRUE(filter.MayContain(Spread(1), 3000));
  EXPECT_TRUE(filter.MayContain(Spread(2), 6999));
  EXPECT_FALSE(filter.MayContain(Spread(2), 7000));
}

}  // namespace
