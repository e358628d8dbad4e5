/*
 * Keeps a two-array Bloom filter whose generations advance lazily: Add and MayContain each call
 * Age with the caller's time before touching any bits, so the arrays rotate only when the filter
 * is used. Add allocates both arrays on the first key and starts the generation grid there;
 * MayContain reports a key when all its bits are set in either array.
 */
#include "rkcore/src/rkcore/jni/src/agingbloomfilter.h"

#include <algorithm>

AgingBloomFilter::AgingBloomFilter(int bits_log2, uint64 generation_ms)
    : m_mask((uint64{1} << bits_log2) - 1), m_generation_ms(generation_ms) {}

uint64 AgingBloomFilter::Bit(uint64 key, int i) const {
  // Double hashing: the k indices of a key from two of its parts, the step
  // odd so that it never repeats one index within a power-of-two array.
  const uint64 step = (key >> 32) | 1;
  return (key + static_cast<uint64>(i) * step) & m_mask;
}

bool AgingBloomFilter::Test(const std::vector<uint64>& bits, uint64 bit) {
  return (bits[bit / 64] >> (bit % 64)) & 1;
}

void AgingBloomFilter::Age(uint64 now) {
  if (m_current.empty() || now < m_started)
    return;
  // Counts whole generations passed. For example, with a generation of 1000, a start of 0 and now
  // 2500, passed is 2: both arrays are cleared and the start moves to 2000, so the grid stays
  // fixed.
  const uint64 passed = (now - m_started) / m_generation_ms;
  if (passed == 0)
    return;
  if (passed == 1)
    m_previous.swap(m_current);
  else
    std::fill(m_previous.begin(), m_previous.end(), 0);
  std::fill(m_current.begin(), m_current.end(), 0);
  m_started += passed * m_generation_ms;
}

void AgingBloomFilter::Add(uint64 key, uint64 now) {
  if (m_current.empty()) {
    // Because bits_log2 is at least 6, each array is at least one word.
    const size_t words = static_cast<size_t>((m_mask + 1) / 64);
    m_current.assign(words, 0);
    m_previous.assign(words, 0);
    m_started = now;
  }
  Age(now);
  for (int i = 0; i < kBitsPerKey; ++i) {
    const uint64 bit = Bit(key, i);
    m_current[bit / 64] |= uint64{1} << (bit % 64);
  }
}

bool AgingBloomFilter::MayContain(uint64 key, uint64 now) {
  if (m_current.empty())
    return false;
  Age(now);
  bool current = true, previous = true;
  for (int i = 0; i < kBitsPerKey; ++i) {
    const uint64 bit = Bit(key, i);
    current = current && Test(m_current, bit);
    previous = previous && Test(m_previous, bit);
  }
  return current || previous;
}

size_t AgingBloomFilter::bytes() const {
  return (m_current.capacity() + m_previous.capacity()) * sizeof(uint64);
}
