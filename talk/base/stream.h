#pragma once

#include <cstddef>
#include <string>

#include "talk/base/basictypes.h"
#include "talk/base/constructormagic.h"
#include "talk/base/sigslot.h"

namespace talk_base {

enum StreamState { SS_CLOSED = 0, SS_OPENING = 1, SS_OPEN = 2 };

enum StreamResult { SR_ERROR = 0, SR_SUCCESS = 1, SR_BLOCK = 2, SR_EOS = 3 };

// Event bits delivered through SignalEvent.
enum StreamEvent { SE_OPEN = 1, SE_READ = 2, SE_WRITE = 4, SE_CLOSE = 8 };

// A non-blocking byte stream. Read and Write return one of the four results;
// on SR_BLOCK the caller retries after the next SE_READ / SE_WRITE event.
// The count and error out-parameters may be null.
// A stream belongs to one thread: the one that emits its events.
class StreamInterface {
 public:
  virtual ~StreamInterface();

  virtual StreamState GetState() const = 0;
  virtual StreamResult Read(void* buffer, size_t buffer_len, size_t* read,
                            int* error) = 0;
  virtual StreamResult Write(const void* data, size_t data_len,
                             size_t* written, int* error) = 0;
  virtual void Close() = 0;

  // In-place access to readable bytes / writable space; null when the stream
  // offers none.
  virtual const void* GetReadData(size_t* data_len);
  virtual void ConsumeReadData(size_t /*used*/) {}
  virtual void* GetWriteBuffer(size_t* buf_len);
  virtual void ConsumeWriteBuffer(size_t /*used*/) {}

  // Seekable and sized streams override these; the defaults say "unknown".
  virtual bool SetPosition(size_t position);
  virtual bool GetPosition(size_t* position) const;
  virtual bool GetSize(size_t* size) const;
  virtual bool GetAvailable(size_t* size) const;
  virtual bool GetWriteRemaining(size_t* size) const;
  // Announces how much the caller intends to write; true when it may.
  virtual bool ReserveSize(size_t size);

  // Write until all is written or a result other than SR_SUCCESS comes;
  // *written gets the total. SR_SUCCESS for data_len 0.
  StreamResult WriteAll(const void* data, size_t data_len, size_t* written,
                        int* error);
  // Read until the buffer is full or a result other than SR_SUCCESS comes.
  StreamResult ReadAll(void* buffer, size_t buffer_len, size_t* read,
                       int* error);
  // One line without its newline; SR_SUCCESS whenever the line is not empty
  // (also when it ended at end of stream or an error), else the last result.
  StreamResult ReadLine(std::string* line);

  bool Rewind() { return SetPosition(0); }

  // (stream, events, error): SE_* bits; error is the reason with SE_CLOSE.
  sigslot::signal3<StreamInterface*, int, int> SignalEvent;

 protected:
  StreamInterface();

 private:
  DISALLOW_COPY_AND_ASSIGN(StreamInterface);
};

}  // namespace talk_base
