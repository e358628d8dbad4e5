/*
 * Holds local socket bytes bound for a tunnel stream in one fixed block. Append copies in what
 * fits. Flush writes from the front until the stream stops, then slides the rest down. A flush
 * that leaves bytes after SR_EOS or SR_ERROR closes the buffer, and closed Appends drop their
 * bytes; Reset empties and reopens it.
 */
#include "rkcore/src/rkcore/jni/src/p2p/tunnelwritebuffer.h"

#include <string.h>

#include "talk/base/logging.h"

TunnelWriteBuffer::TunnelWriteBuffer()
    : buffer_(new char[kCapacity]), length_(0), closed_(false) {}

TunnelWriteBuffer::~TunnelWriteBuffer() {}

size_t TunnelWriteBuffer::Append(const char* data, size_t length) {
  if (length == 0 || data == nullptr) return 0;
  if (closed_) {
    LOG(LS_WARNING) << "Tunnel gone, dropping " << length << " local bytes";
    return 0;
  }
  // Example: 70000 bytes into an empty buffer takes 65536, and the caller keeps the other 4464.
  size_t take = length < free() ? length : free();
  memcpy(buffer_.get() + length_, data, take);
  length_ += take;
  return take;
}

talk_base::StreamResult TunnelWriteBuffer::Flush(
    talk_base::StreamInterface* stream, size_t* written, int* error) {
  *written = 0;
  *error = 0;
  size_t pos = 0;
  talk_base::StreamResult result = talk_base::SR_SUCCESS;
  while (pos < length_) {
    size_t n = 0;
    result = stream->Write(buffer_.get() + pos, length_ - pos, &n, error);
    if (result != talk_base::SR_SUCCESS) break;
    if (n == 0) {
      // A stream that takes nothing yet calls it success would keep this
      // loop spinning: count it as blocked and let the retry come later.
      result = talk_base::SR_BLOCK;
      break;
    }
    pos += n;
  }
  // Example: with 20 held and 12 taken, bytes 12..19 move to the front and length_ becomes 8.
  if (pos > 0) {
    memmove(buffer_.get(), buffer_.get() + pos, length_ - pos);
    length_ -= pos;
  }
  *written = pos;
  // An empty buffer answers SR_SUCCESS and stays open, including one that was empty on entry,
  // where no write was tried.
  if (length_ == 0) return talk_base::SR_SUCCESS;
  // SR_BLOCK leaves the buffer open for the next flush.
  if (result == talk_base::SR_EOS || result == talk_base::SR_ERROR)
    closed_ = true;
  return result;
}

void TunnelWriteBuffer::Reset() {
  length_ = 0;
  closed_ = false;
}
