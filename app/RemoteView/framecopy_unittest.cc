// The frame copy's change tracking: the rectangle it answers covers exactly
// the changed pixels (edges included), a new size converts everything, and
// after any run of partial updates the pixels equal a whole conversion.
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/RemoteView/framecopy.h"

namespace {

using Buffer = std::vector<uint8_t>;

Buffer Pattern(int w, int h, int seed) {
  Buffer b(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<uint8_t>(i * 31 + seed * 7 + i / 3);
  return b;
}

// What a copy converting the whole buffer holds.
std::vector<uint32_t> Whole(const Buffer& b, int w, int h) {
  std::vector<uint32_t> out(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = 0xFF000000u | (uint32_t{b[i * 3]} << 16) | (uint32_t{b[i * 3 + 1]} << 8) |
             b[i * 3 + 2];
  return out;
}

void ExpectPixels(const FrameCopy& copy, const Buffer& b, int w, int h, const char* what) {
  ASSERT_EQ(w, copy.width()) << what;
  ASSERT_EQ(h, copy.height()) << what;
  std::vector<uint32_t> want = Whole(b, w, h);
  std::vector<uint32_t> got(copy.pixels(), copy.pixels() + want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(want[i], got[i]) << what << ": pixel " << i % w << "," << i / w;
}

void ExpectRect(const FrameRect& want, const FrameRect& got, const char* what) {
  EXPECT_EQ(want.x, got.x) << what;
  EXPECT_EQ(want.y, got.y) << what;
  EXPECT_EQ(want.width, got.width) << what;
  EXPECT_EQ(want.height, got.height) << what;
}

// One change to a frame that was already taken: which bytes are touched,
// and the rectangle that must come back.
TEST(FrameCopy, ChangedRectangleCoversTheChangedPixels) {
  constexpr int w = 37, h = 23;  // a row is not a multiple of the 8-byte scan
  struct Row {
    const char* what;
    std::vector<size_t> bytes;  // byte offsets flipped
    FrameRect want;
  } rows[] = {
      {"nothing changed", {}, {}},
      {"first byte", {0}, {0, 0, 1, 1}},
      {"last byte of the frame (blue of the last pixel)", {w * h * 3 - 1}, {w - 1, h - 1, 1, 1}},
      {"last column of the first row", {(w - 1) * 3 + 1}, {w - 1, 0, 1, 1}},
      {"first column of the last row", {static_cast<size_t>(w) * (h - 1) * 3}, {0, h - 1, 1, 1}},
      {"two corners", {0, w * h * 3 - 2}, {0, 0, w, h}},
      {"inside one row", {(5 * w + 3) * 3 + 2, (5 * w + 30) * 3}, {3, 5, 28, 1}},
      {"a column", {(2 * w + 9) * 3, (20 * w + 9) * 3 + 1}, {9, 2, 1, 19}},
      {"a diagonal", {(1 * w + 30) * 3, (9 * w + 4) * 3}, {4, 1, 27, 9}},
  };
  for (const Row& r : rows) {
    Buffer b = Pattern(w, h, 1);
    FrameCopy copy;
    ExpectRect({0, 0, w, h}, copy.Update(b.data(), w, h), "first frame");
    for (size_t at : r.bytes)
      b[at] ^= 0x80;
    ExpectRect(r.want, copy.Update(b.data(), w, h), r.what);
    ExpectPixels(copy, b, w, h, r.what);
    // The same bytes again: nothing new.
    EXPECT_TRUE(copy.Update(b.data(), w, h).empty()) << r.what;
  }
}

// A frame of another size (the remote screen changed) is taken whole, and
// changes after it are tracked against the new size.
TEST(FrameCopy, SizeChangeConvertsEverything) {
  FrameCopy copy;
  Buffer a = Pattern(40, 30, 1);
  copy.Update(a.data(), 40, 30);
  struct {
    int w, h;
  } sizes[] = {{64, 30}, {64, 48}, {30, 64}, {1, 1}, {40, 30}};
  for (const auto& s : sizes) {
    Buffer b = Pattern(s.w, s.h, 2);
    ExpectRect({0, 0, s.w, s.h}, copy.Update(b.data(), s.w, s.h), "new size");
    ExpectPixels(copy, b, s.w, s.h, "new size");
    b.back() ^= 1;  // last row, last column
    ExpectRect({s.w - 1, s.h - 1, 1, 1}, copy.Update(b.data(), s.w, s.h), "after resize");
    ExpectPixels(copy, b, s.w, s.h, "after resize");
  }
  copy.Clear();
  EXPECT_TRUE(copy.empty());
  ExpectRect({0, 0, 40, 30}, copy.Update(a.data(), 40, 30), "after clear");
}

// Many rounds of random rectangles and stray bytes: each answer is the
// bounding box of the pixels that really changed, and the pixels always
// equal a whole conversion of the current buffer.
TEST(FrameCopy, PartialUpdatesMatchAWholeConversion) {
  constexpr int w = 101, h = 67;
  std::mt19937 random(7);
  Buffer b = Pattern(w, h, 3);
  FrameCopy copy;
  copy.Update(b.data(), w, h);
  for (int round = 0; round < 300; ++round) {
    Buffer before = b;
    int x = static_cast<int>(random() % w), y = static_cast<int>(random() % h);
    int rw = 1 + static_cast<int>(random() % (w - x)), rh = 1 + static_cast<int>(random() % (h - y));
    uint8_t value = static_cast<uint8_t>(random());
    for (int yy = y; yy < y + rh; ++yy)
      for (int xx = x; xx < x + rw; ++xx)
        b[(static_cast<size_t>(yy) * w + xx) * 3 + random() % 3] = value;
    if (round % 3 == 0)
      b[random() % b.size()] ^= 0x01;
    FrameRect want;
    for (int yy = 0; yy < h; ++yy)
      for (int xx = 0; xx < w; ++xx) {
        size_t i = (static_cast<size_t>(yy) * w + xx) * 3;
        if (memcmp(&b[i], &before[i], 3) != 0)
          want = want.united({xx, yy, 1, 1});
      }
    FrameRect got = copy.Update(b.data(), w, h);
    ExpectRect(want, got, ("round " + std::to_string(round)).c_str());
    ExpectPixels(copy, b, w, h, "partial update");
  }
}

}  // namespace
