#pragma once

#include "talk/base/sigslot.h"

namespace talk_base {

// A descriptor (not a socket) watched by a socket server; its signals come on
// the server's thread. A requested readiness is reported on every pass while
// it lasts.
class AsyncFile {
 public:
  AsyncFile() {}
  virtual ~AsyncFile() {}

  virtual bool readable() = 0;
  virtual void set_readable(bool value) = 0;
  virtual bool writable() = 0;
  virtual void set_writable(bool value) = 0;

  sigslot::signal1<AsyncFile*> SignalReadEvent;
  sigslot::signal1<AsyncFile*> SignalWriteEvent;
  sigslot::signal2<AsyncFile*, int> SignalCloseEvent;
};

}  // namespace talk_base
