#pragma once

// The frame view's own copy of the newest remote frame, as 32-bit 0xFFRRGGBB
// pixels that draw without another conversion. The library hands over its
// whole frame on every update although most of it is usually unchanged, so
// the copy keeps the last 24-bit rows it was given beside the converted
// ones, converts only the pixels whose bytes differ, and answers the
// rectangle they span.
//
// Not thread-safe: the owner guards it (VNCView holds it under its lock).

#include <stddef.h>
#include <stdint.h>

#include <vector>

// A rectangle of frame pixels, origin top-left (rows count downwards).
struct FrameRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  // The smallest rectangle holding both; an empty one adds nothing.
  FrameRect united(const FrameRect& other) const;
};

class FrameCopy {
 public:
  // Takes a frame of width x height RGB pixels (3 bytes each, rows top to
  // bottom without padding; the caller has checked the buffer's size) and
  // answers the pixels that changed since the last one: the whole frame
  // for the first frame and after a size change, empty when nothing did.
  FrameRect Update(const uint8_t* rgb, int width, int height);
  // Forgets the frame: the next one is converted whole.
  void Clear();

  bool empty() const { return pixels_.empty(); }
  int width() const { return width_; }
  int height() const { return height_; }
  // width() x height() pixels, rows of width() pixels; valid until the next
  // Update or Clear.
  const uint32_t* pixels() const { return pixels_.data(); }

 private:
  void ConvertSpan(const uint8_t* in, uint32_t* out, size_t count);

  int width_ = 0;
  int height_ = 0;
  std::vector<uint32_t> pixels_;
  // The 24-bit rows the pixels were converted from.
  std::vector<uint8_t> source_;
};
