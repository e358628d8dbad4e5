#include "talk/p2p/base/fakeportallocator_testutil.h"

#include <algorithm>

namespace cricket {
namespace testing {

FakePortAllocatorSession::FakePortAllocatorSession(
    std::shared_ptr<FakeSessionTally> tally, const std::string& name,
    const std::string& session_type, uint32 flags)
    : PortAllocatorSession(name, session_type, flags), tally_(tally) {
  ++tally_->made;
  tally_->sessions.push_back(this);
}

FakePortAllocatorSession::~FakePortAllocatorSession() {
  std::vector<Port*> ports;
  ports.swap(ports_);
  for (Port* port : ports) delete port;
  ++tally_->deleted;
  auto& sessions = tally_->sessions;
  sessions.erase(std::remove(sessions.begin(), sessions.end(), this),
                 sessions.end());
}

void FakePortAllocatorSession::AddPort(Port* port) {
  port->set_name(name());
  port->set_generation(generation());
  ports_.push_back(port);
  port->SignalDestroyed.connect(this, &FakePortAllocatorSession::OnPortDestroyed);
  SignalPortReady(this, port);
}

void FakePortAllocatorSession::OnPortDestroyed(Port* port) {
  auto it = std::find(ports_.begin(), ports_.end(), port);
  if (it != ports_.end()) ports_.erase(it);
}

PortAllocatorSession* FakePortAllocator::CreateSession(
    const std::string& name, const std::string& session_type) {
  return new FakePortAllocatorSession(tally_, name, session_type, flags());
}

}  // namespace testing
}  // namespace cricket
