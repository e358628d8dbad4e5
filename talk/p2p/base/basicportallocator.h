#pragma once

#include <memory>
#include <string>
#include <vector>

#include "talk/base/messagehandler.h"
#include "talk/base/network.h"
#include "talk/base/packetsocketfactory.h"
#include "talk/base/protocoltype.h"
#include "talk/base/socketaddress.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/portallocator.h"

namespace cricket {

class AllocationSequence;
class Connection;

// The allocation phases in the order they run on a network. The earliest
// phase whose candidates ever gave a writable connection is learnt by the
// allocator; later sequences then run every phase up to it at once.
enum {
  PHASE_TCP = 0,
  PHASE_UDP = 1,
  PHASE_RELAY = 2,
  PHASE_SSLTCP = 3,
  kNumPhases = 4,
};

// The STUN server and relay servers one allocation pass works with. A
// session keeps every configuration it received (it travels as the payload
// of the session's configuration message); new sequences use the last one.
struct PortConfiguration : public talk_base::MessageData {
  typedef std::vector<ProtocolAddress> PortList;
  struct RelayServer {
    PortList ports;
    // Added to the relay ports' base preference.
    float pref_modifier = 0.0f;
  };
  typedef std::vector<RelayServer> RelayList;

  PortConfiguration(const talk_base::SocketAddress& stun_address,
                    const std::string& username, const std::string& password,
                    const std::string& magic_cookie);

  // Appends one relay server.
  void AddRelay(const PortList& ports, float pref_modifier);
  // Resolves a STUN host name in place, blocking; false (logged) on failure.
  bool ResolveStunAddress();
  // Whether any address of `relay` uses `type`.
  bool SupportsProtocol(const RelayServer& relay, ProtocolType type) const;

  talk_base::SocketAddress stun_address;
  // Every relay port gets these; the username and password are replaced by
  // fresh random ones before each relay port is made.
  std::string username;
  std::string password;
  std::string magic_cookie;
  RelayList relays;
};

// The allocator that gathers, per network interface, TCP, UDP and STUN,
// relay and SSL-TCP candidates in timed phases. It must outlive its
// sessions; all of them run on one thread (the network thread), which also
// owns the learnt phase they share.
class BasicPortAllocator : public PortAllocator {
 public:
  // `socket_factory` must not be null; neither pointer is owned.
  BasicPortAllocator(talk_base::NetworkManager* network_manager,
                     talk_base::PacketSocketFactory* socket_factory);
  // Each session makes its own socket factory.
  explicit BasicPortAllocator(talk_base::NetworkManager* network_manager);
  // Each session makes its own socket factory; the addresses make up the
  // basic configuration of every session.
  BasicPortAllocator(talk_base::NetworkManager* network_manager,
                     const talk_base::SocketAddress& stun_address,
                     const talk_base::SocketAddress& relay_address_udp,
                     const talk_base::SocketAddress& relay_address_tcp,
                     const talk_base::SocketAddress& relay_address_ssl);
  ~BasicPortAllocator() override;

  talk_base::NetworkManager* network_manager() { return network_manager_; }
  // Null when each session makes its own.
  talk_base::PacketSocketFactory* socket_factory() { return socket_factory_; }
  const talk_base::SocketAddress& stun_address() const { return stun_address_; }
  const talk_base::SocketAddress& relay_address_udp() const {
    return relay_address_udp_;
  }
  const talk_base::SocketAddress& relay_address_tcp() const {
    return relay_address_tcp_;
  }
  const talk_base::SocketAddress& relay_address_ssl() const {
    return relay_address_ssl_;
  }
  bool allow_tcp_listen() const { return allow_tcp_listen_; }

  // The learnt phase; without one, PHASE_RELAY behind an HTTPS or unknown
  // proxy (only relayed paths get through those), otherwise -1.
  int best_writable_phase() const;
  // Learns `phase` when it is earlier than what is known; never rises.
  void AddWritablePhase(int phase);

  using PortAllocator::CreateSession;
  PortAllocatorSession* CreateSession(const std::string& name,
                                      const std::string& session_type) override;

 private:
  void Construct();

  talk_base::NetworkManager* network_manager_;
  talk_base::PacketSocketFactory* socket_factory_;
  talk_base::SocketAddress stun_address_;
  talk_base::SocketAddress relay_address_udp_;
  talk_base::SocketAddress relay_address_tcp_;
  talk_base::SocketAddress relay_address_ssl_;
  int best_writable_phase_;
  bool allow_tcp_listen_;
};

// Gathers one channel's ports: one allocation sequence per network (more
// when a later configuration adds what earlier sequences lacked), each
// running the phases on the schedule the allocator's learnt phase allows.
// Ports report ready once; candidates go out only for protocols their
// sequence has enabled, the rest when the protocol is enabled.
//
// Made on the network thread (the thread that then calls GetInitialPorts);
// every other call, message and signal runs there. The session owns its
// ports, configurations and sequences; destroying it drops its queued
// messages and deletes them all.
class BasicPortAllocatorSession : public PortAllocatorSession,
                                  public talk_base::MessageHandler {
 public:
  BasicPortAllocatorSession(BasicPortAllocator* allocator,
                            const std::string& name,
                            const std::string& session_type);
  ~BasicPortAllocatorSession() override;

  virtual BasicPortAllocator* allocator() { return allocator_; }
  // Null before GetInitialPorts.
  talk_base::Thread* network_thread() { return network_thread_; }
  talk_base::PacketSocketFactory* socket_factory() { return socket_factory_; }

  void GetInitialPorts() override;
  void StartGetAllPorts() override;
  void StopGetAllPorts() override;
  bool IsGettingAllPorts() override { return running_; }

  void OnMessage(talk_base::Message* msg) override;

  // Message ids of the session (the sequences use MSG_ALLOCATION_PHASE).
  enum {
    MSG_CONFIG_START = 1,
    MSG_CONFIG_READY = 2,
    MSG_ALLOCATE = 3,
    MSG_ALLOCATION_PHASE = 4,
    MSG_SHAKE = 5,
  };

 protected:
  // Produces the session's configurations, each through ConfigReady.
  virtual void GetPortConfigurations();
  // Queues `config` for the session, which takes it over.
  virtual void ConfigReady(PortConfiguration* config);

 private:
  friend class AllocationSequence;

  struct PortData {
    Port* port;                    // owned
    AllocationSequence* sequence;  // the sequence that made it
    bool ready;
    bool operator==(Port* rhs) const { return port == rhs; }
  };

  void OnConfigReady(PortConfiguration* config);
  void AllocatePorts();
  void OnAllocate();
  void DoAllocate();
  void OnNetworksChanged();
  void DisableEquivalentPhases(talk_base::Network* network,
                               PortConfiguration* config, uint32* flags);
  void OnShake();

  // Called by the sequences.
  void AddAllocatedPort(Port* port, AllocationSequence* seq, float pref,
                        bool prepare_address);
  void OnProtocolEnabled(AllocationSequence* seq, ProtocolType proto);

  void OnAddressReady(Port* port);
  void OnPortDestroyed(Port* port);
  void OnConnectionCreated(Port* port, Connection* conn);
  void OnConnectionStateChange(Connection* conn);

  BasicPortAllocator* allocator_;
  talk_base::Thread* network_thread_;
  std::unique_ptr<talk_base::PacketSocketFactory> owned_socket_factory_;
  talk_base::PacketSocketFactory* socket_factory_;
  bool allocation_started_;
  bool network_manager_started_;
  bool running_;
  std::vector<PortConfiguration*> configs_;    // owned
  std::vector<AllocationSequence*> sequences_;  // owned
  std::vector<PortData> ports_;

  DISALLOW_COPY_AND_ASSIGN(BasicPortAllocatorSession);
};

// The phases on one network (one IP of it) with one configuration. Made,
// driven and deleted by its session, on the session's network thread; it
// runs step 0 while being made, and one step every 3000 ms while running.
class AllocationSequence : public talk_base::MessageHandler {
 public:
  AllocationSequence(BasicPortAllocatorSession* session,
                     talk_base::Network* network, PortConfiguration* config,
                     uint32 flags);
  ~AllocationSequence() override;

  // Widens `flags` with what this sequence already covers of `network`
  // under `config`.
  void DisableEquivalentPhases(talk_base::Network* network,
                               PortConfiguration* config, uint32* flags);

  void Start();
  void Stop();
  bool running() const { return running_; }
  uint32 flags() const { return flags_; }
  talk_base::Network* network() const { return network_; }
  // The step that runs next.
  int step() const { return step_; }

  void EnableProtocol(ProtocolType proto);
  bool ProtocolEnabled(ProtocolType proto) const;

  // One allocation step; null `msg` for step 0, run by the constructor.
  void OnMessage(talk_base::Message* msg) override;

 private:
  void CreateTCPPorts();
  void CreateUDPPorts();
  void CreateStunPorts();
  void CreateRelayPorts();

  BasicPortAllocatorSession* session_;
  talk_base::Network* network_;
  talk_base::IPAddress ip_;
  PortConfiguration* config_;
  bool running_;
  int step_;
  int step_of_phase_[kNumPhases];
  uint32 flags_;
  std::vector<ProtocolType> protocols_;
};

}  // namespace cricket
