// ctest-labels: threads
#include "talk/base/helpers.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace talk_base {
namespace {

TEST(RandomGenerator, SequenceFromStartingState) {
  SecureRandomGenerator gen;
  const int expected[] = {41, 18467, 6334, 26500, 19169, 15724};
  for (int v : expected)
    EXPECT_EQ(v, gen.GetRandom());

  SecureRandomGenerator bytes_gen;
  uint8 bytes[6];
  EXPECT_TRUE(bytes_gen.Generate(bytes, sizeof(bytes)));
  const uint8 expected_bytes[] = {0x29, 0x23, 0xBE, 0x84, 0xE1, 0x6C};
  for (size_t i = 0; i < sizeof(bytes); ++i)
    EXPECT_EQ(expected_bytes[i], bytes[i]) << i;
}

// Test mode is deterministic: the same requests give the same values.
TEST(RandomGenerator, TestModeRepeats) {
  SetRandomTestMode(true);
  std::string s1 = CreateRandomString(16);
  uint32 id1 = CreateRandomId();
  SetRandomTestMode(true);
  EXPECT_EQ(s1, CreateRandomString(16));
  EXPECT_EQ(id1, CreateRandomId());

  TestRandomGenerator gen;
  uint8 b;
  gen.Generate(&b, 1);
  EXPECT_TRUE(gen.Init("x", 1));
  SetRandomTestMode(false);
}

// An observer who knows the generator's rule sees one 32-bit id (as a peer
// sees a candidate's username) and tries every state that could have made it;
// returns how many of `trials` next ids it then names exactly. Each byte of
// the linear congruential generator is bits 16-23 of its state, which depend
// only on the state's low 24 bits, so 2^24 tries suffice against it. About
// one state in 256 also makes the seen id by chance, so every state that
// makes it is tried: the true one is always among them.
int PredictedNextIds(const std::function<uint32()>& draw, int trials) {
  auto step = [](uint32* s) {
    *s = *s * 214013u + 2531011u;
    return static_cast<uint8>(*s >> 16);
  };
  int hits = 0;
  for (int t = 0; t < trials; ++t) {
    uint32 seen = draw();
    uint32 next = draw();
    for (uint32 low = 0; low < (1u << 24); ++low) {
      uint32 s = low;
      int k = 0;
      while (k < 4 && step(&s) == static_cast<uint8>(seen >> (8 * k)))
        ++k;
      if (k < 4)
        continue;
      uint32 guess = 0;
      for (k = 0; k < 4; ++k)
        guess |= static_cast<uint32>(step(&s)) << (8 * k);
      if (guess == next) {
        ++hits;
        break;
      }
    }
  }
  return hits;
}

// The draws peers see come from the OS: the observer above, who names every
// next id of a seeded linear congruential generator, names none of them.
TEST(RandomGenerator, NextDrawDoesNotFollowFromOne) {
  const int kTrials = 4;
  uint32 state = 0;
  ASSERT_TRUE(OsRandomGenerator().Generate(&state, sizeof(state)));
  SecureRandomGenerator lcg(static_cast<int32>(state));
  EXPECT_EQ(kTrials, PredictedNextIds(
                         [&lcg] {
                           uint32 id;
                           lcg.Generate(&id, sizeof(id));
                           return id;
                         },
                         kTrials));

  SetRandomTestMode(false);
  EXPECT_EQ(0, PredictedNextIds([] { return CreateRandomId(); }, kTrials));
}

// Two OS generators (as in two processes) draw different sequences.
TEST(RandomGenerator, OsSeededDiffers) {
  SetRandomTestMode(false);
  std::string a = CreateRandomString(32);
  SetRandomTestMode(false);
  std::string b = CreateRandomString(32);
  EXPECT_NE(a, b);
}

TEST(RandomGenerator, Strings) {
  EXPECT_EQ("", CreateRandomString(0));
  std::string s = CreateRandomString(200);
  ASSERT_EQ(200u, s.size());
  for (char c : s)
    EXPECT_NE(nullptr, memchr(BASE64, c, 64)) << c;
  std::string t;
  EXPECT_TRUE(CreateRandomString(50, "ab", 2, &t));
  EXPECT_EQ(50u, t.size());
  EXPECT_EQ(std::string::npos, t.find_first_not_of("ab"));
  EXPECT_TRUE(CreateRandomString(10, std::string("xyz"), &t));
  EXPECT_EQ(std::string::npos, t.find_first_not_of("xyz"));
  for (int i = 0; i < 1000; ++i)
    EXPECT_NE(0u, CreateRandomNonZeroId());
  double d = CreateRandomDouble();
  EXPECT_GE(d, 0.0);
  EXPECT_LE(d, 1.0);
}

// Concurrent draws are serialised: no value is handed out twice because two
// threads read the same state.
TEST(RandomGenerator, ConcurrentDraws) {
  SetRandomTestMode(true);
  const int kThreads = 4, kDraws = 2000;
  std::vector<std::vector<uint32>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kDraws; ++i)
        ids[t].push_back(CreateRandomId());
    });
  }
  for (auto& th : threads)
    th.join();
  // The same total sequence as one thread drawing all of them.
  std::multiset<uint32> all;
  for (auto& v : ids)
    all.insert(v.begin(), v.end());
  SetRandomTestMode(true);
  std::multiset<uint32> serial;
  for (int i = 0; i < kThreads * kDraws; ++i)
    serial.insert(CreateRandomId());
  EXPECT_EQ(serial, all);
}

}  // namespace
}  // namespace talk_base
