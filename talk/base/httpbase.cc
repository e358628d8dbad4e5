/*
 * Carries one HTTP message at a time over a stream. HttpParser turns received bytes into a leader
 * line, headers and a body (length-delimited, chunked, or running until close) and hands each
 * piece to virtual callbacks. HttpBase implements those callbacks and either sends a message
 * through its fixed buffer_ or receives one into an HttpData. The order is attach a stream, then
 * send or recv to set mode_; after that, stream and document events resume the work, and
 * do_complete returns mode_ to HM_NONE and reports to notify_. A DocumentStream taken before recv
 * lets a reader pull the body straight into its own buffer. event_stream_, kept_stream_ and
 * destroyed_ guard against detaching or deleting the base from inside an event.
 */
#include "talk/base/httpbase.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/stringutils.h"

namespace talk_base {

namespace {

// The close error a TLS layer reports for an expired certificate.
const int kCertificateExpiredError = static_cast<int>(0x80090328u);
// The close error under which an exchange started on a stream that is not
// open is refused.
const int kStreamNotOpenError = 2;

// Casting to unsigned char keeps bytes above 0x7F from reaching isspace as negative values.
bool IsSpaceChar(char c) {
  return isspace(static_cast<unsigned char>(c)) != 0;
}

// A whole decimal number below SIZE_UNKNOWN; lengths above 4 GiB are kept
// whole, and values that do not fit are refused rather than wrapped.
bool ParseLength(const char* text, size_t len, size_t* value) {
  // An empty value is refused rather than read as 0.
  if (len == 0)
    return false;
  size_t result = 0;
  for (size_t i = 0; i < len; ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i])))
      return false;
    size_t digit = static_cast<size_t>(text[i] - '0');
    // The check comes before multiplying, so result*10 + digit never exceeds SIZE_UNKNOWN - 1. A
    // parsed length therefore never equals the marker for an unknown size, and nothing wraps.
    if (result > (SIZE_UNKNOWN - 1 - digit) / 10)
      return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// A chunk-size line: hexadecimal digits only (no extensions), not empty.
bool ParseChunkSize(const char* text, size_t len, size_t* value) {
  if (len == 0)
    return false;
  size_t result = 0;
  for (size_t i = 0; i < len; ++i) {
    // tolower lets 'A'-'F' count as well; "1A" gives 26. A ';' that starts a chunk extension is
    // refused.
    int c = tolower(static_cast<unsigned char>(text[i]));
    size_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<size_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<size_t>(c - 'a' + 10);
    else
      return false;
    // This is the same bound as for decimal lengths, but in base 16.
    if (result > (SIZE_UNKNOWN - 1 - digit) / 16)
      return false;
    result = result * 16 + digit;
  }
  *value = result;
  return true;
}

}  // namespace

bool MatchHeader(const char* str, size_t len, HttpHeader header) {
  const char* name = ToString(header);
  // Lengths are compared first, so a name that is only a prefix of the header's text does not
  // match. Case is ignored.
  return (strlen(name) == len) && (strncasecmp(str, name, len) == 0);
}

//////////////////////////////////////////////////////////////////////
// HttpParser
//////////////////////////////////////////////////////////////////////

HttpParser::HttpParser() { reset(); }

HttpParser::~HttpParser() {}

// The parser goes back to expecting a leader line, with no chunking and an unknown body size until
// the headers say otherwise.
void HttpParser::reset() {
  state_ = ST_LEADER;
  chunked_ = false;
  data_size_ = SIZE_UNKNOWN;
}

HttpParser::ProcessResult HttpParser::Process(const char* data, size_t len,
                                              size_t* processed,
                                              HttpError* error) {
  *processed = 0;
  *error = HE_NONE;

  // Calling Process after completion is a caller error. It asserts in debug builds; otherwise it
  // reports complete and consumes nothing.
  if (state_ >= ST_COMPLETE) {
    ASSERT(false);
    return PR_COMPLETE;
  }

  while (true) {
    // Every line-based state, including the chunk and trailer states, is ordered before ST_DATA.
    if (state_ < ST_DATA) {
      const char* start = data + *processed;
      size_t available = len - *processed;
      const char* eol =
          static_cast<const char*>(memchr(start, '\n', available));
      // Nothing of a partial line is consumed. The caller keeps those bytes and calls again once
      // more have arrived.
      if (!eol)
        return PR_CONTINUE;
      size_t line_len = static_cast<size_t>(eol - start);
      *processed += line_len + 1;
      // Trailing whitespace, including the CR of CR LF, is trimmed. "Host: x\r" becomes 7
      // characters.
      while (line_len > 0 && IsSpaceChar(start[line_len - 1]))
        --line_len;
      ProcessResult result = ProcessLine(start, line_len, error);
      LOG(LS_VERBOSE) << "Processed line, result=" << result;
      if (PR_CONTINUE != result)
        return result;
    } else if (data_size_ == 0) {
      if (!chunked_)
        return PR_COMPLETE;
      state_ = ST_CHUNKTERM;
    } else {
      size_t available = len - *processed;
      if (available == 0)
        return PR_CONTINUE;
      // At most data_size_ bytes go to ProcessData, so the next chunk-size line is never passed on
      // as body. With data_size_ 5 and 12 bytes available, 5 are offered.
      if (data_size_ != SIZE_UNKNOWN && available > data_size_)
        available = data_size_;
      size_t read = 0;
      ProcessResult result =
          ProcessData(data + *processed, available, read, error);
      LOG(LS_VERBOSE) << "Processed data, result: " << result
                      << " read: " << read << " err: " << *error;
      ASSERT(read <= available);
      *processed += read;
      // SIZE_UNKNOWN is never decremented, so a body without a length runs until the stream
      // closes.
      if (data_size_ != SIZE_UNKNOWN)
        data_size_ -= read;
      if (PR_CONTINUE != result)
        return result;
    }
  }
}

HttpParser::ProcessResult HttpParser::ProcessLine(const char* line, size_t len,
                                                  HttpError* error) {
  LOG_F(LS_VERBOSE) << " state: " << state_ << " line: "
                    << std::string(line, len) << " len: " << len
                    << " err: " << *error;
  switch (state_) {
    case ST_LEADER:
      // The state moves first, so the next line is read as a header whatever ProcessLeader
      // returns.
      state_ = ST_HEADERS;
      return ProcessLeader(line, len, error);

    case ST_HEADERS:
      if (len > 0) {
        const char* colon = static_cast<const char*>(memchr(line, ':', len));
        if (!colon) {
          *error = HE_PROTOCOL;
          return PR_COMPLETE;
        }
        size_t nlen = static_cast<size_t>(colon - line);
        const char* value = colon + 1;
        // vlen excludes the colon. The value's leading whitespace is skipped next; trailing
        // whitespace was already trimmed in Process.
        size_t vlen = len - nlen - 1;
        while (vlen > 0 && IsSpaceChar(*value)) {
          ++value;
          --vlen;
        }
        // Content-Length is parsed into data_size_ here, so a malformed length ends the message
        // with HE_PROTOCOL. A later Content-Length overwrites an earlier one.
        if (MatchHeader(line, nlen, HH_CONTENT_LENGTH)) {
          if (!ParseLength(value, vlen, &data_size_)) {
            *error = HE_PROTOCOL;
            return PR_COMPLETE;
          }
        } else if (MatchHeader(line, nlen, HH_TRANSFER_ENCODING)) {
          // Only an exact "chunked" or "identity" is accepted, ignoring case. A list such as
          // "gzip, chunked" is refused.
          if (vlen == 7 && strncasecmp(value, "chunked", 7) == 0) {
            chunked_ = true;
          } else if (vlen == 8 && strncasecmp(value, "identity", 8) == 0) {
            chunked_ = false;
          } else {
            *error = HE_PROTOCOL;
            return PR_COMPLETE;
          }
        }
        // Every well-formed header, these two included, is also passed to ProcessHeader.
        return ProcessHeader(line, nlen, value, vlen, error);
      }
      // The empty line ends the headers. With chunking on, any Content-Length value in data_size_
      // is later replaced by each chunk size. ProcessHeaderComplete gets data_size_ by reference
      // and may change it.
      state_ = chunked_ ? ST_CHUNKSIZE : ST_DATA;
      return ProcessHeaderComplete(chunked_, data_size_, error);

    case ST_CHUNKSIZE:
      if (!ParseChunkSize(line, len, &data_size_)) {
        *error = HE_PROTOCOL;
        return PR_COMPLETE;
      }
      // Size 0 marks the last chunk, and trailer lines follow until an empty one. A line "1a"
      // instead sets 26 and moves to ST_DATA.
      state_ = (data_size_ == 0) ? ST_TRAILERS : ST_DATA;
      return PR_CONTINUE;

    case ST_CHUNKTERM:
      // After a chunk's data the next line must be empty: the CR LF that closes the chunk.
      if (len > 0) {
        *error = HE_PROTOCOL;
        return PR_COMPLETE;
      }
      state_ = chunked_ ? ST_CHUNKSIZE : ST_DATA;
      return PR_CONTINUE;

    case ST_TRAILERS:
      // An empty line ends the trailers and so the whole message.
      if (len == 0)
        return PR_COMPLETE;
      // Trailer headers are not kept.
      return PR_CONTINUE;

    default:
      ASSERT(false);
      break;
  }
  return PR_CONTINUE;
}

// Only a plain body of unknown length may end when the connection closes. HandleStreamClose uses
// this to treat a close at that point as success.
bool HttpParser::is_valid_end_of_input() const {
  return (state_ == ST_DATA) && (data_size_ == SIZE_UNKNOWN);
}

void HttpParser::complete(HttpError error) {
  // The state guard makes OnComplete run at most once per message; reset() re-arms it.
  if (state_ < ST_COMPLETE) {
    state_ = ST_COMPLETE;
    OnComplete(error);
  }
}

//////////////////////////////////////////////////////////////////////
// BlockingMemoryStream
//////////////////////////////////////////////////////////////////////

BlockingMemoryStream::BlockingMemoryStream(char* buffer, size_t size)
    : ExternalMemoryStream(buffer, size) {
  // Nothing written yet: reads and the written count start at 0.
  data_length_ = 0;
}

// A request for more room than the fixed buffer holds returns SR_BLOCK, so writes never go past
// the caller's buffer.
StreamResult BlockingMemoryStream::DoReserve(size_t size, int* /*error*/) {
  return (buffer_length_ >= size) ? SR_SUCCESS : SR_BLOCK;
}

//////////////////////////////////////////////////////////////////////
// HttpBase::DocumentStream
//////////////////////////////////////////////////////////////////////

class HttpBase::DocumentStream : public StreamInterface {
 public:
  // error_ is only consulted after Disconnect.
  explicit DocumentStream(HttpBase* base) : base_(base), error_(HE_DEFAULT) {}
  // A stream deleted while still linked unlinks itself, so the base never
  // reaches a deleted stream.
  ~DocumentStream() override {
    if (base_)
      base_->doc_stream_ = nullptr;
  }

  // The stream is open only while the base is receiving. Before recv it reports opening, and after
  // disconnecting it reports closed.
  StreamState GetState() const override {
    if (nullptr == base_)
      return SS_CLOSED;
    if (HM_RECV == base_->mode_)
      return SS_OPEN;
    return SS_OPENING;
  }

  StreamResult Read(void* buffer, size_t buffer_len, size_t* read,
                    int* error) override {
    // Once unlinked, error_ decides the result: HE_NONE reads as end of stream, anything else as
    // an error.
    if (!base_) {
      if (error)
        *error = error_;
      return (HE_NONE == error_) ? SR_EOS : SR_ERROR;
    }
    if (HM_RECV != base_->mode_)
      return SR_BLOCK;

    // The body goes straight into the reader's buffer: the wrapper stands in
    // for the message's own document while the receive loop runs.
    BlockingMemoryStream stream(static_cast<char*>(buffer), buffer_len);
    HttpData* data = base_->data_;
    // The message's own document is taken out for the duration of the loop and put back
    // afterwards, including when the loop finished the message.
    StreamInterface* old_doc = data->release_document();
    data->set_document(&stream);
    HttpError http_error = HE_NONE;
    bool complete = base_->DoReceiveLoop(&http_error);
    data->release_document();
    data->set_document(old_doc);

    StreamResult result = SR_BLOCK;
    if (complete) {
      // The stream disconnects before complete() runs. do_complete then finds no doc_stream_ and
      // sends no SE_CLOSE, so the result reaches the reader only through this return. base is kept
      // locally because base_ is now null.
      HttpBase* base = Disconnect(http_error);
      if (error)
        *error = http_error;
      result = (HE_NONE == http_error) ? SR_EOS : SR_ERROR;
      base->complete(http_error);
    }

    size_t position = 0;
    stream.GetPosition(&position);
    // Bytes delivered take priority: the call returns SR_SUCCESS now, and the end or error
    // recorded in error_ shows up on the next Read.
    if (position > 0) {
      if (read)
        *read = position;
      result = SR_SUCCESS;
    }
    return result;
  }

  StreamResult Write(const void* /*data*/, size_t /*data_len*/,
                     size_t* /*written*/, int* error) override {
    // The stream is read-only, so every write fails with error -1.
    if (error)
      *error = -1;
    return SR_ERROR;
  }

  void Close() override {
    if (base_) {
      // Disconnecting with HE_NONE makes later Reads on this stream report end of stream.
      HttpBase* base = Disconnect(HE_NONE);
      if (HM_RECV == base->mode_ && base->http_stream_) {
        // The base reads on by itself: the rest of the body goes to the
        // message's document, or nowhere.
        base->http_stream_->PostEvent(SE_READ, 0);
      }
    }
  }

  bool GetAvailable(size_t* size) const override {
    if (!base_ || HM_RECV != base_->mode_)
      return false;
    // A size is reported only when the remaining body size is known; otherwise the call returns
    // false.
    size_t data_size = base_->GetDataRemaining();
    if (SIZE_UNKNOWN == data_size)
      return false;
    if (size)
      *size = data_size;
    return true;
  }

  HttpBase* Disconnect(HttpError error) {
    // This may only be called while linked. It breaks both links, records the error, and returns
    // the base so the caller can still finish it.
    ASSERT(nullptr != base_);
    ASSERT(nullptr != base_->doc_stream_);
    HttpBase* base = base_;
    base_->doc_stream_ = nullptr;
    base_ = nullptr;
    error_ = error;
    return base;
  }

 private:
  HttpBase* base_;
  HttpError error_;
};

//////////////////////////////////////////////////////////////////////
// HttpBase
//////////////////////////////////////////////////////////////////////

HttpBase::HttpBase()
    : mode_(HM_NONE),
      data_(nullptr),
      notify_(nullptr),
      http_stream_(nullptr),
      doc_stream_(nullptr),
      event_stream_(nullptr),
      kept_stream_(nullptr),
      destroyed_(nullptr),
      len_(0),
      ignore_data_(false),
      chunk_data_(false) {}

HttpBase::~HttpBase() {
  ASSERT(HM_NONE == mode_);
  // Tells a running OnHttpStreamEvent that the base is gone, so it touches no members afterwards.
  if (destroyed_)
    *destroyed_ = true;
  if (doc_stream_)
    doc_stream_->Disconnect(HE_SHUTDOWN);
  if (http_stream_)
    http_stream_->SignalEvent.disconnect(this);
  // A kept stream equal to http_stream_ was already disconnected just above.
  if (kept_stream_ && kept_stream_ != http_stream_)
    kept_stream_->SignalEvent.disconnect(this);
}

bool HttpBase::isConnected() const {
  return (http_stream_ != nullptr) && (http_stream_->GetState() == SS_OPEN);
}

bool HttpBase::attach(StreamInterface* stream) {
  // Refused while an exchange is running or another stream is attached.
  if ((mode_ != HM_NONE) || (http_stream_ != nullptr) || (stream == nullptr)) {
    ASSERT(false);
    return false;
  }
  http_stream_ = stream;
  if (kept_stream_ == stream) {
    // Still connected: its event being delivered has already passed us.
    kept_stream_ = nullptr;
  } else {
    if (kept_stream_) {
      kept_stream_->SignalEvent.disconnect(this);
      kept_stream_ = nullptr;
    }
    http_stream_->SignalEvent.connect(this, &HttpBase::OnHttpStreamEvent);
  }
  // A stream that is still opening starts an HM_CONNECT exchange, which completes on SE_OPEN. An
  // already open stream leaves the base idle.
  mode_ = (http_stream_->GetState() == SS_OPENING) ? HM_CONNECT : HM_NONE;
  return true;
}

StreamInterface* HttpBase::detach() {
  ASSERT(HM_NONE == mode_);
  if (mode_ != HM_NONE)
    return nullptr;
  StreamInterface* stream = http_stream_;
  http_stream_ = nullptr;
  if (stream && stream == event_stream_) {
    // Detached from inside one of the stream's own events (a retry started
    // from a close handler). A listener connected now would still be
    // reached by that same event, and a reattached exchange would take an
    // old close for its new connection: stay connected until the event is
    // over, and ignore what comes meanwhile.
    kept_stream_ = stream;
  } else if (stream) {
    stream->SignalEvent.disconnect(this);
  }
  return stream;
}

void HttpBase::send(HttpData* data) {
  ASSERT(HM_NONE == mode_);
  if (mode_ != HM_NONE)
    return;
  // With mode_ still HM_NONE, OnStreamClosed maps kStreamNotOpenError (2) to HE_SOCKET_ERROR,
  // closes the stream, and reports through notify_->onHttpClosed rather than onHttpComplete.
  if (!isConnected()) {
    OnStreamClosed(kStreamNotOpenError);
    return;
  }

  mode_ = HM_SEND;
  data_ = data;
  len_ = 0;
  ignore_data_ = chunk_data_ = false;

  // Document SE_READ events resume flush_data whenever the body's Read blocks.
  if (data_->document())
    data_->document()->SignalEvent.connect(this, &HttpBase::OnDocumentEvent);

  std::string encoding;
  if (data_->hasHeader(HH_TRANSFER_ENCODING, &encoding) &&
      (encoding == "chunked")) {
    chunk_data_ = true;
  }

  // The leader and its CR LF go into buffer_ first. Headers are appended later by queue_headers,
  // called from flush_data.
  len_ = data_->formatLeader(buffer_, sizeof(buffer_));
  len_ += strcpyn(buffer_ + len_, sizeof(buffer_) - len_, "\r\n");

  header_ = data_->begin();
  if (header_ == data_->end()) {
    // No headers: close the header block at once.
    queue_headers();
  }

  flush_data();
}

void HttpBase::recv(HttpData* data) {
  ASSERT(HM_NONE == mode_);
  if (mode_ != HM_NONE)
    return;
  if (!isConnected()) {
    OnStreamClosed(kStreamNotOpenError);
    return;
  }

  mode_ = HM_RECV;
  data_ = data;
  len_ = 0;
  ignore_data_ = chunk_data_ = false;

  // Restarts the parser for this message.
  reset();
  // With a document stream, the reader pulls the body: it is told the body is readable, and its
  // Read runs the receive loop.
  if (doc_stream_)
    doc_stream_->SignalEvent(doc_stream_, SE_OPEN | SE_READ, 0);
  else
    read_and_process_data();
}

void HttpBase::abort(HttpError err) {
  // Does nothing when idle. Otherwise it closes the stream, then do_complete reports err.
  if (mode_ != HM_NONE) {
    if (http_stream_ != nullptr)
      http_stream_->Close();
    do_complete(err);
  }
}

StreamInterface* HttpBase::GetDocumentStream() {
  // Only one document stream can exist at a time; while one is linked, the call returns null.
  if (doc_stream_)
    return nullptr;
  doc_stream_ = new DocumentStream(this);
  return doc_stream_;
}

// Closes the stream and maps the close error. 0 becomes HE_NONE only for a receive that may end at
// close, and HE_DISCONNECTED otherwise. EACCES becomes HE_AUTH. Other errors become
// HE_CONNECT_FAILED while connecting and HE_SOCKET_ERROR otherwise.
HttpError HttpBase::HandleStreamClose(int error) {
  if (http_stream_ != nullptr)
    http_stream_->Close();
  if (error == 0) {
    if ((mode_ == HM_RECV) && is_valid_end_of_input())
      return HE_NONE;
    return HE_DISCONNECTED;
  }
  if (error == EACCES)
    return HE_AUTH;
  if (error == kCertificateExpiredError)
    return HE_CERTIFICATE_EXPIRED;
  LOG_F(LS_ERROR) << "(" << error << ")";
  return (HM_CONNECT == mode_) ? HE_CONNECT_FAILED : HE_SOCKET_ERROR;
}

void HttpBase::OnStreamClosed(int error) {
  HttpError http_error = HandleStreamClose(error);
  // A receive ends through complete(), so the parser is marked complete and OnComplete runs once.
  // Other modes complete directly, and an idle base only notifies.
  if (mode_ == HM_RECV) {
    complete(http_error);
  } else if (mode_ != HM_NONE) {
    do_complete(http_error);
  } else if (notify_) {
    notify_->onHttpClosed(http_error);
  }
}

bool HttpBase::DoReceiveLoop(HttpError* error) {
  ASSERT(HM_RECV == mode_);
  ASSERT(nullptr != error);

  bool process_requires_more_data = false;
  // The loop is bounded by kMaxReceivePasses. When the passes run out it returns false, and a
  // later stream event carries on.
  for (int pass = 0; pass < kMaxReceivePasses; ++pass) {
    // Network first: what is waiting may complete the element in the buffer.
    if (len_ < sizeof(buffer_)) {
      size_t read = 0;
      int read_error = 0;
      StreamResult read_result = http_stream_->Read(
          buffer_ + len_, sizeof(buffer_) - len_, &read, &read_error);
      switch (read_result) {
        case SR_SUCCESS:
          ASSERT(len_ + read <= sizeof(buffer_));
          len_ += read;
          break;
        case SR_BLOCK:
          // SR_BLOCK ends the loop only after the parser has asked for more. Until then, bytes
          // already buffered are still processed.
          if (process_requires_more_data)
            return false;
          break;
        case SR_EOS:
          *error = HandleStreamClose(0);
          return true;
        case SR_ERROR:
        default:
          *error = HandleStreamClose(read_error);
          return true;
      }
    } else if (process_requires_more_data) {
      // A full buffer without one complete element.
      *error = HE_OVERFLOW;
      return true;
    }

    size_t processed = 0;
    // Consumed bytes are dropped and the rest moved to the front, so the next read appends after a
    // partial line.
    ProcessResult process_result = Process(buffer_, len_, &processed, error);
    ASSERT(processed <= len_);
    len_ -= processed;
    memmove(buffer_, buffer_ + processed, len_);
    switch (process_result) {
      case PR_CONTINUE:
        // The parser used all it could; the next pass must bring new bytes.
        process_requires_more_data = true;
        break;
      case PR_BLOCK:
        return false;
      case PR_COMPLETE:
        return true;
    }
  }

  LOG_F(LS_WARNING) << "danger of starvation";
  return false;
}

void HttpBase::read_and_process_data() {
  HttpError error = HE_NONE;
  // Completes the message only when the loop reports it finished.
  if (DoReceiveLoop(&error))
    complete(error);
}

void HttpBase::flush_data() {
  ASSERT(HM_SEND == mode_);

  // Set when nothing more can be buffered before a write.
  bool send_required = (len_ >= sizeof(buffer_));

  while (true) {
    ASSERT(len_ <= sizeof(buffer_));

    // Headers are queued first; queue_headers returns true when the next header does not fit
    // beside what is buffered.
    if (!send_required && (header_ != data_->end()))
      send_required = queue_headers();

    if (!send_required && data_->document()) {
      // A chunk's size line goes before the data and its CR LF after it.
      size_t reserve = chunk_data_ ? len_ + 10 : len_;
      size_t tail = chunk_data_ ? 2 : 0;
      // Unless the size line, the data and the closing CR LF all fit, what is buffered is sent
      // first.
      if (reserve + tail >= sizeof(buffer_)) {
        send_required = true;
      } else {
        size_t read = 0;
        int error = 0;
        StreamResult result = data_->document()->Read(
            buffer_ + reserve, sizeof(buffer_) - reserve - tail, &read, &error);
        if (result == SR_SUCCESS) {
          ASSERT(reserve + read + tail <= sizeof(buffer_));
          if (chunk_data_) {
            char size_line[16];
            // "%.*x" with precision 8 writes the size as eight zero-padded hex digits, then CR LF:
            // 10 bytes, exactly what was reserved. Reading 300 bytes gives "0000012c\r\n".
            sprintfn(size_line, sizeof(size_line), "%.*x\r\n", 8,
                     static_cast<unsigned int>(read));
            memcpy(buffer_ + len_, size_line, 10);
            memcpy(buffer_ + reserve + read, "\r\n", 2);
          }
          len_ = reserve + read + tail;
        } else if (result == SR_BLOCK) {
          send_required = true;
        } else if (result == SR_EOS) {
          if (chunk_data_) {
            // The terminator needs 5 bytes. Without room, the buffer is sent first, and
            // chunk_data_ stays set so the terminator is added on a later pass.
            if (len_ + 5 <= sizeof(buffer_)) {
              // The last chunk and an empty trailer.
              memcpy(buffer_ + len_, "0\r\n\r\n", 5);
              len_ += 5;
              // With chunking now off, a later pass that gets SR_EOS again finds len_ 0 once the
              // buffer is written, and completes.
              chunk_data_ = false;
            } else {
              send_required = true;
            }
          } else if (0 == len_) {
            // Completes only after everything buffered has been written.
            do_complete();
            return;
          } else {
            send_required = true;
          }
        } else {
          LOG_F(LS_ERROR) << "Read error: " << error;
          do_complete(HE_STREAM);
          return;
        }
      }
    }

    if (0 == len_) {
      // A message without a document is done once its leader and headers are out.
      if (!data_->document()) {
        do_complete();
      }
      // Otherwise the document's next event resumes.
      return;
    }

    size_t written = 0;
    int error = 0;
    StreamResult result = http_stream_->Write(buffer_, len_, &written, &error);
    if (result == SR_SUCCESS) {
      ASSERT(written <= len_);
      len_ -= written;
      memmove(buffer_, buffer_ + written, len_);
      // A successful write clears send_required, so the loop tries to buffer more.
      send_required = false;
    } else if (result == SR_BLOCK) {
      if (send_required) {
        // The stream's write event resumes.
        return;
      }
      // One more pass may buffer more; after it, wait for the stream.
      send_required = true;
    } else {
      ASSERT(result == SR_ERROR);
      LOG_F(LS_ERROR) << "error";
      // A write error is handled like the stream closing with that error.
      OnStreamClosed(error);
      return;
    }
  }
}

bool HttpBase::queue_headers() {
  ASSERT(HM_SEND == mode_);
  while (header_ != data_->end()) {
    // The header is formatted into the free space and kept only if it fits.
    size_t len = sprintfn(buffer_ + len_, sizeof(buffer_) - len_,
                          "%.*s: %.*s\r\n",
                          static_cast<int>(header_->first.size()),
                          header_->first.data(),
                          static_cast<int>(header_->second.size()),
                          header_->second.data());
    // The header is kept only if more than three bytes stay free afterwards, so the closing empty
    // line still fits.
    if (len_ + len < sizeof(buffer_) - 3) {
      len_ += len;
      ++header_;
    } else if (len_ == 0) {
      LOG(LS_WARNING) << "discarding header that is too long: "
                      << header_->first;
      ++header_;
    } else {
      // Send what is buffered first.
      return true;
    }
  }
  // The empty line that ends the header block.
  len_ += strcpyn(buffer_ + len_, sizeof(buffer_) - len_, "\r\n");
  // false means the header block is complete, and body data may follow in the same buffer.
  return false;
}

void HttpBase::do_complete(HttpError err) {
  ASSERT(mode_ != HM_NONE);
  HttpMode mode = mode_;
  // mode_ is cleared before anyone is notified, so a handler can start the next send or recv.
  mode_ = HM_NONE;
  if (data_ && data_->document())
    data_->document()->SignalEvent.disconnect(this);
  data_ = nullptr;
  if ((HM_RECV == mode) && doc_stream_) {
    // A clean end reaches the document stream through its own Read.
    ASSERT(HE_NONE != err);
    DocumentStream* ds = doc_stream_;
    ds->Disconnect(err);
    // SE_CLOSE carries the error code to the reader.
    ds->SignalEvent(ds, SE_CLOSE, err);
  }
  // This is the last step; the notified owner may delete the base, which OnHttpStreamEvent detects
  // through destroyed_.
  if (notify_)
    notify_->onHttpComplete(mode, err);
}

void HttpBase::OnHttpStreamEvent(StreamInterface* stream, int events,
                                 int error) {
  // Events from a stream kept after detach are ignored.
  if (stream != http_stream_)
    return;
  // The outer event's markers are saved, so a nested event on the same base restores them on
  // return.
  StreamInterface* outer = event_stream_;
  bool* outer_destroyed = destroyed_;
  bool destroyed = false;
  event_stream_ = stream;
  destroyed_ = &destroyed;
  HandleHttpStreamEvent(stream, events, error);
  // After deletion the outer frame is told as well, and no member is touched again.
  if (destroyed) {
    // The owner deleted this base from a completion handler.
    if (outer_destroyed)
      *outer_destroyed = true;
    return;
  }
  event_stream_ = outer;
  destroyed_ = outer_destroyed;
  // When the outermost event ends, a kept stream that was not reattached is finally disconnected.
  if (!event_stream_ && kept_stream_ && kept_stream_ != http_stream_) {
    kept_stream_->SignalEvent.disconnect(this);
    kept_stream_ = nullptr;
  }
}

void HttpBase::HandleHttpStreamEvent(StreamInterface* stream, int events,
                                     int error) {
  ASSERT(stream == http_stream_);
  // Each check returns, so only the first match is handled. With SE_READ and SE_CLOSE together
  // while receiving, only the read runs.
  if ((events & SE_OPEN) && (mode_ == HM_CONNECT)) {
    do_complete();
    return;
  }

  if ((events & SE_WRITE) && (mode_ == HM_SEND)) {
    flush_data();
    return;
  }

  if ((events & SE_READ) && (mode_ == HM_RECV)) {
    if (doc_stream_)
      doc_stream_->SignalEvent(doc_stream_, SE_READ, 0);
    else
      read_and_process_data();
    return;
  }

  if ((events & SE_CLOSE) == 0)
    return;

  OnStreamClosed(error);
}

void HttpBase::OnDocumentEvent(StreamInterface* stream, int events,
                               int error) {
  ASSERT(stream == data_->document());
  // The document accepts writes again after ProcessData blocked, so receiving resumes.
  if ((events & SE_WRITE) && (mode_ == HM_RECV)) {
    read_and_process_data();
    return;
  }

  // The document has body bytes again after flush_data blocked on its Read.
  if ((events & SE_READ) && (mode_ == HM_SEND)) {
    flush_data();
    return;
  }

  // A document that closes mid-exchange fails the exchange with HE_STREAM.
  if (events & SE_CLOSE) {
    LOG_F(LS_ERROR) << "Read error: " << error;
    do_complete(HE_STREAM);
    return;
  }
}

HttpParser::ProcessResult HttpBase::ProcessLeader(const char* line, size_t len,
                                                  HttpError* error) {
  *error = data_->parseLeader(line, len);
  // A leader the HttpData rejects ends the message with that error.
  return (HE_NONE == *error) ? PR_CONTINUE : PR_COMPLETE;
}

HttpParser::ProcessResult HttpBase::ProcessHeader(const char* name,
                                                  size_t nlen,
                                                  const char* value,
                                                  size_t vlen,
                                                  HttpError* /*error*/) {
  data_->addHeader(std::string(name, nlen), std::string(value, vlen), true);
  return PR_CONTINUE;
}

HttpParser::ProcessResult HttpBase::ProcessHeaderComplete(bool chunked,
                                                          size_t& data_size,
                                                          HttpError* error) {
  StreamInterface* old_doc_stream = doc_stream_;
  if (notify_)
    *error = notify_->onHttpHeaderComplete(chunked, data_size);
  // The document is connected only now, since the handler may have just set it.
  if ((HE_NONE == *error) && data_->document())
    data_->document()->SignalEvent.connect(this, &HttpBase::OnDocumentEvent);
  if (HE_NONE != *error)
    return PR_COMPLETE;
  // A document stream that appeared during the handler is detected by comparing it with the one
  // saved before.
  if (old_doc_stream != doc_stream_) {
    // The reader switched to pulling the body: stop here.
    return PR_BLOCK;
  }
  return PR_CONTINUE;
}

HttpParser::ProcessResult HttpBase::ProcessData(const char* data, size_t len,
                                                size_t& read,
                                                HttpError* error) {
  read = 0;
  // An ignored or document-less body is counted as consumed, so parsing goes on to its end.
  if (ignore_data_ || !data_->document()) {
    read = len;
    return PR_CONTINUE;
  }
  int write_error = 0;
  switch (data_->document()->Write(data, len, &read, &write_error)) {
    case SR_SUCCESS:
      return PR_CONTINUE;
    case SR_BLOCK:
      // PR_BLOCK stops the receive loop until the document's SE_WRITE event.
      return PR_BLOCK;
    case SR_EOS:
      LOG_F(LS_ERROR) << "Unexpected EOS";
      *error = HE_STREAM;
      return PR_COMPLETE;
    case SR_ERROR:
    default:
      LOG_F(LS_ERROR) << "Write error: " << write_error;
      *error = HE_STREAM;
      return PR_COMPLETE;
  }
}

void HttpBase::OnComplete(HttpError err) {
  LOG_F(LS_VERBOSE);
  // Every parser completion is routed to do_complete with the parser's error.
  do_complete(err);
}

}  // namespace talk_base
