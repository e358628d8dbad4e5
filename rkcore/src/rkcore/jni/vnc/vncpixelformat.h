#pragma once

// The viewer's pixel work, apart from its thread and the library's glue: the
// pixel formats of the colour qualities, the conversion of a decoded
// framebuffer to 24-bit RGB, and the pair of buffers a frame lives in.
//
// Threads: the functions are pure. A VNCFrameBuffers belongs to its viewer,
// which uses it on the viewer thread under its frame lock (and releases it
// from whichever thread deletes the viewer).

#include <rfb/rfbclient.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>

#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"

// Gives back with free() what calloc or malloc gave.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// A rectangle as (left, right, top, bottom); -1 in any field means "none".
struct _xRect {
  int left;
  int right;
  int top;
  int bottom;

  _xRect() : left(-1), right(-1), top(-1), bottom(-1) {}
  _xRect(int l, int t, int r, int b) : left(l), right(r), top(t), bottom(b) {}

  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool isEmpty() const;
  void empty() { left = right = top = bottom = -1; }
  void setWidth(int w) { right = left + w; }
  void setHeight(int h) { bottom = top + h; }
  // Unites: the smaller left and top (the other's when this one is -1), the
  // larger right and bottom.
  _xRect& operator+=(const _xRect& other);
};

class VNCPixelFormat {
 public:
  // The pixel format and library quality and compress levels of a quality.
  static void QualityFormat(JNI::eVNCQuality quality, rfbPixelFormat* format,
                            int* qualityLevel, int* compressLevel);
  // Converts the pixels of rect (already inside the frame) of a framebuffer
  // with frameWidth columns in format to RGB at the same place of rgb.
  // Formats of other than 1, 2 or 4 bytes per pixel are not converted.
  static void ConvertRect(const uint8_t* framebuffer, int frameWidth,
                          const rfbPixelFormat& format, const _xRect& rect,
                          uint8_t* rgb);
};

// The library's framebuffer (in the server's pixel format, lent to the
// library to decode into) and its RGB copy (three bytes a pixel, rows from the
// top, lent to the frame callback). Owns both; not copyable.
class VNCFrameBuffers {
 public:
  // A framebuffer larger than this in either direction is refused (the
  // server announces the size; nothing real comes near it).
  static const int kMaxFrameSide = 16384;
  // The largest desktop by area: 8192x8192 is four times the largest
  // monitors in use (7680x4320), while 24 bytes of a server's initialisation
  // could otherwise ask for 16384x16384 (a gigabyte of frame buffers).
  static const int64_t kMaxFrameArea = int64_t(8192) * 8192;

  VNCFrameBuffers() = default;
  VNCFrameBuffers(const VNCFrameBuffers&) = delete;
  VNCFrameBuffers& operator=(const VNCFrameBuffers&) = delete;

  // Whether a frame of width x height is within the caps above.
  static bool SizeAllowed(int width, int height);
  // Releases both buffers, then makes zeroed ones for a frame of the size at
  // bitsPerPixel: false, with none held, when the size is not allowed or
  // memory is short.
  bool Allocate(int width, int height, int bitsPerPixel);
  void Release();
  // Frees a framebuffer the library holds that is not this one (the
  // library's own allocation), and clears the library's pointer either way.
  void TakeBackFrom(rfbClient* client) const;

  // Both buffers are held.
  bool Allocated() const {
    return m_frameBuffer != nullptr && m_rgbBuffer != nullptr;
  }
  uint8_t* Frame() const { return m_frameBuffer.get(); }
  size_t FrameSize() const { return m_nFrameBufferSize; }
  uint8_t* RGB() const { return m_rgbBuffer.get(); }
  size_t RGBSize() const { return m_nRGBSize; }

 private:
  // Both from calloc (see Allocate), so given back with free().
  using Buffer = std::unique_ptr<uint8_t[], FreeDeleter>;

  size_t m_nFrameBufferSize = 0;
  Buffer m_frameBuffer;
  size_t m_nRGBSize = 0;
  Buffer m_rgbBuffer;
};
