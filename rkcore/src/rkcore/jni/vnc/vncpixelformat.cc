/*
 * Picks a pixel format and library levels per viewer quality, converts rectangles of a decoded
 * framebuffer to RGB, and owns the two calloc'd buffers of a frame. Allocate sizes both buffers
 * over the same width and height, so ConvertRect can address the framebuffer and its RGB copy with
 * one pixel index.
 */
#include "rkcore/src/rkcore/jni/vnc/vncpixelformat.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// 16 bits, red in the low six bits.
const rfbPixelFormat kVnc16bitFormat = {16, 16, 0, 1, 63, 31, 31, 0, 6, 11,
                                        0,  0};
// 64 colours: two bits per component.
const rfbPixelFormat kVnc8bitFormat64 = {8, 6, 0, 1, 3, 3, 3, 4, 2, 0, 0, 0};
// 256 colours: 3-3-2, red lowest.
const rfbPixelFormat kVnc8bitFormat = {8, 8, 0, 1, 7, 7, 3, 0, 3, 6, 0, 0};

}  // namespace

bool _xRect::isEmpty() const {
  return left == -1 || right == -1 || top == -1 || bottom == -1 ||
         width() == 0 || height() == 0;
}

// A -1 right or bottom loses to any real edge under max, so only left and top test for -1; for
// example, an empty rect += (2,3,8,9) gives left 2, top 3, right 8, bottom 9.
_xRect& _xRect::operator+=(const _xRect& other) {
  left = left == -1 ? other.left : std::min(left, other.left);
  top = top == -1 ? other.top : std::min(top, other.top);
  right = std::max(right, other.right);
  bottom = std::max(bottom, other.bottom);
  return *this;
}

void VNCPixelFormat::QualityFormat(JNI::eVNCQuality quality,
                                   rfbPixelFormat* format, int* qualityLevel,
                                   int* compressLevel) {
  switch (quality) {
    case JNI::E_VNC_QUALITY_HIGH:
      *format = kVnc16bitFormat;
      *qualityLevel = 9;
      *compressLevel = 3;
      break;
    case JNI::E_VNC_QUALITY_LOW:
      *format = kVnc8bitFormat64;
      *qualityLevel = 6;
      *compressLevel = 6;
      break;
    default:
      *format = kVnc8bitFormat;
      *qualityLevel = 6;
      *compressLevel = 6;
      break;
  }
}

void VNCPixelFormat::ConvertRect(const uint8_t* framebuffer, int frameWidth,
                                 const rfbPixelFormat& format,
                                 const _xRect& rect, uint8_t* rgb) {
  int bytes = format.bitsPerPixel / 8;
  if (bytes != 1 && bytes != 2 && bytes != 4)
    return;
  const unsigned maxes[3] = {format.redMax, format.greenMax, format.blueMax};
  const unsigned shifts[3] = {format.redShift, format.greenShift,
                              format.blueShift};
  for (int row = rect.top; row < rect.bottom; ++row) {
    for (int col = rect.left; col < rect.right; ++col) {
      // One row-major pixel index places the pixel in both buffers: times bytes here, times three
      // in rgb. It is computed in size_t so that row times width cannot overflow int.
      size_t at = size_t(row) * size_t(frameWidth) + size_t(col);
      const uint8_t* p = framebuffer + at * size_t(bytes);
      uint32_t value;
      if (bytes == 1) {
        value = *p;
      } else if (bytes == 2) {
        uint16_t v;
        memcpy(&v, p, sizeof(v));
        value = v;
      } else {
        memcpy(&value, p, sizeof(value));
      }
      uint8_t* out = rgb + at * 3;
      for (int c = 0; c < 3; ++c) {
        unsigned max = maxes[c];
        // Masks out the component and scales it to 0..255; for example, max 3 and component 2 give
        // 2*255/3 = 170. A zero max yields 0 instead of dividing by zero.
        out[c] = max == 0 ? 0
                          : uint8_t(((value >> shifts[c]) & max) * 255u / max);
      }
    }
  }
}

bool VNCFrameBuffers::SizeAllowed(int width, int height) {
  // The area product is taken in 64 bits; 16384x8192 passes both side checks, but its 134,217,728
  // pixels exceed the area cap.
  return width > 0 && height > 0 && width <= kMaxFrameSide &&
         height <= kMaxFrameSide && int64_t(width) * height <= kMaxFrameArea;
}

bool VNCFrameBuffers::Allocate(int width, int height, int bitsPerPixel) {
  Release();
  if (!SizeAllowed(width, height))
    return false;
  size_t pixels = size_t(width) * size_t(height);
  // For example, 1920x1080 at 16 bits is 2,073,600 pixels, which gives a 4,147,200-byte frame and
  // a 6,220,800-byte RGB copy.
  size_t size = pixels * size_t(bitsPerPixel) / 8;
  // calloc, not a fill: large blocks come from the kernel already zero and
  // cost no memory until the server's updates write them, so a size
  // alone costs a hostile server nothing of ours; small ones come zeroed.
  m_frameBuffer.reset(static_cast<uint8_t*>(calloc(size, 1)));
  m_rgbBuffer.reset(static_cast<uint8_t*>(calloc(pixels * 3, 1)));
  // If either calloc failed, Release frees the other one and both sizes stay 0.
  if (!Allocated()) {
    Release();
    return false;
  }
  m_nFrameBufferSize = size;
  m_nRGBSize = pixels * 3;
  return true;
}

void VNCFrameBuffers::Release() {
  m_frameBuffer.reset();
  m_nFrameBufferSize = 0;
  m_rgbBuffer.reset();
  m_nRGBSize = 0;
}

void VNCFrameBuffers::TakeBackFrom(rfbClient* client) const {
  // Our own buffer is left alone because m_frameBuffer frees it; clearing the pointer afterwards
  // leaves the library holding neither buffer.
  if (client->frameBuffer != nullptr && client->frameBuffer != Frame())
    free(client->frameBuffer);
  client->frameBuffer = nullptr;
}
