#pragma once

#include <stddef.h>

#include <string>

#include "talk/base/basictypes.h"
#include "talk/base/sigslot.h"
#include "talk/base/socket.h"

namespace cricket {

class Candidate;
class P2PTransportChannel;

// A named channel of a transport as its users see it: packets out, packets
// and state changes in. Signals fire on the transport's worker thread, except
// SignalDestroyed, which the session layer fires on its own thread just
// before it deletes a channel handle. In this system all of these threads
// are the login thread.
class TransportChannel : public sigslot::has_slots<> {
 public:
  TransportChannel(const std::string& name, const std::string& content_type)
      : name_(name), content_type_(content_type), readable_(false), writable_(false) {}
  ~TransportChannel() override {}

  const std::string& session_id() const { return session_id_; }
  void set_session_id(const std::string& id) { session_id_ = id; }
  const std::string& name() const { return name_; }
  const std::string& content_type() const { return content_type_; }
  bool readable() const { return readable_; }
  bool writable() const { return writable_; }

  // The bytes sent, or -1 with the reason in GetError().
  virtual int SendPacket(const char* data, size_t len) = 0;
  virtual int SetOption(talk_base::Socket::Option opt, int value) = 0;
  virtual int GetError() = 0;
  // The P2P channel behind this one, or null.
  virtual P2PTransportChannel* GetP2PChannel() { return nullptr; }

  sigslot::signal1<TransportChannel*> SignalReadableState;
  sigslot::signal1<TransportChannel*> SignalWritableState;
  sigslot::signal3<TransportChannel*, const char*, size_t> SignalReadPacket;
  // The channel now sends to another remote candidate.
  sigslot::signal2<TransportChannel*, const Candidate&> SignalRouteChange;
  // The channel carries packets again after an outage that left it
  // writable: the route it sends on answers again after a silence of
  // seconds, or it moved off a route that had stopped answering onto one
  // that answers. What was sent meanwhile is lost and may go again at once.
  sigslot::signal1<TransportChannel*> SignalRouteRestored;
  sigslot::signal1<TransportChannel*> SignalDestroyed;

  // "Channel[" name "|" R-or-_ W-or-_ "]".
  std::string ToString() const;

 protected:
  // Store the flag and fire the state signal only on a change.
  void set_readable(bool readable);
  void set_writable(bool writable);

 private:
  std::string session_id_;
  std::string name_;
  std::string content_type_;
  bool readable_;
  bool writable_;

  TransportChannel(const TransportChannel&) = delete;
  TransportChannel& operator=(const TransportChannel&) = delete;
};

}  // namespace cricket
