#pragma once

#include <cstddef>

#include "talk/base/sigslot.h"

namespace talk_base {
class SocketAddress;
}

namespace buzz {

// The transport under the XMPP client: connect, read, write and close, with
// signals for the events. Used on one thread.
class AsyncSocket {
 public:
  // Values of state().
  static const int STATE_CLOSED = 0;
  static const int STATE_OPEN = 3;

  virtual ~AsyncSocket() {}
  virtual int state() = 0;
  virtual int error() = 0;  // 0: none
  virtual int GetError() = 0;

  // True when the connection attempt is under way or done.
  virtual bool Connect(const talk_base::SocketAddress& addr) = 0;
  // True with *len_read set when bytes were read.
  virtual bool Read(char* data, size_t len, size_t* len_read) = 0;
  virtual bool Write(const char* data, size_t len) = 0;
  // True when an open connection was closed now.
  virtual bool Close() = 0;

  sigslot::signal0<> SignalConnected;
  sigslot::signal0<> SignalTlsConnected;
  sigslot::signal0<> SignalClosed;
  sigslot::signal0<> SignalRead;
  sigslot::signal0<> SignalError;
};

}  // namespace buzz
