#pragma once
// A set of 64-bit keys kept in a fixed amount of memory, which forgets a key
// one to two generations after it was last added. Two bit arrays of
// 2^bits_log2 bits each: keys are added to the current one and looked up in
// both; when a generation has passed, the current array becomes the previous
// one and the old previous one is cleared for new keys. Generations follow
// one another on a fixed grid from the first key added, so a key added at
// time t is held at least one generation and never beyond t + two.
//
// A Bloom filter: a key that was added is always found while it is held,
// but a key never added may be found too, the more likely the more keys
// were added within a generation (about (k n / m)^k for n keys, k = 4 bits
// per key and m bits, while k n is small against m). The keys must already
// be spread evenly over all 64 bits (keyed digests): their bits are taken
// from them directly.
//
// Nothing is allocated before the first key is added; from then on the
// memory stays the same whatever the number of keys.
//
// Times are in milliseconds on a clock that the caller reads and passes in;
// a time before the current generation's start (a clock set back) is taken
// as that start. Not thread-safe: the owner's thread only.

#include <stddef.h>

#include <vector>

#include "talk/base/basictypes.h"

class AgingBloomFilter {
 public:
  // `bits_log2` between 6 and 32; `generation_ms` above 0.
  AgingBloomFilter(int bits_log2, uint64 generation_ms);
  AgingBloomFilter(const AgingBloomFilter&) = delete;
  AgingBloomFilter& operator=(const AgingBloomFilter&) = delete;

  // Adds `key` to the current generation at time `now`.
  void Add(uint64 key, uint64 now);
  // Whether `key` may have been added within the generations held at `now`;
  // false only when it was not.
  bool MayContain(uint64 key, uint64 now);

  // Bytes held by the bit arrays: 0 before the first Add, then fixed.
  size_t bytes() const;

 private:
  static constexpr int kBitsPerKey = 4;

  // Moves on to the generation that holds `now`.
  void Age(uint64 now);
  // The index of the key's i-th bit.
  uint64 Bit(uint64 key, int i) const;
  static bool Test(const std::vector<uint64>& bits, uint64 bit);

  const uint64 m_mask;
  const uint64 m_generation_ms;
  uint64 m_started = 0;  // start of the current generation
  std::vector<uint64> m_current;
  std::vector<uint64> m_previous;
};
