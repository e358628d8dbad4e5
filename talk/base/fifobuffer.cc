/*
 * Implements FifoBuffer as a ring over one fixed array. read_position_ marks the oldest held byte
 * and data_length_ counts the held bytes, so the write position is always their sum modulo the
 * capacity. Every public method but GetState takes crit_. Read, Write and the two Consume methods
 * note inside the lock whether the buffer was empty or full, and post the matching event to owner_
 * only after releasing it. The locked Offset helpers copy without moving the ring: Read and Write
 * then commit by updating the two counters, while ReadOffset and WriteOffset leave them unchanged.
 */
#include "talk/base/fifobuffer.h"

#include <string.h>

#include <algorithm>

#include "talk/base/common.h"
#include "talk/base/thread.h"

namespace talk_base {

FifoBuffer::FifoBuffer(size_t size)
    : state_(SS_OPEN), buffer_(new char[size]), buffer_length_(size),
      data_length_(0), read_position_(0), owner_(Thread::Current()) {
  // Every ring index is taken modulo the capacity.
  ASSERT(size > 0);
}

FifoBuffer::FifoBuffer(size_t size, Thread* owner)
    : state_(SS_OPEN), buffer_(new char[size]), buffer_length_(size),
      data_length_(0), read_position_(0), owner_(owner) {
  ASSERT(size > 0);
}

FifoBuffer::~FifoBuffer() {}

bool FifoBuffer::GetBuffered(size_t* size) const {
  CritScope cs(&crit_);
  *size = data_length_;
  return true;
}

bool FifoBuffer::SetCapacity(size_t size) {
  CritScope cs(&crit_);
  if (data_length_ > size)
    return false;
  if (size != buffer_length_) {
    std::unique_ptr<char[]> buffer(new char[size]);
    const size_t copy = data_length_;
    // Held bytes may wrap, so the copy runs from read_position_ to the array end and then the rest
    // from index 0. Example: capacity 4, read position 2, 4 held copies "cd" and then "ef", giving
    // "cdef" from index 0 of the new array.
    const size_t tail_copy = std::min(copy, buffer_length_ - read_position_);
    memcpy(buffer.get(), &buffer_[read_position_], tail_copy);
    memcpy(buffer.get() + tail_copy, &buffer_[0], copy - tail_copy);
    // The bytes always start at index 0 of the new array, so the read position is reset to match.
    buffer_ = std::move(buffer);
    read_position_ = 0;
    buffer_length_ = size;
  }
  return true;
}

StreamResult FifoBuffer::ReadOffset(void* buffer, size_t bytes, size_t offset,
                                    size_t* bytes_read) {
  CritScope cs(&crit_);
  return ReadOffsetLocked(buffer, bytes, offset, bytes_read);
}

StreamResult FifoBuffer::WriteOffset(const void* buffer, size_t bytes,
                                     size_t offset, size_t* bytes_written) {
  CritScope cs(&crit_);
  return WriteOffsetLocked(buffer, bytes, offset, bytes_written);
}

StreamState FifoBuffer::GetState() const {
  return state_;
}

StreamResult FifoBuffer::Read(void* buffer, size_t bytes, size_t* bytes_read,
                              int* /*error*/) {
  bool post_write = false;
  StreamResult result;
  {
    CritScope cs(&crit_);
    // Checked before reading, so only a Read that finds the buffer full raises SE_WRITE: one event
    // per full-to-not-full edge.
    const bool was_writable = data_length_ < buffer_length_;
    size_t copy = 0;
    result = ReadOffsetLocked(buffer, bytes, 0, &copy);
    if (result == SR_SUCCESS) {
      // Commits the copy by advancing the read position modulo the capacity and lowering the
      // count. On a block or end of stream, bytes_read is not set.
      read_position_ = (read_position_ + copy) % buffer_length_;
      data_length_ -= copy;
      if (bytes_read)
        *bytes_read = copy;
      post_write = !was_writable && copy > 0;
    }
  }
  // Posted after the lock is released: listeners run on the owner thread.
  if (post_write)
    PostEvent(owner_, SE_WRITE, 0);
  return result;
}

StreamResult FifoBuffer::Write(const void* buffer, size_t bytes,
                               size_t* bytes_written, int* /*error*/) {
  bool post_read = false;
  StreamResult result;
  {
    CritScope cs(&crit_);
    const bool was_readable = (data_length_ > 0);
    size_t copy = 0;
    result = WriteOffsetLocked(buffer, bytes, 0, &copy);
    if (result == SR_SUCCESS) {
      data_length_ += copy;
      if (bytes_written)
        *bytes_written = copy;
      // A write of 0 bytes, or one into a non-empty buffer, posts nothing.
      post_read = !was_readable && copy > 0;
    }
  }
  if (post_read)
    PostEvent(owner_, SE_READ, 0);
  return result;
}

void FifoBuffer::Close() {
  CritScope cs(&crit_);
  state_ = SS_CLOSED;
}

const void* FifoBuffer::GetReadData(size_t* size) {
  CritScope cs(&crit_);
  *size = (read_position_ + data_length_ <= buffer_length_)
              ? data_length_
              : buffer_length_ - read_position_;
  return &buffer_[read_position_];
}

void FifoBuffer::ConsumeReadData(size_t size) {
  bool post_write = false;
  {
    CritScope cs(&crit_);
    ASSERT(size <= data_length_);
    // Never consume more than is held, whatever the assertion said.
    size = std::min(size, data_length_);
    const bool was_writable = data_length_ < buffer_length_;
    read_position_ = (read_position_ + size) % buffer_length_;
    data_length_ -= size;
    post_write = !was_writable && size > 0;
  }
  if (post_write)
    PostEvent(owner_, SE_WRITE, 0);
}

void* FifoBuffer::GetWriteBuffer(size_t* size) {
  CritScope cs(&crit_);
  if (state_ == SS_CLOSED)
    return nullptr;

  // An empty buffer is rewound so that the whole array is offered.
  if (data_length_ == 0)
    read_position_ = 0;

  const size_t write_position =
      (read_position_ + data_length_) % buffer_length_;
  *size = (write_position > read_position_ || data_length_ == 0)
              ? buffer_length_ - write_position
              : read_position_ - write_position;
  return &buffer_[write_position];
}

void FifoBuffer::ConsumeWriteBuffer(size_t size) {
  bool post_read = false;
  {
    CritScope cs(&crit_);
    ASSERT(size <= buffer_length_ - data_length_);
    // Commits bytes already placed in the free space, for example by WriteOffset. The clamp keeps
    // data_length_ within the capacity.
    size = std::min(size, buffer_length_ - data_length_);
    const bool was_readable = (data_length_ > 0);
    data_length_ += size;
    post_read = !was_readable && size > 0;
  }
  if (post_read)
    PostEvent(owner_, SE_READ, 0);
}

bool FifoBuffer::GetWriteRemaining(size_t* size) const {
  CritScope cs(&crit_);
  *size = buffer_length_ - data_length_;
  return true;
}

StreamResult FifoBuffer::ReadOffsetLocked(void* buffer, size_t bytes,
                                          size_t offset, size_t* bytes_read) {
  // Nothing lies at or past the held bytes. An open buffer answers SR_BLOCK so the caller waits
  // for SE_READ; a closed one answers SR_EOS, so a closed buffer still drains first.
  if (offset >= data_length_)
    return (state_ != SS_CLOSED) ? SR_BLOCK : SR_EOS;

  const size_t available = data_length_ - offset;
  // Example: capacity 8, read position 6, offset 3 gives index 1.
  const size_t read_position = (read_position_ + offset) % buffer_length_;
  const size_t copy = std::min(bytes, available);
  const size_t tail_copy = std::min(copy, buffer_length_ - read_position);
  char* const p = static_cast<char*>(buffer);
  memcpy(p, &buffer_[read_position], tail_copy);
  memcpy(p + tail_copy, &buffer_[0], copy - tail_copy);

  if (bytes_read)
    *bytes_read = copy;
  return SR_SUCCESS;
}

StreamResult FifoBuffer::WriteOffsetLocked(const void* buffer, size_t bytes,
                                           size_t offset,
                                           size_t* bytes_written) {
  // Checked before fullness, so a closed buffer reports SR_EOS even when it is full.
  if (state_ == SS_CLOSED)
    return SR_EOS;
  // The buffer is full or the offset reaches the end of the free space. Example: capacity 8 with 3
  // held and offset 5 gives 8, so the write blocks.
  if (data_length_ + offset >= buffer_length_)
    return SR_BLOCK;

  const size_t available = buffer_length_ - data_length_ - offset;
  const size_t write_position =
      (read_position_ + data_length_ + offset) % buffer_length_;
  const size_t copy = std::min(bytes, available);
  const size_t tail_copy = std::min(copy, buffer_length_ - write_position);
  const char* const p = static_cast<const char*>(buffer);
  memcpy(&buffer_[write_position], p, tail_copy);
  memcpy(&buffer_[0], p + tail_copy, copy - tail_copy);

  if (bytes_written)
    *bytes_written = copy;
  return SR_SUCCESS;
}

}  // namespace talk_base
