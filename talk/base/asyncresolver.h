#pragma once

#include <netdb.h>

#include "talk/base/signalthread.h"
#include "talk/base/socketaddress.h"

namespace talk_base {

// Resolves a host name to an IPv4 address on a worker thread. Set the
// address, connect SignalWorkDone, Start; in the slot read error() and
// address(). Give it up with Destroy or Release (never delete it).
class AsyncResolver : public SignalThread {
 public:
  AsyncResolver();

  // The host name and port to resolve; owner thread, before Start.
  void set_address(const SocketAddress& address) { addr_ = address; }
  // After success the IP is set (the first address found); after a
  // failure it is unchanged.
  const SocketAddress& address() const { return addr_; }
  // 0 on success, else the host look-up error.
  int error() const { return error_; }

 protected:
  virtual ~AsyncResolver();
  virtual void DoWork() override;
  virtual void OnWorkDone() override;

 private:
  SocketAddress addr_;
  hostent* result_;
  int error_;
};

}  // namespace talk_base
