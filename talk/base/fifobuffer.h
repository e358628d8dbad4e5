#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "talk/base/constructormagic.h"
#include "talk/base/criticalsection.h"
#include "talk/base/stream.h"

namespace talk_base {

class Thread;

///////////////////////////////////////////////////////////////////////////////
// FifoBuffer: a ring buffer of fixed capacity, safe to use from two threads
// (every operation but GetState holds the lock). Events are edge-triggered
// and posted to the owner thread: SE_READ when an empty buffer gains bytes,
// SE_WRITE when a full buffer loses bytes; SignalEvent therefore always runs
// on the owner thread, after the call returned and the lock is free.
// Positions and sizes are not supported (the defaults answer false).
///////////////////////////////////////////////////////////////////////////////

class FifoBuffer : public StreamInterface {
 public:
  // Events go to the constructing thread, which must have a Thread object.
  // The capacity must be at least 1.
  explicit FifoBuffer(size_t length);
  // Events go to owner.
  FifoBuffer(size_t length, Thread* owner);
  ~FifoBuffer() override;

  // Bytes held.
  bool GetBuffered(size_t* data_len) const;
  // False when size is below the bytes held; the held bytes move to the
  // start of the new array in order.
  bool SetCapacity(size_t length);

  // Copies held bytes from offset onwards without consuming them.
  StreamResult ReadOffset(void* buffer, size_t bytes, size_t offset,
                          size_t* bytes_read);
  // Copies bytes into the free space at offset beyond the held bytes without
  // committing them (ConsumeWriteBuffer commits).
  StreamResult WriteOffset(const void* buffer, size_t bytes, size_t offset,
                           size_t* bytes_written);

  StreamState GetState() const override;
  StreamResult Read(void* buffer, size_t bytes, size_t* bytes_read,
                    int* error) override;
  StreamResult Write(const void* buffer, size_t bytes, size_t* bytes_written,
                     int* error) override;
  void Close() override;
  // The held bytes up to the end of the array.
  const void* GetReadData(size_t* data_len) override;
  // used must not exceed what GetReadData offered.
  void ConsumeReadData(size_t used) override;
  // Null once closed; an empty buffer is first rewound to index 0.
  void* GetWriteBuffer(size_t* buf_len) override;
  // used must not exceed the free space.
  void ConsumeWriteBuffer(size_t used) override;
  bool GetWriteRemaining(size_t* size) const override;

 private:
  // Both need crit_ held.
  StreamResult ReadOffsetLocked(void* buffer, size_t bytes, size_t offset,
                                size_t* bytes_read);
  StreamResult WriteOffsetLocked(const void* buffer, size_t bytes,
                                 size_t offset, size_t* bytes_written);

  // The state is written under the lock and read without it.
  std::atomic<StreamState> state_;
  std::unique_ptr<char[]> buffer_;
  size_t buffer_length_;
  size_t data_length_;
  size_t read_position_;
  Thread* owner_;
  mutable CriticalSection crit_;
  DISALLOW_COPY_AND_ASSIGN(FifoBuffer);
};

}  // namespace talk_base
