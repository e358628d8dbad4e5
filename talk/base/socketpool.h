#pragma once
// Stream pools hand out connected byte streams by remote address and take
// them back when a transaction is done, so connections can be reused.
//
// A pool, its streams and their events belong to one thread; nothing locks.
// A stream handed out is the caller's until returned; the caller returns
// every stream it got, open or closed, and never deletes it.

#include <deque>
#include <list>
#include <string>
#include <utility>

#include "talk/base/logging.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"

namespace talk_base {

class AsyncSocket;
class LoggingAdapter;
class SocketFactory;
class SocketStream;
class StreamInterface;

class StreamPool {
 public:
  virtual ~StreamPool() {}
  // Null on failure; *err (when given) is 0 on success, else the failure.
  virtual StreamInterface* RequestConnectedStream(const SocketAddress& remote,
                                                  int* err) = 0;
  virtual void ReturnConnectedStream(StreamInterface* stream) = 0;
};

// A new TCP connection every time; returned streams are deleted.
class NewSocketPool : public StreamPool {
 public:
  explicit NewSocketPool(SocketFactory* factory);
  ~NewSocketPool() override;

  StreamInterface* RequestConnectedStream(const SocketAddress& remote,
                                          int* err) override;
  void ReturnConnectedStream(StreamInterface* stream) override;

 private:
  SocketFactory* factory_;
};

// One connection, kept open and reused for the same address; one caller at
// a time. An idle connection that the peer closes or writes to is closed.
class ReuseSocketPool : public StreamPool, public sigslot::has_slots<> {
 public:
  explicit ReuseSocketPool(SocketFactory* factory);
  ~ReuseSocketPool() override;

  StreamInterface* RequestConnectedStream(const SocketAddress& remote,
                                          int* err) override;
  void ReturnConnectedStream(StreamInterface* stream) override;

 private:
  void OnStreamEvent(StreamInterface* stream, int events, int err);

  SocketFactory* factory_;
  SocketStream* stream_;
  SocketAddress remote_;
  bool checked_out_;
};

// Keeps returned open streams per address over another pool (not owned)
// and hands them out again before asking it.
class StreamCache : public StreamPool, public sigslot::has_slots<> {
 public:
  explicit StreamCache(StreamPool* pool);
  ~StreamCache() override;

  StreamInterface* RequestConnectedStream(const SocketAddress& remote,
                                          int* err) override;
  void ReturnConnectedStream(StreamInterface* stream) override;

 private:
  typedef std::pair<SocketAddress, StreamInterface*> ConnectedStream;
  typedef std::list<ConnectedStream> ConnectedList;

  void OnStreamEvent(StreamInterface* stream, int events, int err);

  StreamPool* pool_;
  ConnectedList active_;
  ConnectedList cached_;
};

// Wraps every stream of another pool (not owned) in a traffic-logging
// adapter; adapters are recycled.
class LoggingPoolAdapter : public StreamPool {
 public:
  LoggingPoolAdapter(StreamPool* pool, LoggingSeverity level,
                     const std::string& label, bool binary_mode);
  ~LoggingPoolAdapter() override;

  StreamInterface* RequestConnectedStream(const SocketAddress& remote,
                                          int* err) override;
  void ReturnConnectedStream(StreamInterface* stream) override;

 private:
  StreamPool* pool_;
  LoggingSeverity level_;
  std::string label_;
  bool binary_mode_;
  std::deque<LoggingAdapter*> recycle_bin_;
};

}  // namespace talk_base
