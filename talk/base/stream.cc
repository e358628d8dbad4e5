/*
 * Implements the stream types: default behaviour for StreamInterface, adapters that forward to a
 * wrapped stream, in-memory and string streams, and Flow, which pumps bytes from one stream to
 * another through a caller's buffer. Every Read and Write reports SR_SUCCESS, SR_BLOCK, SR_EOS or
 * SR_ERROR, and the loops here (WriteAll, ReadAll, ReadLine, Flow) stop at the first result other
 * than success. Adapters hold one wrapped stream, delete it only when owned, and re-emit its
 * SignalEvent as their own. Events posted with PostEvent reach SignalEvent later, from the target
 * thread's message loop through OnMessage.
 */
#include "talk/base/stream.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <new>

#include "talk/base/common.h"
#include "talk/base/thread.h"

namespace talk_base {

StreamInterface::StreamInterface() {}

StreamInterface::~StreamInterface() {}

// By default a stream offers no direct access to its buffers, no seeking and no size information;
// subclasses that can do better override these.
const void* StreamInterface::GetReadData(size_t* /*data_len*/) {
  return nullptr;
}

void* StreamInterface::GetWriteBuffer(size_t* /*buf_len*/) {
  return nullptr;
}

bool StreamInterface::SetPosition(size_t /*position*/) {
  return false;
}

bool StreamInterface::GetPosition(size_t* /*position*/) const {
  return false;
}

bool StreamInterface::GetSize(size_t* /*size*/) const {
  return false;
}

bool StreamInterface::GetAvailable(size_t* /*size*/) const {
  return false;
}

bool StreamInterface::GetWriteRemaining(size_t* /*size*/) const {
  return false;
}

// Reserving is a no-op that reports success, so callers may reserve on any stream.
bool StreamInterface::ReserveSize(size_t /*size*/) {
  return true;
}

// Calls Write on the rest of the data until all of it has gone or a result other than SR_SUCCESS
// comes back; *written gets the total even then, so a caller sees how much went before a block or
// error.
StreamResult StreamInterface::WriteAll(const void* data, size_t data_len,
                                       size_t* written, int* error) {
  StreamResult result = SR_SUCCESS;
  size_t total_written = 0, current_written;
  while (total_written < data_len) {
    result = Write(static_cast<const char*>(data) + total_written,
                   data_len - total_written, &current_written, error);
    if (result != SR_SUCCESS)
      break;
    total_written += current_written;
  }
  if (written)
    *written = total_written;
  return result;
}

// Mirrors WriteAll for reading: an SR_EOS after 3 of 10 bytes returns SR_EOS with *read set to 3.
StreamResult StreamInterface::ReadAll(void* buffer, size_t buffer_len,
                                      size_t* read, int* error) {
  StreamResult result = SR_SUCCESS;
  size_t total_read = 0, current_read;
  while (total_read < buffer_len) {
    result = Read(static_cast<char*>(buffer) + total_read,
                  buffer_len - total_read, &current_read, error);
    if (result != SR_SUCCESS)
      break;
    total_read += current_read;
  }
  if (read)
    *read = total_read;
  return result;
}

StreamResult StreamInterface::ReadLine(std::string* line) {
  line->clear();
  StreamResult result = SR_SUCCESS;
  // Reads one byte at a time up to a newline, which is consumed but not stored.
  while (true) {
    char ch;
    result = Read(&ch, sizeof(ch), nullptr, nullptr);
    if (result != SR_SUCCESS)
      break;
    if (ch == '\n')
      break;
    line->push_back(ch);
  }
  // A last line without a newline still counts: if any bytes were gathered before SR_EOS, SR_BLOCK
  // or an error, the result becomes SR_SUCCESS and that condition is only seen on the next call.
  if (!line->empty())
    result = SR_SUCCESS;
  return result;
}

void StreamInterface::PostEvent(Thread* thread, int events, int err) {
  // A thread without a Thread object has no queue to deliver to.
  if (!thread) {
    ASSERT(thread != nullptr);
    return;
  }
  // The message carries the events and error; OnMessage frees it after signalling.
  thread->Post(this, MSG_POST_EVENT, new PostEventData(events, err));
}

void StreamInterface::PostEvent(int events, int err) {
  // Targets the calling thread's queue, so the event is emitted on a later turn of its loop rather
  // than inside the caller.
  PostEvent(Thread::Current(), events, err);
}

void StreamInterface::OnMessage(Message* msg) {
  // Messages with other ids are ignored and their data is left alone.
  if (MSG_POST_EVENT == msg->message_id) {
    PostEventData* pe = static_cast<PostEventData*>(msg->pdata);
    SignalEvent(this, pe->events, pe->error);
    delete msg->pdata;
  }
}

///////////////////////////////////////////////////////////////////////////////
// StreamAdapterInterface
///////////////////////////////////////////////////////////////////////////////

StreamAdapterInterface::StreamAdapterInterface(StreamInterface* stream,
                                               bool owned)
    : stream_(stream), owned_(owned) {
  // Events from the wrapped stream come back through OnEvent, which re-emits them with this
  // adapter as the source.
  if (stream_)
    stream_->SignalEvent.connect(this, &StreamAdapterInterface::OnEvent);
}

StreamAdapterInterface::~StreamAdapterInterface() {
  // Deletes the wrapped stream only when it was attached as owned; after Detach stream_ is null,
  // so nothing is deleted.
  if (owned_)
    delete stream_;
}

StreamState StreamAdapterInterface::GetState() const {
  // Each call below forwards to the wrapped stream unchanged; stream_ must be non-null, as none of
  // them checks it.
  return stream_->GetState();
}

StreamResult StreamAdapterInterface::Read(void* buffer, size_t buffer_len,
                                          size_t* read, int* error) {
  return stream_->Read(buffer, buffer_len, read, error);
}

StreamResult StreamAdapterInterface::Write(const void* data, size_t data_len,
                                           size_t* written, int* error) {
  return stream_->Write(data, data_len, written, error);
}

void StreamAdapterInterface::Close() {
  stream_->Close();
}

bool StreamAdapterInterface::SetPosition(size_t position) {
  return stream_->SetPosition(position);
}

bool StreamAdapterInterface::GetPosition(size_t* position) const {
  return stream_->GetPosition(position);
}

bool StreamAdapterInterface::GetSize(size_t* size) const {
  return stream_->GetSize(size);
}

bool StreamAdapterInterface::GetAvailable(size_t* size) const {
  return stream_->GetAvailable(size);
}

bool StreamAdapterInterface::GetWriteRemaining(size_t* size) const {
  return stream_->GetWriteRemaining(size);
}

bool StreamAdapterInterface::ReserveSize(size_t size) {
  return stream_->ReserveSize(size);
}

void StreamAdapterInterface::Attach(StreamInterface* stream, bool owned) {
  // The old stream stops signalling this adapter before it may be deleted, and the new one is
  // connected last.
  if (stream_)
    stream_->SignalEvent.disconnect(this);
  if (owned_)
    delete stream_;
  stream_ = stream;
  owned_ = owned;
  if (stream_)
    stream_->SignalEvent.connect(this, &StreamAdapterInterface::OnEvent);
}

// Hands the stream back without deleting it, whatever owned_ says, and stops forwarding its
// events.
StreamInterface* StreamAdapterInterface::Detach() {
  if (stream_)
    stream_->SignalEvent.disconnect(this);
  StreamInterface* stream = stream_;
  stream_ = nullptr;
  return stream;
}

void StreamAdapterInterface::OnEvent(StreamInterface* /*stream*/, int events,
                                     int err) {
  SignalEvent(this, events, err);
}

///////////////////////////////////////////////////////////////////////////////
// StreamTap
///////////////////////////////////////////////////////////////////////////////

StreamTap::StreamTap(StreamInterface* stream, StreamInterface* tap)
    : StreamAdapterInterface(stream), tap_(nullptr), tap_result_(SR_SUCCESS),
      tap_error_(0) {
  // The tap is owned: AttachTap deletes any tap held before and the destructor deletes the last
  // one.
  AttachTap(tap);
}

StreamTap::~StreamTap() {}

void StreamTap::AttachTap(StreamInterface* stream) {
  tap_.reset(stream);
}

StreamInterface* StreamTap::DetachTap() {
  return tap_.release();
}

StreamResult StreamTap::GetTapResult(int* error) {
  // The first failure of the tap stays here; from then on no more bytes are copied to it, while
  // the main stream goes on working.
  if (error)
    *error = tap_error_;
  return tap_result_;
}

StreamResult StreamTap::Read(void* buffer, size_t buffer_len, size_t* read,
                             int* error) {
  size_t backup_read;
  // A local count stands in when the caller passes null, so the tap still learns how many bytes to
  // copy.
  if (!read)
    read = &backup_read;
  StreamResult res =
      StreamAdapterInterface::Read(buffer, buffer_len, read, error);
  // Only bytes actually read are copied, and a tap failure never changes the result returned to
  // the caller.
  if (res == SR_SUCCESS && tap_result_ == SR_SUCCESS && tap_)
    tap_result_ = tap_->WriteAll(buffer, *read, nullptr, &tap_error_);
  return res;
}

StreamResult StreamTap::Write(const void* data, size_t data_len,
                              size_t* written, int* error) {
  size_t backup_written;
  if (!written)
    written = &backup_written;
  StreamResult res =
      StreamAdapterInterface::Write(data, data_len, written, error);
  // Copies just the *written bytes accepted by the wrapped stream, so a partial write taps a
  // partial copy.
  if (res == SR_SUCCESS && tap_result_ == SR_SUCCESS && tap_)
    tap_result_ = tap_->WriteAll(data, *written, nullptr, &tap_error_);
  return res;
}

///////////////////////////////////////////////////////////////////////////////
// StreamSegment
///////////////////////////////////////////////////////////////////////////////

StreamSegment::StreamSegment(StreamInterface* stream)
    : StreamAdapterInterface(stream), start_(kSizeUnset), pos_(0),
      length_(kSizeUnset) {
  // A stream that cannot tell its position leaves the start unset: the
  // segment then cannot seek.
  stream->GetPosition(&start_);
}

// Same as the unbounded segment, but reads stop at length bytes past the starting position.
StreamSegment::StreamSegment(StreamInterface* stream, size_t length)
    : StreamAdapterInterface(stream), start_(kSizeUnset), pos_(0),
      length_(length) {
  stream->GetPosition(&start_);
}

StreamResult StreamSegment::Read(void* buffer, size_t buffer_len,
                                 size_t* read, int* error) {
  // Clips each read to what is left of the segment: with start at 100, length 50 and pos_ 40, a
  // 20-byte request asks the wrapped stream for only 10, and once pos_ reaches 50 reads return
  // SR_EOS.
  if (kSizeUnset != length_) {
    if (pos_ >= length_)
      return SR_EOS;
    buffer_len = std::min(buffer_len, length_ - pos_);
  }
  size_t backup_read;
  if (!read)
    read = &backup_read;
  StreamResult result =
      StreamAdapterInterface::Read(buffer, buffer_len, read, error);
  // pos_ counts bytes consumed through this segment; the wrapped stream's own position is not
  // consulted here.
  if (SR_SUCCESS == result)
    pos_ += *read;
  return result;
}

bool StreamSegment::SetPosition(size_t position) {
  if (kSizeUnset == start_)
    return false;  // the wrapped stream could not say where it was
  // A position equal to length is allowed: it is the end of the segment.
  if (kSizeUnset != length_ && position > length_)
    return false;
  // Positions are relative to start_; pos_ changes only if the wrapped stream accepted the seek.
  if (!StreamAdapterInterface::SetPosition(start_ + position))
    return false;
  pos_ = position;
  return true;
}

bool StreamSegment::GetPosition(size_t* position) const {
  if (kSizeUnset == start_)
    return false;
  // Turns the wrapped stream's absolute position into one relative to start_.
  if (!StreamAdapterInterface::GetPosition(position))
    return false;
  if (position) {
    ASSERT(*position >= start_);
    *position -= start_;
  }
  return true;
}

bool StreamSegment::GetSize(size_t* size) const {
  // Example: wrapped size 500, start 100 and length 50 give 400 bytes after the start, capped to
  // 50.
  if (!StreamAdapterInterface::GetSize(size))
    return false;
  if (size) {
    if (kSizeUnset != start_) {
      ASSERT(*size >= start_);
      *size -= start_;
    }
    if (kSizeUnset != length_)
      *size = std::min(*size, length_);
  }
  return true;
}

bool StreamSegment::GetAvailable(size_t* size) const {
  if (!StreamAdapterInterface::GetAvailable(size))
    return false;
  // Limits to what remains of the segment according to pos_, e.g. length 50 and pos_ 45 give at
  // most 5.
  if (size && (kSizeUnset != length_))
    *size = std::min(*size, length_ - pos_);
  return true;
}

///////////////////////////////////////////////////////////////////////////////
// NullStream
///////////////////////////////////////////////////////////////////////////////

NullStream::NullStream() {}

NullStream::~NullStream() {}

StreamState NullStream::GetState() const {
  return SS_OPEN;
}

// Reading always fails with error -1, while writing accepts and discards everything.
StreamResult NullStream::Read(void* /*buffer*/, size_t /*buffer_len*/,
                              size_t* /*read*/, int* error) {
  if (error)
    *error = -1;
  return SR_ERROR;
}

StreamResult NullStream::Write(const void* /*data*/, size_t data_len,
                               size_t* written, int* /*error*/) {
  if (written)
    *written = data_len;
  return SR_SUCCESS;
}

void NullStream::Close() {}

///////////////////////////////////////////////////////////////////////////////
// MemoryStreamBase
///////////////////////////////////////////////////////////////////////////////

MemoryStreamBase::MemoryStreamBase()
    : buffer_(nullptr), buffer_length_(0), data_length_(0),
      seek_position_(0) {}

StreamState MemoryStreamBase::GetState() const {
  return SS_OPEN;
}

// Reads and writes share one position; reading copies from seek_position_ up to data_length_,
// returning SR_EOS once the position reaches the end of the data.
StreamResult MemoryStreamBase::Read(void* buffer, size_t bytes,
                                    size_t* bytes_read, int* /*error*/) {
  if (seek_position_ >= data_length_)
    return SR_EOS;
  size_t available = data_length_ - seek_position_;
  if (bytes > available)
    bytes = available;
  memcpy(buffer, &buffer_[seek_position_], bytes);
  seek_position_ += bytes;
  if (bytes_read)
    *bytes_read = bytes;
  return SR_SUCCESS;
}

StreamResult MemoryStreamBase::Write(const void* buffer, size_t bytes,
                                     size_t* bytes_written, int* error) {
  // Growth happens only when the buffer is full at the position; with some room left, the write is
  // cut to fit and the caller sees a short count.
  size_t available = buffer_length_ - seek_position_;
  if (0 == available) {
    // Grow by at least twofold, to the next multiple of 256 past the end of
    // this write.
    size_t new_buffer_length =
        std::max(((seek_position_ + bytes) | 0xFF) + 1, buffer_length_ * 2);
    // Example: position 300 in a 300-byte buffer writing 10 bytes gives (310|255)+1 = 512, and the
    // doubled size 600 wins; an empty buffer writing 5 bytes gets 256. DoReserve decides whether
    // growth is possible.
    StreamResult result = DoReserve(new_buffer_length, error);
    // The base DoReserve cannot grow, so there a full buffer makes the write return SR_EOS.
    if (SR_SUCCESS != result)
      return result;
    ASSERT(buffer_length_ >= new_buffer_length);
    available = buffer_length_ - seek_position_;
  }

  if (bytes > available)
    bytes = available;
  memcpy(&buffer_[seek_position_], buffer, bytes);
  seek_position_ += bytes;
  // Writing before the end overwrites data in place; data_length_ only grows when the write passes
  // the old end.
  if (data_length_ < seek_position_)
    data_length_ = seek_position_;
  if (bytes_written)
    *bytes_written = bytes;
  return SR_SUCCESS;
}

void MemoryStreamBase::Close() {}

bool MemoryStreamBase::SetPosition(size_t position) {
  // Seeking is limited to the data written so far, never into reserved but unwritten capacity.
  if (position > data_length_)
    return false;
  seek_position_ = position;
  return true;
}

bool MemoryStreamBase::GetPosition(size_t* position) const {
  if (position)
    *position = seek_position_;
  return true;
}

bool MemoryStreamBase::GetSize(size_t* size) const {
  if (size)
    *size = data_length_;
  return true;
}

bool MemoryStreamBase::GetAvailable(size_t* size) const {
  if (size)
    *size = data_length_ - seek_position_;
  return true;
}

// Succeeds only if the buffer is, or can be made, at least size bytes.
bool MemoryStreamBase::ReserveSize(size_t size) {
  return (SR_SUCCESS == DoReserve(size, nullptr));
}

StreamResult MemoryStreamBase::DoReserve(size_t size, int* /*error*/) {
  // Fixed capacity: reports SR_EOS for any size larger than the current buffer.
  return (buffer_length_ >= size) ? SR_SUCCESS : SR_EOS;
}

///////////////////////////////////////////////////////////////////////////////
// MemoryStream
///////////////////////////////////////////////////////////////////////////////

namespace {

const size_t kMemoryAlignment = 16;

// Rounds an address up to the next multiple of 16, e.g. 0x1003 becomes 0x1010; allocations add 16
// spare bytes so the aligned start still leaves the full requested length.
char* AlignUp(char* p) {
  uintptr_t value = reinterpret_cast<uintptr_t>(p);
  value = (value + kMemoryAlignment - 1) & ~(kMemoryAlignment - 1);
  return reinterpret_cast<char*>(value);
}

}  // namespace

MemoryStream::MemoryStream() : buffer_alloc_(nullptr) {}

MemoryStream::MemoryStream(const char* data) : buffer_alloc_(nullptr) {
  // strlen leaves the terminating null out of the stream.
  SetData(data, strlen(data));
}

MemoryStream::MemoryStream(const void* data, size_t length)
    : buffer_alloc_(nullptr) {
  SetData(data, length);
}

MemoryStream::~MemoryStream() {
  delete[] buffer_alloc_;
}

void MemoryStream::SetData(const void* data, size_t length) {
  // Copies the data and rewinds, so capacity equals the data length exactly and the first write at
  // the end grows the buffer.
  data_length_ = buffer_length_ = length;
  delete[] buffer_alloc_;
  buffer_alloc_ = new char[buffer_length_ + kMemoryAlignment];
  buffer_ = AlignUp(buffer_alloc_);
  if (length > 0)
    memcpy(buffer_, data, data_length_);
  seek_position_ = 0;
}

StreamResult MemoryStream::DoReserve(size_t size, int* error) {
  if (buffer_length_ >= size)
    return SR_SUCCESS;

  char* new_buffer_alloc = nullptr;
  // Checks that adding the alignment slack cannot wrap around; an oversized or failed allocation
  // gives ENOMEM and SR_ERROR, leaving the old buffer intact.
  if (size <= std::numeric_limits<size_t>::max() - kMemoryAlignment)
    new_buffer_alloc = new (std::nothrow) char[size + kMemoryAlignment];
  if (!new_buffer_alloc) {
    if (error)
      *error = ENOMEM;
    return SR_ERROR;
  }
  char* new_buffer = AlignUp(new_buffer_alloc);
  // Only the written data is copied; the rest of the new capacity is left uninitialized.
  if (data_length_ > 0)
    memcpy(new_buffer, buffer_, data_length_);
  delete[] buffer_alloc_;
  buffer_alloc_ = new_buffer_alloc;
  buffer_ = new_buffer;
  buffer_length_ = size;
  return SR_SUCCESS;
}

///////////////////////////////////////////////////////////////////////////////
// ExternalMemoryStream
///////////////////////////////////////////////////////////////////////////////

ExternalMemoryStream::ExternalMemoryStream() {}

ExternalMemoryStream::ExternalMemoryStream(void* data, size_t length) {
  SetData(data, length);
}

ExternalMemoryStream::~ExternalMemoryStream() {}

// Points at the caller's memory without copying it, with capacity and data both set to length and
// the position reset to the start.
void ExternalMemoryStream::SetData(void* data, size_t length) {
  data_length_ = buffer_length_ = length;
  buffer_ = static_cast<char*>(data);
  seek_position_ = 0;
}

///////////////////////////////////////////////////////////////////////////////
// StringStream
///////////////////////////////////////////////////////////////////////////////

StringStream::StringStream(std::string& str)
    : str_(str), read_pos_(0), read_only_(false) {}

// The const overload marks the stream read-only; Write and ReserveSize refuse, so the referenced
// string is not modified through this stream.
StringStream::StringStream(const std::string& str)
    : str_(const_cast<std::string&>(str)), read_pos_(0), read_only_(true) {}

StreamState StringStream::GetState() const {
  return SS_OPEN;
}

StreamResult StringStream::Read(void* buffer, size_t buffer_len,
                                size_t* read, int* /*error*/) {
  // Reads from read_pos_; a zero-length request also returns SR_EOS, as does reaching the end.
  size_t available = std::min(buffer_len, str_.size() - read_pos_);
  if (!available)
    return SR_EOS;
  memcpy(buffer, str_.data() + read_pos_, available);
  read_pos_ += available;
  if (read)
    *read = available;
  return SR_SUCCESS;
}

StreamResult StringStream::Write(const void* data, size_t data_len,
                                 size_t* written, int* error) {
  if (read_only_) {
    if (error)
      *error = -1;
    return SR_ERROR;
  }
  // Writes always append to the end of the string, independent of the read position.
  str_.append(static_cast<const char*>(data), data_len);
  if (written)
    *written = data_len;
  return SR_SUCCESS;
}

void StringStream::Close() {}

// Moves only the read position; positions past the end are refused.
bool StringStream::SetPosition(size_t position) {
  if (position > str_.size())
    return false;
  read_pos_ = position;
  return true;
}

bool StringStream::GetPosition(size_t* position) const {
  if (position)
    *position = read_pos_;
  return true;
}

bool StringStream::GetSize(size_t* size) const {
  if (size)
    *size = str_.size();
  return true;
}

bool StringStream::GetAvailable(size_t* size) const {
  if (size)
    *size = str_.size() - read_pos_;
  return true;
}

bool StringStream::ReserveSize(size_t size) {
  if (read_only_)
    return false;
  str_.reserve(size);
  return true;
}

///////////////////////////////////////////////////////////////////////////////
// StreamReference
///////////////////////////////////////////////////////////////////////////////

StreamReference::StreamReference(StreamInterface* stream)
    : StreamAdapterInterface(stream, false),
      stream_ref_count_(new StreamRefCount(stream)) {}

// Shares an existing counter; used by NewReference, which has already added the reference.
StreamReference::StreamReference(StreamRefCount* stream_ref_count,
                                 StreamInterface* stream)
    : StreamAdapterInterface(stream, false),
      stream_ref_count_(stream_ref_count) {}

StreamReference::~StreamReference() {
  // Stop listening before the stream may go with the last reference.
  Detach();
  stream_ref_count_->Release();
}

// Every reference is a non-owning adapter over the same stream and counter; the counter is bumped
// before the new adapter exists.
StreamReference* StreamReference::NewReference() {
  stream_ref_count_->AddReference();
  return new StreamReference(stream_ref_count_, stream());
}

///////////////////////////////////////////////////////////////////////////////
// Flow
///////////////////////////////////////////////////////////////////////////////

StreamResult Flow(StreamInterface* source, char* buffer, size_t buffer_len,
                  StreamInterface* sink, size_t* data_len /* = nullptr */) {
  // An empty buffer could never move data, so it is refused outright.
  ASSERT(buffer_len > 0);
  if (buffer_len == 0)
    return SR_ERROR;

  StreamResult result;
  size_t count, read_pos, write_pos;
  // *data_len, when given, counts bytes already waiting at the buffer's front from an earlier
  // call; reading resumes after them so they go out first.
  if (data_len) {
    read_pos = *data_len;
  } else {
    read_pos = 0;
  }

  bool end_of_stream = false;
  do {
    bool source_blocked = false;
    // Read until the buffer is full, end of stream, or a non-success.
    while (!end_of_stream && (read_pos < buffer_len)) {
      result = source->Read(buffer + read_pos, buffer_len - read_pos, &count,
                            nullptr);
      // SR_EOS ends the reading, but what has been gathered is still written below.
      if (result == SR_EOS) {
        end_of_stream = true;
      } else if (result == SR_BLOCK && read_pos > 0) {
        // Bytes already read go out now: held back, they would wait for
        // the source's next bytes, which may only come once these arrive.
        source_blocked = true;
        break;
      } else if (result != SR_SUCCESS) {
        // A block with nothing read yet, or an error, returns at once with the buffered count; for
        // example SR_BLOCK on an empty buffer returns SR_BLOCK and sets *data_len to 0.
        if (data_len)
          *data_len = read_pos;
        return result;
      } else {
        read_pos += count;
      }
    }

    // Write until the buffer is empty or a non-success.
    write_pos = 0;
    while (write_pos < read_pos) {
      result = sink->Write(buffer + write_pos, read_pos - write_pos, &count,
                           nullptr);
      if (result != SR_SUCCESS) {
        // Unsent bytes move to the buffer's front so a later call can resume: with 8 bytes read
        // and 3 accepted, 5 bytes move to offset 0 and *data_len becomes 5.
        if (data_len) {
          *data_len = read_pos - write_pos;
          if (write_pos > 0)
            memmove(buffer, buffer + write_pos, *data_len);
        }
        return result;
      }
      write_pos += count;
    }

    read_pos = 0;
    // Everything read was written, but the source had blocked, so the caller must call again when
    // it is readable.
    if (source_blocked) {
      if (data_len)
        *data_len = 0;
      return SR_BLOCK;
    }
  } while (!end_of_stream);

  // Reached only after end of stream with all data delivered to the sink.
  if (data_len)
    *data_len = 0;
  return SR_SUCCESS;
}

}  // namespace talk_base
