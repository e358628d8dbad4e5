#pragma once
// The HTTP/1.x message engine: HttpParser turns the bytes of one message into
// its first line, header lines and body (plain or chunked); HttpBase runs one
// exchange at a time over an attached stream, sending a message from its
// record and document or receiving one into them.
//
// Single-threaded: every call and every stream and document event runs on
// the thread that owns the attached stream; nothing locks.

#include <stddef.h>

#include "talk/base/httpcommon.h"
#include "talk/base/sigslot.h"
#include "talk/base/stream.h"

namespace talk_base {

// A push parser for one message. Subclasses get the pieces through the
// hooks; each hook says whether parsing goes on.
class HttpParser {
 public:
  enum ProcessResult { PR_CONTINUE, PR_BLOCK, PR_COMPLETE };

  HttpParser();
  virtual ~HttpParser();

  void reset();
  // Consumes what forms complete elements of data[0, len); *processed says
  // how much. The caller offers the rest again with more data.
  ProcessResult Process(const char* data, size_t len, size_t* processed,
                        HttpError* error);
  // A body without length may end with the stream.
  bool is_valid_end_of_input() const;
  // Ends the message once (OnComplete); later calls do nothing.
  void complete(HttpError err);

  size_t GetDataRemaining() const { return data_size_; }

 protected:
  ProcessResult ProcessLine(const char* line, size_t len, HttpError* error);

  virtual ProcessResult ProcessLeader(const char* line, size_t len,
                                      HttpError* error) = 0;
  virtual ProcessResult ProcessHeader(const char* name, size_t nlen,
                                      const char* value, size_t vlen,
                                      HttpError* error) = 0;
  // May change data_size (to 0 for a body that will not come).
  virtual ProcessResult ProcessHeaderComplete(bool chunked, size_t& data_size,
                                              HttpError* error) = 0;
  virtual ProcessResult ProcessData(const char* data, size_t len,
                                    size_t& read, HttpError* error) = 0;
  virtual void OnComplete(HttpError err) = 0;

 private:
  enum State {
    ST_LEADER,
    ST_HEADERS,
    ST_CHUNKSIZE,
    ST_CHUNKTERM,
    ST_TRAILERS,
    ST_DATA,
    ST_COMPLETE,
  };

  State state_;
  bool chunked_;
  // Body bytes still expected in the current body or chunk.
  size_t data_size_;
};

// True when name[0, len) is the header's name, ignoring case.
bool MatchHeader(const char* str, size_t len, HttpHeader header);

enum HttpMode { HM_NONE, HM_CONNECT, HM_RECV, HM_SEND };

// The owner of an exchange.
class IHttpNotify {
 public:
  virtual ~IHttpNotify() {}
  // The header block of a received message is complete; data_size may be
  // changed (0: no body follows). Must not end the exchange.
  virtual HttpError onHttpHeaderComplete(bool chunked, size_t& data_size) = 0;
  virtual void onHttpComplete(HttpMode mode, HttpError err) = 0;
  // The stream closed while no exchange ran.
  virtual void onHttpClosed(HttpError err) = 0;
};

// A memory stream over the caller's fixed block whose writes block (instead
// of ending) when the block is full.
class BlockingMemoryStream : public ExternalMemoryStream {
 public:
  BlockingMemoryStream(char* buffer, size_t size);

 protected:
  StreamResult DoReserve(size_t size, int* error) override;
};

class HttpBase : public HttpParser, public sigslot::has_slots<> {
 public:
  HttpBase();
  ~HttpBase() override;

  void notify(IHttpNotify* notify) { notify_ = notify; }
  // Refused while an exchange runs, a stream is attached, or for null.
  bool attach(StreamInterface* stream);
  StreamInterface* stream() { return http_stream_; }
  // Only when idle; the caller gets the stream back.
  StreamInterface* detach();
  bool isConnected() const;

  // Start one exchange; only when idle. data stays the caller's.
  void send(HttpData* data);
  void recv(HttpData* data);
  // Closes the stream and ends a running exchange with err.
  void abort(HttpError err);

  HttpMode mode() const { return mode_; }

  void set_ignore_data(bool ignore) { ignore_data_ = ignore; }
  bool ignore_data() const { return ignore_data_; }

  // A pull stream over the received body: body bytes go straight into the
  // reader's buffer. At most one at a time (null otherwise); the caller owns
  // it and closes it (or lets the exchange end) before deleting it.
  StreamInterface* GetDocumentStream();

 protected:
  void flush_data();
  // Formats headers into the buffer; true when the buffer must be sent
  // before more fit.
  bool queue_headers();
  void do_complete(HttpError err = HE_NONE);
  void read_and_process_data();
  // True when the exchange must end with *err.
  bool DoReceiveLoop(HttpError* err);

  void OnHttpStreamEvent(StreamInterface* stream, int events, int error);
  void HandleHttpStreamEvent(StreamInterface* stream, int events, int error);
  void OnDocumentEvent(StreamInterface* stream, int events, int error);

  // HttpParser hooks.
  ProcessResult ProcessLeader(const char* line, size_t len,
                              HttpError* error) override;
  ProcessResult ProcessHeader(const char* name, size_t nlen, const char* value,
                              size_t vlen, HttpError* error) override;
  ProcessResult ProcessHeaderComplete(bool chunked, size_t& data_size,
                                      HttpError* error) override;
  ProcessResult ProcessData(const char* data, size_t len, size_t& read,
                            HttpError* error) override;
  void OnComplete(HttpError err) override;

 private:
  class DocumentStream;
  friend class DocumentStream;

  // The buffer serves both directions.
  static const size_t kBufferSize = 32768;
  // Receive passes per call, so that a fast stream cannot starve the thread.
  static const int kMaxReceivePasses = 21;

  // Closes the stream and maps the close's error to the exchange's outcome.
  HttpError HandleStreamClose(int error);
  // A close while an exchange may run: ends it, or reports onHttpClosed.
  void OnStreamClosed(int error);

  HttpMode mode_;
  HttpData* data_;
  IHttpNotify* notify_;
  StreamInterface* http_stream_;
  DocumentStream* doc_stream_;
  // The stream whose event is being handled (null outside events).
  StreamInterface* event_stream_;
  // A stream detached inside its own event, still connected until the
  // event is over.
  StreamInterface* kept_stream_;
  // Set while an event is handled: tells the handler that the base is gone.
  bool* destroyed_;
  char buffer_[kBufferSize];
  size_t len_;
  bool ignore_data_;
  bool chunk_data_;
  HttpHeaderMap::iterator header_;
};

}  // namespace talk_base
