/*
 * Gathers a channel's local, STUN and relay ports on each network interface. The allocator holds
 * the server addresses and the earliest phase that has given a writable connection. Each session
 * works on its network thread: it posts a configuration, waits for both its first MSG_ALLOCATE and
 * a networks-changed signal, then creates one AllocationSequence per network. A sequence runs the
 * phases in steps 3000 ms apart, makes ports through the session's AddAllocatedPort and enables
 * protocols, which releases the matching candidates of ready ports. Writable connections report
 * their local candidate's phase back to the allocator, so later sequences start more phases in
 * step 0.
 */
#include "talk/p2p/base/basicportallocator.h"

#include <algorithm>

#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/common.h"
#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/p2p/base/connection.h"
#include "talk/p2p/base/relayport.h"
#include "talk/p2p/base/stunport.h"
#include "talk/p2p/base/tcpport.h"
#include "talk/p2p/base/udpport.h"
#include "talk/rk_extend/rk_extend_vars.h"

namespace cricket {

namespace {

// Indexed by the PHASE_ values, so the order must follow that enum; used only in log lines.
const char* const PHASE_NAMES[kNumPhases] = {"Tcp", "Udp", "Relay", "SslTcp"};

// SSL-TCP has no bit here. A sequence whose flags hold all four bits would make no port, so
// DoAllocate skips it and DisableEquivalentPhases stops early.
const uint32 DISABLE_ALL_PHASES = ALLOCATOR_DISABLE_UDP |
                                  ALLOCATOR_DISABLE_STUN |
                                  ALLOCATOR_DISABLE_RELAY |
                                  ALLOCATOR_DISABLE_TCP;

// Re-allocation passes while running, and the step between phases.
const int kAllocatePeriod = 250;
// Both are milliseconds for PostDelayed. A phase p after the learnt phase runs (p - learnt) steps
// after step 0, about 3 s apart while the sequence runs.
const int kPhaseStep = 3000;

// Preferences of the port kinds; relay ports add their server's modifier.
const float kPrefUdp = 1.0f;
const float kPrefStun = 0.9f;
// TCP ports get the highest preference here. Relay ports get 0.5 plus their server's modifier,
// which is 0.5 for the configuration this file builds.
const float kPrefTcp = 1.5f;
const float kPrefRelayBase = 0.5f;

// Characters per random relay username and password.
const size_t kRelayCredentialLength = 16;

// 45 to 90 s: shaking all sessions at one moment would drop every path at
// once.
int ShakeDelay() {
  // CreateRandomId() % 45001 lies in 0..45000, so the delay lies in 45000..90000 ms.
  return static_cast<int>(talk_base::CreateRandomId() % 45001) + 45000;
}

// The phase whose candidates the local candidate came from.
int LocalCandidateToPhase(const Candidate& candidate) {
  ProtocolType proto;
  if (StringToProto(candidate.protocol().c_str(), &proto)) {
    // A local UDP candidate maps to PHASE_UDP and a local TCP one to PHASE_TCP. STUN candidates
    // map to PHASE_UDP. Relay candidates map by their protocol: udp to PHASE_RELAY, tcp to
    // PHASE_TCP, ssltcp to PHASE_SSLTCP.
    if (candidate.type() == LOCAL_PORT_TYPE) {
      if (proto == PROTO_UDP) return PHASE_UDP;
      if (proto == PROTO_TCP) return PHASE_TCP;
    } else if (candidate.type() == STUN_PORT_TYPE) {
      return PHASE_UDP;
    } else if (candidate.type() == RELAY_PORT_TYPE) {
      if (proto == PROTO_UDP) return PHASE_RELAY;
      if (proto == PROTO_TCP) return PHASE_TCP;
      if (proto == PROTO_SSLTCP) return PHASE_SSLTCP;
    }
  }
  // A candidate whose protocol cannot be parsed, or whose type is not handled above, asserts in
  // debug builds and counts as PHASE_UDP.
  ASSERT(false);
  return PHASE_UDP;
}

}  // namespace

// PortConfiguration

PortConfiguration::PortConfiguration(const talk_base::SocketAddress& stun_addr,
                                     const std::string& user,
                                     const std::string& pass,
                                     const std::string& cookie)
    : stun_address(stun_addr), username(user), password(pass),
      magic_cookie(cookie) {}

void PortConfiguration::AddRelay(const PortList& ports, float pref_modifier) {
  RelayServer relay;
  // The port list is stored by value in the new relay entry.
  relay.ports = ports;
  relay.pref_modifier = pref_modifier;
  relays.push_back(relay);
}

bool PortConfiguration::ResolveStunAddress() {
  int err = 0;
  if (!stun_address.ResolveIP(true, &err)) {
    LOG(LS_ERROR) << "Unable to resolve STUN host " << stun_address.hostname()
                  << ".  Error " << err;
    return false;
  }
  return true;
}

bool PortConfiguration::SupportsProtocol(const RelayServer& relay,
                                         ProtocolType type) const {
  for (const ProtocolAddress& addr : relay.ports) {
    if (addr.proto == type) return true;
  }
  return false;
}

// BasicPortAllocator

BasicPortAllocator::BasicPortAllocator(
    talk_base::NetworkManager* network_manager,
    talk_base::PacketSocketFactory* socket_factory)
    : network_manager_(network_manager), socket_factory_(socket_factory) {
  // Only this constructor takes a factory; the other two leave it null, so each session builds its
  // own in GetInitialPorts.
  ASSERT(socket_factory_ != NULL);
  Construct();
}

BasicPortAllocator::BasicPortAllocator(
    talk_base::NetworkManager* network_manager)
    : network_manager_(network_manager), socket_factory_(nullptr) {
  Construct();
}

BasicPortAllocator::BasicPortAllocator(
    talk_base::NetworkManager* network_manager,
    const talk_base::SocketAddress& stun_address,
    const talk_base::SocketAddress& relay_address_udp,
    const talk_base::SocketAddress& relay_address_tcp,
    const talk_base::SocketAddress& relay_address_ssl)
    : network_manager_(network_manager),
      socket_factory_(nullptr),
      stun_address_(stun_address),
      relay_address_udp_(relay_address_udp),
      relay_address_tcp_(relay_address_tcp),
      relay_address_ssl_(relay_address_ssl) {
  Construct();
}

void BasicPortAllocator::Construct() {
  // -1 means nothing has been learnt yet; best_writable_phase then answers from the proxy type.
  best_writable_phase_ = -1;
  allow_tcp_listen_ = true;
}

BasicPortAllocator::~BasicPortAllocator() {}

int BasicPortAllocator::best_writable_phase() const {
  if (best_writable_phase_ != -1) return best_writable_phase_;
  if (proxy().type == talk_base::PROXY_HTTPS ||
      proxy().type == talk_base::PROXY_UNKNOWN)
    return PHASE_RELAY;
  return -1;
}

void BasicPortAllocator::AddWritablePhase(int phase) {
  // Keeps the minimum. For example, after 2 and then 0 the value is 0, and a later 3 leaves it at
  // 0.
  if (best_writable_phase_ == -1 || phase < best_writable_phase_)
    best_writable_phase_ = phase;
}

PortAllocatorSession* BasicPortAllocator::CreateSession(
    const std::string& name, const std::string& session_type) {
  // The session is created on the heap and handed to the caller; the allocator keeps no pointer to
  // it.
  return new BasicPortAllocatorSession(this, name, session_type);
}

// BasicPortAllocatorSession

BasicPortAllocatorSession::BasicPortAllocatorSession(
    BasicPortAllocator* allocator, const std::string& name,
    const std::string& session_type)
    : PortAllocatorSession(name, session_type, allocator->flags()),
      allocator_(allocator),
      network_thread_(nullptr),
      socket_factory_(allocator->socket_factory()),
      allocation_started_(false),
      network_manager_started_(false),
      running_(false) {
  // Each session starts the network manager's updates here and stops them in its destructor, so
  // the two calls stay paired per session.
  allocator_->network_manager()->SignalNetworksChanged.connect(
      this, &BasicPortAllocatorSession::OnNetworksChanged);
  allocator_->network_manager()->StartUpdating();
}

BasicPortAllocatorSession::~BasicPortAllocatorSession() {
  allocator_->network_manager()->StopUpdating();
  // Drops this session's queued messages so none is delivered after deletion.
  if (network_thread_) network_thread_->Clear(this);
  // Owner deletion: the ports go without signals.
  for (PortData& data : ports_) delete data.port;
  ports_.clear();
  for (PortConfiguration* config : configs_) delete config;
  configs_.clear();
  // The sequences go last; each one's destructor clears its own queued phase messages.
  for (AllocationSequence* seq : sequences_) delete seq;
  sequences_.clear();
}

void BasicPortAllocatorSession::GetInitialPorts() {
  // The calling thread becomes the network thread, and later asserts compare against it.
  network_thread_ = talk_base::Thread::Current();
  if (!socket_factory_) {
    // This owned factory is bound to the network thread and lives as long as the session.
    owned_socket_factory_.reset(
        new talk_base::BasicPacketSocketFactory(network_thread_));
    socket_factory_ = owned_socket_factory_.get();
  }
  // Configuration is posted rather than run, so it happens on a later turn of the thread.
  network_thread_->Post(this, MSG_CONFIG_START);
  if (flags() & ALLOCATOR_ENABLE_SHAKER)
    network_thread_->PostDelayed(ShakeDelay(), this, MSG_SHAKE);
}

void BasicPortAllocatorSession::StartGetAllPorts() {
  ASSERT(talk_base::Thread::Current() == network_thread_);
  running_ = true;
  // Once allocation has begun, the periodic MSG_ALLOCATE is restarted here; before that,
  // OnAllocate schedules it.
  if (allocation_started_ && network_thread_)
    network_thread_->PostDelayed(kAllocatePeriod, this, MSG_ALLOCATE);
  for (AllocationSequence* seq : sequences_) seq->Start();
  for (PortData& data : ports_) data.port->Start();
}

void BasicPortAllocatorSession::StopGetAllPorts() {
  ASSERT(talk_base::Thread::Current() == network_thread_);
  running_ = false;
  // Only the periodic allocation is cancelled; a queued MSG_SHAKE stays.
  if (network_thread_) network_thread_->Clear(this, MSG_ALLOCATE);
  for (AllocationSequence* seq : sequences_) seq->Stop();
}

void BasicPortAllocatorSession::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case MSG_CONFIG_START:
      ASSERT(talk_base::Thread::Current() == network_thread_);
      GetPortConfigurations();
      break;
    case MSG_CONFIG_READY:
      ASSERT(talk_base::Thread::Current() == network_thread_);
      OnConfigReady(static_cast<PortConfiguration*>(msg->pdata));
      break;
    case MSG_ALLOCATE:
      ASSERT(talk_base::Thread::Current() == network_thread_);
      OnAllocate();
      break;
    case MSG_SHAKE:
      ASSERT(talk_base::Thread::Current() == network_thread_);
      OnShake();
      break;
    default:
      ASSERT(false);
  }
}

void BasicPortAllocatorSession::GetPortConfigurations() {
  // Fresh random credentials and an empty magic cookie.
  PortConfiguration* config = new PortConfiguration(
      allocator_->stun_address(),
      talk_base::CreateRandomString(kRelayCredentialLength),
      talk_base::CreateRandomString(kRelayCredentialLength), "");
  PortConfiguration::PortList ports;
  // Relay addresses that are Any are skipped. One relay entry is still added below even when no
  // address is left, so this configuration's relay list is never empty.
  if (!allocator_->relay_address_udp().IsAny())
    ports.push_back(ProtocolAddress(allocator_->relay_address_udp(), PROTO_UDP));
  if (!allocator_->relay_address_tcp().IsAny())
    ports.push_back(ProtocolAddress(allocator_->relay_address_tcp(), PROTO_TCP));
  if (!allocator_->relay_address_ssl().IsAny())
    ports.push_back(
        ProtocolAddress(allocator_->relay_address_ssl(), PROTO_SSLTCP));
  config->AddRelay(ports, 0.0f);
  ConfigReady(config);
}

void BasicPortAllocatorSession::ConfigReady(PortConfiguration* config) {
  talk_base::Thread* thread =
      network_thread_ ? network_thread_ : talk_base::Thread::Current();
  thread->Post(this, MSG_CONFIG_READY, config);
}

void BasicPortAllocatorSession::OnConfigReady(PortConfiguration* config) {
  // A null configuration is not stored, but allocation is still requested.
  if (config) configs_.push_back(config);
  AllocatePorts();
}

void BasicPortAllocatorSession::AllocatePorts() {
  ASSERT(talk_base::Thread::Current() == network_thread_);
  network_thread_->Post(this, MSG_ALLOCATE);
}

void BasicPortAllocatorSession::OnAllocate() {
  // Allocation needs both the first MSG_ALLOCATE and the first networks change. Whichever arrives
  // second triggers DoAllocate, which then repeats every 250 ms while running.
  if (network_manager_started_) DoAllocate();
  allocation_started_ = true;
  if (running_) network_thread_->PostDelayed(kAllocatePeriod, this, MSG_ALLOCATE);
}

void BasicPortAllocatorSession::OnNetworksChanged() {
  network_manager_started_ = true;
  if (allocation_started_) DoAllocate();
}

void BasicPortAllocatorSession::DoAllocate() {
  talk_base::NetworkList networks;
  allocator_->network_manager()->GetNetworks(&networks);
  if (networks.empty()) {
    LOG(LS_WARNING) << "Machine has no networks; no ports will be allocated";
    return;
  }
  for (talk_base::Network* network : networks) {
    // Every network uses the newest configuration, or none if there is none yet.
    PortConfiguration* config = configs_.empty() ? nullptr : configs_.back();
    uint32 sequence_flags = flags();
    if (!config || config->stun_address.IsNil())
      sequence_flags |= ALLOCATOR_DISABLE_STUN;
    if (!config || config->relays.empty())
      sequence_flags |= ALLOCATOR_DISABLE_RELAY;
    // Existing sequences on the same network and IP add the phases they already cover. A repeat
    // pass with the same configuration therefore sets all four bits, and no sequence is added for
    // known networks.
    DisableEquivalentPhases(network, config, &sequence_flags);
    if ((sequence_flags & DISABLE_ALL_PHASES) == DISABLE_ALL_PHASES) continue;
    AllocationSequence* seq =
        new AllocationSequence(this, network, config, sequence_flags);
    // Step 0 already ran in the constructor; Start schedules the later steps.
    if (running_) seq->Start();
    sequences_.push_back(seq);
  }
}

void BasicPortAllocatorSession::DisableEquivalentPhases(
    talk_base::Network* network, PortConfiguration* config, uint32* flags) {
  for (AllocationSequence* seq : sequences_) {
    // Once every phase is disabled, no further sequence can change the flags.
    if ((*flags & DISABLE_ALL_PHASES) == DISABLE_ALL_PHASES) break;
    seq->DisableEquivalentPhases(network, config, flags);
  }
}

void BasicPortAllocatorSession::OnShake() {
  LOG(LS_INFO) << ">>>>> SHAKE <<<<< >>>>> SHAKE <<<<< >>>>> SHAKE <<<<<";
  std::vector<Port*> ports;
  std::vector<Connection*> connections;
  for (PortData& data : ports_) {
    // Only ready ports are collected, together with their connections.
    if (!data.ready) continue;
    ports.push_back(data.port);
    for (auto& entry : data.port->connections())
      connections.push_back(entry.second);
  }
  LOG(LS_INFO) << ">>>>> Destroying " << ports.size() << " ports and "
               << connections.size() << " connections";
  // Destroy only marks a connection; it goes on a later turn, so the
  // collected pointers stay valid through the loop.
  for (Connection* conn : connections) conn->Destroy();
  // The shake keeps rescheduling itself while the session runs or while it found ports or
  // connections.
  if (running_ || !ports.empty() || !connections.empty())
    network_thread_->PostDelayed(ShakeDelay(), this, MSG_SHAKE);
}

void BasicPortAllocatorSession::AddAllocatedPort(Port* port,
                                                 AllocationSequence* seq,
                                                 float pref,
                                                 bool prepare_address) {
  // A null port, from a failed Create, is ignored.
  if (!port) return;
  port->set_name(name());
  port->set_preference(pref);
  port->set_generation(generation());
  if (allocator_->proxy().type != talk_base::PROXY_NONE)
    port->set_proxy(allocator_->user_agent(), allocator_->proxy());
  // The port is not ready until its SignalAddressReady arrives.
  ports_.push_back(PortData{port, seq, false});
  port->SignalAddressReady.connect(this,
                                   &BasicPortAllocatorSession::OnAddressReady);
  port->SignalConnectionCreated.connect(
      this, &BasicPortAllocatorSession::OnConnectionCreated);
  port->SignalDestroyed.connect(this, &BasicPortAllocatorSession::OnPortDestroyed);
  LOG_J(LS_INFO, port) << "Added port to allocator";
  // Relay ports pass false and prepare their address only after their server addresses are added.
  if (prepare_address) port->PrepareAddress();
  if (running_) port->Start();
}

void BasicPortAllocatorSession::OnAddressReady(Port* port) {
  ASSERT(talk_base::Thread::Current() == network_thread_);
  // Matches via PortData::operator==, which compares the port pointer.
  auto it = std::find(ports_.begin(), ports_.end(), port);
  if (!VERIFY(it != ports_.end())) return;
  // A port reports ready once; later signals are ignored.
  if (it->ready) return;
  it->ready = true;
  AllocationSequence* seq = it->sequence;
  SignalPortReady(this, port);

  // Every candidate of an enabled protocol goes out now; the others follow
  // when their protocol is enabled. (Sending only the last one would keep a
  // relay port's udp candidate from the peer for good, and with it the only
  // relayed path a peer's UDP port can pair with.)
  std::vector<Candidate> candidates;
  for (const Candidate& c : port->candidates()) {
    ProtocolType proto;
    if (StringToProto(c.protocol().c_str(), &proto) &&
        seq->ProtocolEnabled(proto)) {
      candidates.push_back(c);
    }
  }
  if (!candidates.empty()) SignalCandidatesReady(this, candidates);
}

void BasicPortAllocatorSession::OnProtocolEnabled(AllocationSequence* seq,
                                                  ProtocolType proto) {
  std::vector<Candidate> candidates;
  for (PortData& data : ports_) {
    // Only ready ports of the enabling sequence count. Ports that are not ready yet send their
    // candidates from OnAddressReady.
    if (!data.ready || data.sequence != seq) continue;
    for (const Candidate& c : data.port->candidates()) {
      ProtocolType pvalue;
      if (StringToProto(c.protocol().c_str(), &pvalue) && pvalue == proto)
        candidates.push_back(c);
    }
  }
  if (!candidates.empty()) SignalCandidatesReady(this, candidates);
}

void BasicPortAllocatorSession::OnPortDestroyed(Port* port) {
  ASSERT(talk_base::Thread::Current() == network_thread_);
  auto iter = std::find(ports_.begin(), ports_.end(), port);
  if (!VERIFY(iter != ports_.end())) return;
  // The entry is removed, but the port is not deleted here.
  ports_.erase(iter);
  LOG_J(LS_INFO, port) << "Removed port from allocator (" << ports_.size()
                       << " remaining)";
}

void BasicPortAllocatorSession::OnConnectionCreated(Port*, Connection* conn) {
  conn->SignalStateChange.connect(
      this, &BasicPortAllocatorSession::OnConnectionStateChange);
}

void BasicPortAllocatorSession::OnConnectionStateChange(Connection* conn) {
  // Each transition to writable may lower the allocator's learnt phase.
  if (conn->write_state() == Connection::STATE_WRITABLE)
    allocator_->AddWritablePhase(LocalCandidateToPhase(conn->local_candidate()));
}

// AllocationSequence

AllocationSequence::AllocationSequence(BasicPortAllocatorSession* session,
                                       talk_base::Network* network,
                                       PortConfiguration* config, uint32 flags)
    : session_(session),
      network_(network),
      ip_(network->ip()),
      config_(config),
      running_(false),
      step_(0),
      flags_(flags) {
  // Phases up to the learnt one all run in the first step.
  int last = std::max(0, session_->allocator()->best_writable_phase());
  // last = max(0, learnt). With nothing learnt (-1) the steps are TCP 0, UDP 1, RELAY 2, SSLTCP 3.
  // With RELAY (2) learnt they are 0, 0, 0, 1.
  for (int phase = 0; phase < kNumPhases; ++phase)
    step_of_phase_[phase] = std::max(0, phase - last);
  // Step 0 runs synchronously, so it must run on the network thread, which the assert in OnMessage
  // checks.
  OnMessage(nullptr);
}

AllocationSequence::~AllocationSequence() {
  // Drops this sequence's pending phase messages so none is delivered after deletion.
  if (session_->network_thread()) session_->network_thread()->Clear(this);
}

void AllocationSequence::DisableEquivalentPhases(talk_base::Network* network,
                                                 PortConfiguration* config,
                                                 uint32* flags) {
  // Only the same network object at an unchanged IP counts as equivalent.
  if (network_ != network || ip_ != network->ip()) return;
  *flags |= ALLOCATOR_DISABLE_UDP | ALLOCATOR_DISABLE_TCP;
  // If either configuration is null, only UDP and TCP are disabled.
  if (config_ && config) {
    if (config_->stun_address == config->stun_address)
      *flags |= ALLOCATOR_DISABLE_STUN;
    // Any relay server covered here counts, the same one or not.
    if (!config_->relays.empty()) *flags |= ALLOCATOR_DISABLE_RELAY;
  }
}

void AllocationSequence::Start() {
  running_ = true;
  // Step 0 has already run, so the first scheduled step comes 3000 ms later.
  session_->network_thread()->PostDelayed(
      kPhaseStep, this, BasicPortAllocatorSession::MSG_ALLOCATION_PHASE);
}

void AllocationSequence::Stop() {
  running_ = false;
  session_->network_thread()->Clear(
      this, BasicPortAllocatorSession::MSG_ALLOCATION_PHASE);
}

void AllocationSequence::OnMessage(talk_base::Message* msg) {
  ASSERT(talk_base::Thread::Current() == session_->network_thread());
  if (msg)
    ASSERT(msg->message_id == BasicPortAllocatorSession::MSG_ALLOCATION_PHASE);

  for (int phase = 0; phase < kNumPhases; ++phase) {
    // Each phase runs in exactly one step. Later steps match no phase but keep rescheduling while
    // the sequence runs.
    if (step_of_phase_[phase] != step_) continue;
    LOG_J(LS_INFO, network_) << "Allocation Phase=" << PHASE_NAMES[phase]
                             << " (Step=" << step_ << ")";
    switch (phase) {
      case PHASE_TCP:
        CreateTCPPorts();
        EnableProtocol(PROTO_TCP);
        break;
      case PHASE_UDP:
        CreateUDPPorts();
        CreateStunPorts();
        EnableProtocol(PROTO_UDP);
        break;
      case PHASE_RELAY:
        CreateRelayPorts();
        // UDP may already be enabled by the UDP phase; EnableProtocol ignores the repeat.
        EnableProtocol(PROTO_UDP);
        break;
      case PHASE_SSLTCP:
        // This phase makes no ports; it only releases ssltcp candidates of ports already made,
        // such as relay ports.
        EnableProtocol(PROTO_SSLTCP);
        break;
    }
  }

  ++step_;
  if (running_) {
    session_->network_thread()->PostDelayed(
        kPhaseStep, this, BasicPortAllocatorSession::MSG_ALLOCATION_PHASE);
  }
}

void AllocationSequence::EnableProtocol(ProtocolType proto) {
  // Repeats are ignored, so OnProtocolEnabled fires once per protocol per sequence.
  if (ProtocolEnabled(proto)) return;
  protocols_.push_back(proto);
  session_->OnProtocolEnabled(this, proto);
}

bool AllocationSequence::ProtocolEnabled(ProtocolType proto) const {
  return std::find(protocols_.begin(), protocols_.end(), proto) !=
         protocols_.end();
}

void AllocationSequence::CreateTCPPorts() {
  if (flags_ & ALLOCATOR_DISABLE_TCP) {
    LOG(LS_VERBOSE) << "AllocationSequence: TCP ports disabled, skipping.";
    return;
  }
  Port* port = TCPPort::Create(
      session_->network_thread(), session_->socket_factory(), network_, ip_,
      session_->allocator()->min_port(), session_->allocator()->max_port(),
      session_->allocator()->allow_tcp_listen());
  // The TCP port prepares its address right away.
  session_->AddAllocatedPort(port, this, kPrefTcp, true);
}

void AllocationSequence::CreateUDPPorts() {
  if (flags_ & ALLOCATOR_DISABLE_UDP) {
    LOG(LS_VERBOSE) << "AllocationSequence: UDP ports disabled, skipping.";
    return;
  }
  Port* port = UDPPort::Create(
      session_->network_thread(), session_->socket_factory(), network_, ip_,
      session_->allocator()->min_port(), session_->allocator()->max_port());
  session_->AddAllocatedPort(port, this, kPrefUdp, true);
}

void AllocationSequence::CreateStunPorts() {
  if (flags_ & ALLOCATOR_DISABLE_STUN) {
    LOG(LS_VERBOSE) << "AllocationSequence: STUN ports disabled, skipping.";
    return;
  }
  // DoAllocate sets the STUN-disabled flag when the address is nil, so this check catches a
  // configuration changed after the sequence was made.
  if (!VERIFY(config_ && !config_->stun_address.IsNil())) {
    LOG(LS_WARNING) << "AllocationSequence: No STUN server configured, skipping.";
    return;
  }
  Port* port = StunPort::Create(
      session_->network_thread(), session_->socket_factory(), network_, ip_,
      session_->allocator()->min_port(), session_->allocator()->max_port(),
      config_->stun_address);
  session_->AddAllocatedPort(port, this, kPrefStun, true);
}

void AllocationSequence::CreateRelayPorts() {
  if (flags_ & ALLOCATOR_DISABLE_RELAY) {
    LOG(LS_VERBOSE) << "AllocationSequence: Relay ports disabled, skipping.";
    return;
  }
  if (!VERIFY(config_ && !config_->relays.empty())) {
    LOG(LS_WARNING) << "AllocationSequence: No relay server configured, skipping.";
    return;
  }
  const bool tcp_only =
      g_rk_extend_vars.IsSessionTcpPrioritized(session_->sid().c_str());
  for (const PortConfiguration::RelayServer& relay : config_->relays) {
    // Every relay port gets credentials of its own; the configuration keeps
    // the latest pair.
    config_->username = talk_base::CreateRandomString(kRelayCredentialLength);
    config_->password = talk_base::CreateRandomString(kRelayCredentialLength);
    RelayPort* port = RelayPort::Create(
        session_->network_thread(), session_->socket_factory(), network_, ip_,
        session_->allocator()->min_port(), session_->allocator()->max_port(),
        config_->username, config_->password, config_->magic_cookie);
    session_->AddAllocatedPort(port, this, kPrefRelayBase + relay.pref_modifier,
                               false);
    for (const ProtocolAddress& addr : relay.ports) {
      // In tcp_only mode a relay without a TCP address gets no server address at all.
      if (!tcp_only || addr.proto == PROTO_TCP) port->AddServerAddress(addr);
    }
    // The address is prepared only after the server addresses are added, which is why
    // AddAllocatedPort was told not to prepare it.
    port->PrepareAddress();
  }
}

}  // namespace cricket
