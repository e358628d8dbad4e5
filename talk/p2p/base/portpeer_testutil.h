#pragma once

#include <memory>
#include <string>
#include <vector>

#include "talk/base/sigslot.h"
#include "talk/p2p/base/connection.h"
#include "talk/p2p/base/port.h"

namespace cricket {
namespace testing {

// One side of a channel as far as one port goes: a check from an address
// without a connection becomes a connection (learned on this port, with the
// protocol of the port's candidate) and is answered at once; data arriving
// on connections made through it is recorded. Runs on the port's thread.
class PortPeer : public sigslot::has_slots<> {
 public:
  // Takes the port over and prepares its address.
  explicit PortPeer(Port* port);
  ~PortPeer() override;

  Port* port() { return port_.get(); }
  const Candidate& candidate() { return port_->candidates()[0]; }

  // The port's connection to `remote`, or null when it makes none.
  Connection* Connect(const Candidate& remote, Port::CandidateOrigin origin);
  // The port goes, with its connections.
  void Drop();

  // The connection made for the latest check from an unknown address.
  Connection* accepted = nullptr;
  std::vector<std::string> received;

 private:
  void OnUnknownAddress(Port* port, const talk_base::SocketAddress& addr,
                        StunMessage* msg, const std::string& remote_username,
                        bool port_muxed);
  void OnData(Connection* conn, const char* data, size_t size);

  std::unique_ptr<Port> port_;
};

}  // namespace testing
}  // namespace cricket
