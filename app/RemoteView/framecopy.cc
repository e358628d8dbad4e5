#include "app/RemoteView/framecopy.h"

#include <string.h>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel loads assume little-endian words");

uint64_t Word(const uint8_t* p) {
  uint64_t w;
  memcpy(&w, p, sizeof w);
  return w;
}

// The index of the first byte where a and b differ; they are known to.
size_t FirstDifference(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  while (i + 8 <= n && Word(a + i) == Word(b + i))
    i += 8;
  while (a[i] == b[i])
    ++i;
  return i;
}

// The index of the last byte where a and b differ; they are known to.
size_t LastDifference(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t end = n;
  while (end >= 8 && Word(a + end - 8) == Word(b + end - 8))
    end -= 8;
  size_t i = end - 1;
  while (a[i] == b[i])
    --i;
  return i;
}

#if defined(__x86_64__)
// Four pixels a step with one byte shuffle, on processors that have it;
// answers how many pixels it converted. Each 16-byte load uses 12 bytes and
// must stay inside the span.
__attribute__((target("ssse3"))) size_t ConvertShuffled(const uint8_t* in, uint32_t* out,
                                                          size_t count) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  size_t i = 0;
  for (; i + 6 <= count; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 3));
    v = _mm_or_si128(_mm_shuffle_epi8(v, order), alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
  return i;
}
#endif

}  // namespace

FrameRect FrameRect::united(const FrameRect& other) const {
  if (other.empty())
    return *this;
  if (empty())
    return other;
  int left = std::min(x, other.x);
  int top = std::min(y, other.y);
  int right = std::max(x + width, other.x + other.width);
  int bottom = std::max(y + height, other.y + other.height);
  return {left, top, right - left, bottom - top};
}

void FrameCopy::ConvertSpan(const uint8_t* in, uint32_t* out, size_t count) {
  if (count == 0)
    return;
  size_t i = 0;
#if defined(__x86_64__)
  static const bool shuffles = __builtin_cpu_supports("ssse3");
  if (shuffles) {
    i = ConvertShuffled(in, out, count);
    in += i * 3;
  }
#endif
  // One 4-byte load per pixel, its bytes reversed: R G B x becomes
  // 0xRRGGBBxx. The load reaches one byte past the pixel, so the last pixel
  // of the span, which may end the buffer, is read byte by byte.
  for (; i + 1 < count; ++i, in += 3) {
    uint32_t w;
    memcpy(&w, in, sizeof w);
    out[i] = 0xFF000000u | (__builtin_bswap32(w) >> 8);
  }
  out[i] = 0xFF000000u | (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
}

FrameRect FrameCopy::Update(const uint8_t* rgb, int width, int height) {
  size_t rowBytes = static_cast<size_t>(width) * 3;
  size_t bytes = rowBytes * height;
  if (pixels_.empty() || width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    pixels_.resize(static_cast<size_t>(width) * height);
    source_.assign(rgb, rgb + bytes);
    ConvertSpan(rgb, pixels_.data(), pixels_.size());
    return {0, 0, width, height};
  }
  // Equal rows are the common case and memcmp passes over them at memory
  // speed; only a row that differs is searched for its changed span.
  int left = width, right = -1, top = -1, bottom = -1;
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = rgb + rowBytes * y;
    uint8_t* old = source_.data() + rowBytes * y;
    if (memcmp(in, old, rowBytes) == 0)
      continue;
    int first = static_cast<int>(FirstDifference(in, old, rowBytes) / 3);
    int last = static_cast<int>(LastDifference(in, old, rowBytes) / 3);
    size_t count = static_cast<size_t>(last - first + 1);
    memcpy(old + first * 3, in + first * 3, count * 3);
    ConvertSpan(in + first * 3, pixels_.data() + static_cast<size_t>(width) * y + first, count);
    left = std::min(left, first);
    right = std::max(right, last);
    if (top < 0)
      top = y;
    bottom = y;
  }
  if (top < 0)
    return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

void FrameCopy::Clear() {
  width_ = 0;
  height_ = 0;
  pixels_.clear();
  pixels_.shrink_to_fit();
  source_.clear();
  source_.shrink_to_fit();
}
