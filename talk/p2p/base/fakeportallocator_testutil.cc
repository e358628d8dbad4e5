/*
 * Test doubles for port gathering: a network manager whose list the test sets and whose change
 * signal comes on a later message, and allocator sessions that count themselves into a
 * `FakeSessionTally` shared with their allocator and report ports and candidates only when the
 * test hands them over.
 */
#include "talk/p2p/base/fakeportallocator_testutil.h"

#include <algorithm>

#include "talk/base/thread.h"

namespace cricket {
namespace testing {

void FakeNetworkManager::SetNetworks(const std::vector<Entry>& entries) {
  talk_base::NetworkList list;
  for (const Entry& e : entries)
    list.push_back(new talk_base::Network(e.name, e.name + " test", e.ip));
  MergeNetworkList(list);
}

void FakeNetworkManager::StartUpdating() {
  ++start_count;
  // The signal waits for this thread's next turn.
  talk_base::Thread::Current()->Post(this);
}

void FakeNetworkManager::OnMessage(talk_base::Message*) {
  // Using a count means two starts and one stop still signal, and a stop before the message runs
  // suppresses it.
  if (start_count > 0) SignalNetworksChanged();
}

FakePortAllocatorSession::FakePortAllocatorSession(
    std::shared_ptr<FakeSessionTally> tally, const std::string& name,
    const std::string& session_type, uint32 flags)
    : PortAllocatorSession(name, session_type, flags), tally_(tally) {
  ++tally_->made;
  tally_->sessions.push_back(this);
}

FakePortAllocatorSession::~FakePortAllocatorSession() {
  std::vector<Port*> ports;
  // If deleting a port fires `SignalDestroyed`, `OnPortDestroyed` finds `ports_` empty and does
  // nothing, so the loop never walks a vector being erased.
  ports.swap(ports_);
  for (Port* port : ports) delete port;
  ++tally_->deleted;
  auto& sessions = tally_->sessions;
  sessions.erase(std::remove(sessions.begin(), sessions.end(), this),
                 sessions.end());
}

void FakePortAllocatorSession::AddPort(Port* port) {
  // Name and generation are set before `SignalPortReady`, so listeners see them.
  port->set_name(name());
  port->set_generation(generation());
  ports_.push_back(port);
  port->SignalDestroyed.connect(this, &FakePortAllocatorSession::OnPortDestroyed);
  SignalPortReady(this, port);
}

void FakePortAllocatorSession::OnPortDestroyed(Port* port) {
  auto it = std::find(ports_.begin(), ports_.end(), port);
  // A port that is not in the list is ignored.
  if (it != ports_.end()) ports_.erase(it);
}

PortAllocatorSession* FakePortAllocator::CreateSession(
    const std::string& name, const std::string& session_type) {
  // Every session shares the allocator's tally and takes its current flags.
  return new FakePortAllocatorSession(tally_, name, session_type, flags());
}

}  // namespace testing
}  // namespace cricket
