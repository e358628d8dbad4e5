#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "talk/base/basictypes.h"
#include "talk/base/constructormagic.h"
#include "talk/base/criticalsection.h"
#include "talk/base/messagehandler.h"
#include "talk/base/messagequeue.h"
#include "talk/base/sigslot.h"

namespace talk_base {

class Thread;

enum StreamState { SS_CLOSED = 0, SS_OPENING = 1, SS_OPEN = 2 };

enum StreamResult { SR_ERROR = 0, SR_SUCCESS = 1, SR_BLOCK = 2, SR_EOS = 3 };

// Event bits delivered through SignalEvent.
enum StreamEvent { SE_OPEN = 1, SE_READ = 2, SE_WRITE = 4, SE_CLOSE = 8 };

// The message id under which a stream posts an event to itself.
const uint32 MSG_POST_EVENT = 0xF1F1;

// A non-blocking byte stream. Read and Write return one of the four results;
// on SR_BLOCK the caller retries after the next SE_READ / SE_WRITE event.
// The count and error out-parameters may be null.
// A stream belongs to one thread: the one that emits its events.
class StreamInterface : public MessageHandler {
 public:
  // Destroying a stream drops its posted events (MessageHandler's purge).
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

  // Posts SignalEvent(this, events, err) to thread (or to the calling
  // thread, which must have a Thread object): the listeners run there, on a
  // later turn of its loop, never inside the caller.
  void PostEvent(Thread* thread, int events, int err);
  void PostEvent(int events, int err);

  // Fires the events of a MSG_POST_EVENT message.
  void OnMessage(Message* msg) override;

  // (stream, events, error): SE_* bits; error is the reason with SE_CLOSE.
  sigslot::signal3<StreamInterface*, int, int> SignalEvent;

 protected:
  StreamInterface();

 private:
  DISALLOW_COPY_AND_ASSIGN(StreamInterface);
};

// Payload of a stream event posted to the stream's own thread.
struct PostEventData : public MessageData {
  PostEventData(int ev, int er) : events(ev), error(er) {}
  int events;
  int error;
};

///////////////////////////////////////////////////////////////////////////////
// StreamAdapterInterface: forwards to an attached stream and re-raises its
// events with itself as the source. In-place access is not forwarded.
// Same thread as the attached stream.
///////////////////////////////////////////////////////////////////////////////

class StreamAdapterInterface : public StreamInterface,
                               public sigslot::has_slots<> {
 public:
  // When owned, the adapter deletes the stream when destroyed or replaced.
  explicit StreamAdapterInterface(StreamInterface* stream, bool owned = true);
  ~StreamAdapterInterface() override;

  StreamState GetState() const override;
  StreamResult Read(void* buffer, size_t buffer_len, size_t* read,
                    int* error) override;
  StreamResult Write(const void* data, size_t data_len, size_t* written,
                     int* error) override;
  void Close() override;
  bool SetPosition(size_t position) override;
  bool GetPosition(size_t* position) const override;
  bool GetSize(size_t* size) const override;
  bool GetAvailable(size_t* size) const override;
  bool GetWriteRemaining(size_t* size) const override;
  bool ReserveSize(size_t size) override;

  // Replaces the stream (deleting the old one when owned).
  void Attach(StreamInterface* stream, bool owned = true);
  // Gives the stream up without deleting it.
  StreamInterface* Detach();
  StreamInterface* stream() { return stream_; }

 protected:
  virtual void OnEvent(StreamInterface* stream, int events, int err);

 private:
  StreamInterface* stream_;
  bool owned_;
  DISALLOW_COPY_AND_ASSIGN(StreamAdapterInterface);
};

///////////////////////////////////////////////////////////////////////////////
// StreamTap: copies every byte read or written into a second stream, the
// tap. A tap failure is remembered and stops the copying; it never changes
// what the caller of Read or Write sees. Owns both streams.
///////////////////////////////////////////////////////////////////////////////

class StreamTap : public StreamAdapterInterface {
 public:
  StreamTap(StreamInterface* stream, StreamInterface* tap);
  ~StreamTap() override;

  void AttachTap(StreamInterface* tap);
  StreamInterface* DetachTap();
  StreamResult GetTapResult(int* error);

  StreamResult Read(void* buffer, size_t buffer_len, size_t* read,
                    int* error) override;
  StreamResult Write(const void* data, size_t data_len, size_t* written,
                     int* error) override;

 private:
  std::unique_ptr<StreamInterface> tap_;
  StreamResult tap_result_;
  int tap_error_;
  DISALLOW_COPY_AND_ASSIGN(StreamTap);
};

///////////////////////////////////////////////////////////////////////////////
// StreamSegment: a window of another stream, from its position at
// construction and optionally of a given length. Owns the stream.
///////////////////////////////////////////////////////////////////////////////

class StreamSegment : public StreamAdapterInterface {
 public:
  explicit StreamSegment(StreamInterface* stream);
  StreamSegment(StreamInterface* stream, size_t length);

  StreamResult Read(void* buffer, size_t buffer_len, size_t* read,
                    int* error) override;
  bool SetPosition(size_t position) override;
  bool GetPosition(size_t* position) const override;
  bool GetSize(size_t* size) const override;
  bool GetAvailable(size_t* size) const override;

 private:
  // The all-ones value marks an unset start or length.
  static const size_t kSizeUnset = static_cast<size_t>(-1);
  size_t start_, pos_, length_;
  DISALLOW_COPY_AND_ASSIGN(StreamSegment);
};

///////////////////////////////////////////////////////////////////////////////
// NullStream: always open; swallows writes, refuses reads (error -1).
///////////////////////////////////////////////////////////////////////////////

class NullStream : public StreamInterface {
 public:
  NullStream();
  ~NullStream() override;

  StreamState GetState() const override;
  StreamResult Read(void* buffer, size_t buffer_len, size_t* read,
                    int* error) override;
  StreamResult Write(const void* data, size_t data_len, size_t* written,
                     int* error) override;
  void Close() override;
};

///////////////////////////////////////////////////////////////////////////////
// MemoryStreamBase: a stream over a memory block; always open. Reads and
// writes move one seek position; writes past the block's end grow it only
// in derived classes that can (DoReserve).
///////////////////////////////////////////////////////////////////////////////

class MemoryStreamBase : public StreamInterface {
 public:
  StreamState GetState() const override;
  StreamResult Read(void* buffer, size_t bytes, size_t* bytes_read,
                    int* error) override;
  StreamResult Write(const void* buffer, size_t bytes, size_t* bytes_written,
                     int* error) override;
  void Close() override;
  bool SetPosition(size_t position) override;
  bool GetPosition(size_t* position) const override;
  bool GetSize(size_t* size) const override;
  bool GetAvailable(size_t* size) const override;
  bool ReserveSize(size_t size) override;

  char* GetBuffer() { return buffer_; }
  const char* GetBuffer() const { return buffer_; }

 protected:
  MemoryStreamBase();

  // Makes room for size bytes; the base never grows and answers SR_EOS.
  virtual StreamResult DoReserve(size_t size, int* error);

  // Invariants: data_length_ <= buffer_length_ and seek_position_ <=
  // buffer_length_.
  char* buffer_;
  size_t buffer_length_;
  size_t data_length_;
  size_t seek_position_;

 private:
  DISALLOW_COPY_AND_ASSIGN(MemoryStreamBase);
};

// A growable memory stream that owns its block, kept 16-byte aligned. It
// grows at least twofold, in steps of 256 bytes.
class MemoryStream : public MemoryStreamBase {
 public:
  MemoryStream();
  // Copies a NUL-terminated text without its terminator.
  explicit MemoryStream(const char* data);
  MemoryStream(const void* data, size_t length);
  ~MemoryStream() override;

  // Replaces the contents with a copy of the bytes; the position goes to 0.
  void SetData(const void* data, size_t length);

 protected:
  StreamResult DoReserve(size_t size, int* error) override;

 private:
  // The allocation behind buffer_, which is this rounded up to 16.
  char* buffer_alloc_;
};

// A memory stream over a caller's block of fixed size; the block is never
// freed or grown, so writing past its end gives SR_EOS.
class ExternalMemoryStream : public MemoryStreamBase {
 public:
  ExternalMemoryStream();
  ExternalMemoryStream(void* data, size_t length);
  ~ExternalMemoryStream() override;

  void SetData(void* data, size_t length);
};

///////////////////////////////////////////////////////////////////////////////
// StringStream: reads from and appends to a caller's string, which must
// outlive the stream. Always open.
///////////////////////////////////////////////////////////////////////////////

class StringStream : public StreamInterface {
 public:
  explicit StringStream(std::string& str);
  explicit StringStream(const std::string& str);

  StreamState GetState() const override;
  StreamResult Read(void* buffer, size_t buffer_len, size_t* read,
                    int* error) override;
  StreamResult Write(const void* data, size_t data_len, size_t* written,
                     int* error) override;
  void Close() override;
  bool SetPosition(size_t position) override;
  bool GetPosition(size_t* position) const override;
  bool GetSize(size_t* size) const override;
  bool GetAvailable(size_t* size) const override;
  bool ReserveSize(size_t size) override;

 private:
  std::string& str_;
  size_t read_pos_;
  bool read_only_;
};

///////////////////////////////////////////////////////////////////////////////
// StreamReference: handles that share one stream; the last handle deleted
// deletes the stream. Only the count is locked: the handles and the stream
// are used from one thread at a time.
///////////////////////////////////////////////////////////////////////////////

class StreamReference : public StreamAdapterInterface {
 public:
  // The first handle; it takes the stream over.
  explicit StreamReference(StreamInterface* stream);
  ~StreamReference() override;

  StreamInterface* GetStream() { return stream(); }
  // Another handle on the same stream.
  StreamReference* NewReference();

 private:
  class StreamRefCount {
   public:
    explicit StreamRefCount(StreamInterface* stream)
        : stream_(stream), ref_count_(1) {}
    void AddReference() {
      CritScope lock(&cs_);
      ++ref_count_;
    }
    void Release() {
      int ref_count;
      {
        CritScope lock(&cs_);
        ref_count = --ref_count_;
      }
      if (ref_count == 0) {
        delete stream_;
        delete this;
      }
    }

   private:
    StreamInterface* stream_;
    int ref_count_;
    CriticalSection cs_;
  };

  // Shares the counter of an existing handle.
  explicit StreamReference(StreamRefCount* stream_ref_count,
                           StreamInterface* stream);
  StreamRefCount* stream_ref_count_;
  DISALLOW_COPY_AND_ASSIGN(StreamReference);
};

///////////////////////////////////////////////////////////////////////////////
// Flow: moves everything from source to sink through the caller's buffer.
// On SR_BLOCK (or an error) the bytes not yet written stay at the start of
// the buffer and *data_len holds their count; calling again with the same
// buffer and data_len resumes without losing or repeating a byte.
///////////////////////////////////////////////////////////////////////////////

StreamResult Flow(StreamInterface* source, char* buffer, size_t buffer_len,
                  StreamInterface* sink, size_t* data_len = nullptr);

}  // namespace talk_base
