#include "rkcore/src/rkcore/jni/src/p2p/streambuffer.h"

#include <string.h>

streambuffer::streambuffer() {}

streambuffer::~streambuffer() { Clear(); }

int streambuffer::PushBuffer(const char* data, size_t length) {
  if (data == nullptr || length == 0) return -1;
  _tagBuffer b;
  b.data = new char[length];
  memcpy(b.data, data, length);
  b.length = length;
  buffers_.push_back(b);
  return static_cast<int>(buffers_.size());
}

char* streambuffer::PopBuffer(size_t& length) {
  if (buffers_.empty()) return nullptr;
  _tagBuffer b = buffers_.front();
  buffers_.pop_front();
  // The chunk's own bytes are handed over as the copy: same contract for the
  // caller (a new[] block it frees), one copy fewer.
  length = b.length;
  return b.data;
}

size_t streambuffer::FrontLength() const {
  return buffers_.empty() ? 0 : buffers_.front().length;
}

void streambuffer::Clear() {
  for (_tagBuffer& b : buffers_) delete[] b.data;
  buffers_.clear();
}
