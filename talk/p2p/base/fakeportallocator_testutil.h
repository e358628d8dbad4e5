#pragma once

#include <memory>
#include <string>
#include <vector>

#include "talk/base/messagehandler.h"
#include "talk/base/network.h"
#include "talk/base/sigslot.h"
#include "talk/p2p/base/port.h"
#include "talk/p2p/base/portallocator.h"

namespace cricket {
namespace testing {

class FakePortAllocatorSession;

// A network list the test sets. Like the real manager, a new user learns of
// the list on a later turn of the starting thread; a changed list is
// reported at once. Networks stay valid while the manager lives.
class FakeNetworkManager : public talk_base::NetworkManagerBase,
                           public talk_base::MessageHandler {
 public:
  struct Entry {
    std::string name;
    talk_base::IPAddress ip;
  };
  // Replaces the list; an entry whose name was listed before keeps its
  // Network object (with the new IP), as the real scan does.
  void SetNetworks(const std::vector<Entry>& entries);

  void StartUpdating() override;
  void StopUpdating() override { --start_count; }
  void OnMessage(talk_base::Message* msg) override;

  int start_count = 0;
};

// What a fake allocator made; shared with its sessions, so that it can
// still be read after the allocator (whose destruction may end sessions)
// is gone.
struct FakeSessionTally {
  // The sessions still alive, in order of creation.
  std::vector<FakePortAllocatorSession*> sessions;
  int made = 0;
  int deleted = 0;
  int alive() const { return made - deleted; }
};

// An allocator session that gathers nothing by itself: the test hands it
// ports and candidates, which it reports as a real session would, and reads
// back which calls the channel made. It owns the ports it was given (as a
// real session does) until they delete themselves. One thread.
class FakePortAllocatorSession : public PortAllocatorSession {
 public:
  FakePortAllocatorSession(std::shared_ptr<FakeSessionTally> tally,
                           const std::string& name,
                           const std::string& session_type, uint32 flags);
  ~FakePortAllocatorSession() override;

  void GetInitialPorts() override { ++initial_ports_calls; }
  void StartGetAllPorts() override { running = true; }
  void StopGetAllPorts() override { running = false; }
  bool IsGettingAllPorts() override { return running; }

  // Takes `port` over, names it after the session and reports it ready.
  void AddPort(Port* port);
  // Reports candidates ready.
  void AddCandidates(const std::vector<Candidate>& candidates) {
    SignalCandidatesReady(this, candidates);
  }
  // Ports given and not yet gone.
  const std::vector<Port*>& ports() const { return ports_; }

  int initial_ports_calls = 0;
  bool running = false;

 private:
  void OnPortDestroyed(Port* port);

  std::shared_ptr<FakeSessionTally> tally_;
  std::vector<Port*> ports_;  // owned
};

// Makes fake sessions and keeps count of them.
class FakePortAllocator : public PortAllocator {
 public:
  FakePortAllocator() : tally_(std::make_shared<FakeSessionTally>()) {}

  using PortAllocator::CreateSession;
  PortAllocatorSession* CreateSession(const std::string& name,
                                      const std::string& session_type) override;

  const std::shared_ptr<FakeSessionTally>& tally() const { return tally_; }
  // The latest session still alive, or null.
  FakePortAllocatorSession* last_session() const {
    return tally_->sessions.empty() ? nullptr : tally_->sessions.back();
  }

 private:
  std::shared_ptr<FakeSessionTally> tally_;
};

}  // namespace testing
}  // namespace cricket
