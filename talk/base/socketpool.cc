/*
 * Four stream pools that hand out connected TCP byte streams built as SocketStreams over sockets
 * from a SocketFactory. NewSocketPool makes a new socket for every request and disposes of
 * returned streams on the current thread's queue. ReuseSocketPool keeps a single stream,
 * reconnecting it when the address changes or it is no longer open, and listens to it only while
 * it is idle. StreamCache sits over another pool, moving streams between an active list and a
 * cached list keyed by address, and gives cached streams back to that pool once they close.
 * LoggingPoolAdapter wraps each stream of its inner pool in a LoggingAdapter and reuses the
 * adapters after they are returned.
 */
#include "talk/base/socketpool.h"

#include <sys/socket.h>

#include <iomanip>
#include <sstream>

#include "talk/base/asyncsocket.h"
#include "talk/base/common.h"
#include "talk/base/loggingadapter.h"
#include "talk/base/socketfactory.h"
#include "talk/base/socketstream.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"

namespace talk_base {

//////////////////////////////////////////////////////////////////////
// NewSocketPool
//////////////////////////////////////////////////////////////////////

NewSocketPool::NewSocketPool(SocketFactory* factory) : factory_(factory) {}

NewSocketPool::~NewSocketPool() {}

StreamInterface* NewSocketPool::RequestConnectedStream(
    const SocketAddress& remote, int* err) {
  AsyncSocket* socket = factory_->CreateAsyncSocket(SOCK_STREAM);
  if (!socket) {
    // Debug builds stop here; release builds report -1 and return null.
    ASSERT(false);
    if (err)
      *err = -1;
    return nullptr;
  }
  // A connect that is still in progress fails with a blocking state, and that counts as success,
  // so the stream can come back SS_OPENING; the socket is deleted on a real failure because no
  // stream owns it yet.
  if ((socket->Connect(remote) != 0) && !socket->IsBlocking()) {
    if (err)
      *err = socket->GetError();
    delete socket;
    return nullptr;
  }
  if (err)
    *err = 0;
  return new SocketStream(socket);
}

// Deleting the stream also deletes its socket, because SocketStream owns the socket it wraps.
void NewSocketPool::ReturnConnectedStream(StreamInterface* stream) {
  // Deleted after the current call chain has unwound.
  Thread::Current()->Dispose(stream);
}

//////////////////////////////////////////////////////////////////////
// ReuseSocketPool
//////////////////////////////////////////////////////////////////////

ReuseSocketPool::ReuseSocketPool(SocketFactory* factory)
    : factory_(factory), stream_(nullptr), checked_out_(false) {}

// Deletes the one stream and, through it, its socket.
ReuseSocketPool::~ReuseSocketPool() {
  ASSERT(!checked_out_);
  delete stream_;
}

StreamInterface* ReuseSocketPool::RequestConnectedStream(
    const SocketAddress& remote, int* err) {
  // Only one caller at a time.
  ASSERT(!checked_out_);
  // The stream is made lazily on the first request; if the factory fails, stream_ stays null and
  // the next request tries again.
  if (!stream_) {
    LOG_F(LS_VERBOSE) << "Creating new socket";
    AsyncSocket* socket = factory_->CreateAsyncSocket(SOCK_STREAM);
    if (!socket) {
      ASSERT(false);
      if (err)
        *err = -1;
      return nullptr;
    }
    stream_ = new SocketStream(socket);
  }
  // An open stream is reused only for an equal address; a stream that is still opening, or one
  // open to another address, is closed and reconnected.
  if ((stream_->GetState() == SS_OPEN) && (remote == remote_)) {
    LOG_F(LS_VERBOSE) << "Reusing connection to: " << remote_;
  } else {
    remote_ = remote;
    // The same SocketStream and socket are reused: Close first so that Connect starts from a
    // closed socket.
    stream_->Close();
    if ((stream_->GetSocket()->Connect(remote_) != 0) &&
        !stream_->GetSocket()->IsBlocking()) {
      if (err)
        *err = stream_->GetSocket()->GetError();
      // On failure stream_ is kept, checked_out_ stays false and *err carries the socket's error.
      return nullptr;
    } else {
      LOG_F(LS_VERBOSE) << "Opening connection to: " << remote_;
    }
  }
  // While lent out, the borrower owns the stream's events; listening resumes on return.
  stream_->SignalEvent.disconnect(this);
  checked_out_ = true;
  if (err)
    *err = 0;
  return stream_;
}

void ReuseSocketPool::ReturnConnectedStream(StreamInterface* stream) {
  ASSERT(stream == stream_);
  ASSERT(checked_out_);
  // From now on any traffic on the idle stream reaches OnStreamEvent.
  stream_->SignalEvent.connect(this, &ReuseSocketPool::OnStreamEvent);
  checked_out_ = false;
}

void ReuseSocketPool::OnStreamEvent(StreamInterface* stream, int events,
                                    int err) {
  ASSERT(stream == stream_);
  // An event still being delivered when the stream was lent out again
  // belongs to the borrower.
  if (checked_out_)
    return;
  // A stream written to just before its return may still report that it
  // is writable.
  if (events == SE_WRITE) {
    // Only a bare write event is ignored; write combined with read or close falls through.
    LOG_F(LS_VERBOSE) << "Pooled Socket unexpectedly writable: ignoring";
    return;
  }
  // Nobody can read what the peer sends now: the connection is of no more
  // use. The next request reconnects.
  ASSERT(0 != (events & (SE_READ | SE_CLOSE)));
  if (0 != (events & SE_CLOSE)) {
    LOG_F(LS_VERBOSE) << "Connection closed with error: " << err;
  } else {
    LOG_F(LS_VERBOSE) << "Pooled Socket unexpectedly readable: closing";
  }
  // The stream stays in the pool but is closed; the next request sees it is not open and
  // reconnects.
  stream_->Close();
}

//////////////////////////////////////////////////////////////////////
// StreamCache
//////////////////////////////////////////////////////////////////////

StreamCache::StreamCache(StreamPool* pool) : pool_(pool) { ASSERT(pool_); }

// Streams still lent out and cached ones alike are deleted here directly, not handed back to
// pool_.
StreamCache::~StreamCache() {
  for (ConnectedList::iterator it = active_.begin(); it != active_.end();
       ++it) {
    delete it->second;
  }
  for (ConnectedList::iterator it = cached_.begin(); it != cached_.end();
       ++it) {
    delete it->second;
  }
}

StreamInterface* StreamCache::RequestConnectedStream(
    const SocketAddress& remote, int* err) {
  LOG_F(LS_VERBOSE) << "(" << remote << ")";
  // Linear search by SocketAddress equality; the first cached match wins.
  for (ConnectedList::iterator it = cached_.begin(); it != cached_.end();
       ++it) {
    if (remote == it->first) {
      // Stop watching first, so that a close on a stream now lent out is not handled as a cached
      // stream's close.
      it->second->SignalEvent.disconnect(this);
      // The element is copied to the active list before erase invalidates the iterator, and the
      // method returns before the loop advances.
      active_.push_front(*it);
      cached_.erase(it);
      if (err)
        *err = 0;
      LOG_F(LS_VERBOSE) << "Providing cached stream";
      return active_.front().second;
    }
  }
  // On a miss pool_ fills *err; nothing is recorded when it fails.
  if (StreamInterface* stream = pool_->RequestConnectedStream(remote, err)) {
    active_.push_front(ConnectedStream(remote, stream));
    LOG_F(LS_VERBOSE) << "Providing new stream";
    return active_.front().second;
  }
  return nullptr;
}

void StreamCache::ReturnConnectedStream(StreamInterface* stream) {
  for (ConnectedList::iterator it = active_.begin(); it != active_.end();
       ++it) {
    if (stream == it->second) {
      LOG_F(LS_VERBOSE) << "(" << it->first << ")";
      // Closed streams go straight back to pool_ (NewSocketPool disposes of them); only open ones
      // are cached and watched.
      if (stream->GetState() == SS_CLOSED) {
        LOG_F(LS_VERBOSE) << "Returning closed stream";
        pool_->ReturnConnectedStream(it->second);
      } else {
        stream->SignalEvent.connect(this, &StreamCache::OnStreamEvent);
        LOG_F(LS_VERBOSE) << "Caching stream";
        cached_.push_front(*it);
      }
      active_.erase(it);
      return;
    }
  }
  // A stream this cache did not lend out: debug builds stop, release builds ignore it.
  ASSERT(false);
}

void StreamCache::OnStreamEvent(StreamInterface* stream, int events,
                                int err) {
  // Only a close matters for a cached stream; reads and writes on it are logged and left alone.
  if ((events & SE_CLOSE) == 0) {
    LOG_F(LS_WARNING) << "(" << events << ", " << err
                      << ") received non-close event";
    return;
  }
  for (ConnectedList::iterator it = cached_.begin(); it != cached_.end();
       ++it) {
    if (stream == it->second) {
      LOG_F(LS_VERBOSE) << "(" << it->first << ")";
      LOG_F(LS_VERBOSE) << "Returning closed stream";
      // Disconnect before giving the stream back, because pool_ may delete it.
      stream->SignalEvent.disconnect(this);
      pool_->ReturnConnectedStream(it->second);
      cached_.erase(it);
      return;
    }
  }
  ASSERT(false);
}

//////////////////////////////////////////////////////////////////////
// LoggingPoolAdapter
//////////////////////////////////////////////////////////////////////

LoggingPoolAdapter::LoggingPoolAdapter(StreamPool* pool,
                                       LoggingSeverity level,
                                       const std::string& label,
                                       bool binary_mode)
    : pool_(pool),
      level_(level),
      label_(label),
      binary_mode_(binary_mode) {}

// Only idle adapters are deleted here; adapters still lent out are not tracked.
LoggingPoolAdapter::~LoggingPoolAdapter() {
  for (LoggingAdapter* adapter : recycle_bin_)
    delete adapter;
}

StreamInterface* LoggingPoolAdapter::RequestConnectedStream(
    const SocketAddress& remote, int* err) {
  StreamInterface* stream = pool_->RequestConnectedStream(remote, err);
  if (!stream)
    return nullptr;
  ASSERT(SS_CLOSED != stream->GetState());
  std::stringstream ss;
  // The label is the pool label plus the stream's pointer in hex, zero-padded to at least 8
  // digits: label "pool" with pointer 0x1a2b gives "pool(0x00001a2b)".
  ss << label_ << "(0x" << std::setfill('0') << std::hex << std::setw(8)
     << reinterpret_cast<uintptr_t>(stream) << ")";
  LOG_V(level_) << ss.str()
                << ((SS_OPEN == stream->GetState()) ? " Connected"
                                                    : " Connecting")
                << " to " << remote;
  // With no idle adapter a new one is made; otherwise the oldest recycled one gets the new label
  // and then wraps the stream.
  if (recycle_bin_.empty())
    return new LoggingAdapter(stream, level_, ss.str(), binary_mode_);
  LoggingAdapter* logging = recycle_bin_.front();
  recycle_bin_.pop_front();
  logging->set_label(ss.str());
  logging->Attach(stream);
  return logging;
}

void LoggingPoolAdapter::ReturnConnectedStream(StreamInterface* stream) {
  // The stream must be one that this adapter pool handed out. The inner stream goes back to pool_
  // before the adapter waits for reuse, which is why a second request can return the same adapter
  // pointer.
  LoggingAdapter* logging = static_cast<LoggingAdapter*>(stream);
  pool_->ReturnConnectedStream(logging->Detach());
  recycle_bin_.push_back(logging);
}

}  // namespace talk_base
