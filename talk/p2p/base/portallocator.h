#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "talk/base/basictypes.h"
#include "talk/base/constructormagic.h"
#include "talk/base/proxyinfo.h"
#include "talk/base/sigslot.h"
#include "talk/p2p/base/candidate.h"

namespace cricket {

class Port;
class PortProxy;
class PortAllocatorSessionMuxer;

// Allocator flags: an allocator's flags become each new session's flags;
// an allocation sequence widens them with the bits that its network and
// configuration rule out. A sequence with all four low bits set has nothing
// to do and is never made.
enum {
  ALLOCATOR_DISABLE_UDP = 0x01,
  ALLOCATOR_DISABLE_STUN = 0x02,
  ALLOCATOR_DISABLE_RELAY = 0x04,
  ALLOCATOR_DISABLE_TCP = 0x08,
  // The session destroys every connection of its ready ports now and then.
  ALLOCATOR_ENABLE_SHAKER = 0x10,
  // The channels of one session id share one real session through proxies.
  ALLOCATOR_ENABLE_MUXING = 0x20,
};

// Gathers one transport channel's local ports and candidates and reports
// them through its two signals. The channel that asked for it owns it.
// Everything, signals included, runs on one thread: the thread on which the
// channel first calls GetInitialPorts (the login thread in the client).
class PortAllocatorSession : public sigslot::has_slots<> {
 public:
  PortAllocatorSession(const std::string& name, const std::string& session_type,
                       uint32 flags)
      : name_(name), session_type_(session_type), flags_(flags), generation_(0) {}
  ~PortAllocatorSession() override {}

  // Starts gathering; called once, first, on the thread that is to run it.
  virtual void GetInitialPorts() = 0;
  // Lets gathering go on in timed steps (and ports run) until stopped.
  virtual void StartGetAllPorts() = 0;
  virtual void StopGetAllPorts() = 0;
  virtual bool IsGettingAllPorts() = 0;

  // The channel's name; every port and candidate carries it.
  const std::string& name() const { return name_; }
  // The channel's content type.
  const std::string& session_type() const { return session_type_; }
  // The signalling session's id; empty until set.
  const std::string& sid() const { return sid_; }
  void set_sid(const std::string& sid) { sid_ = sid; }
  uint32 flags() const { return flags_; }
  // Every port gets it; the owner sets it right after creation.
  uint32 generation() const { return generation_; }
  void set_generation(uint32 generation) { generation_ = generation; }

  // A port's address is ready. The port belongs to the session.
  sigslot::signal2<PortAllocatorSession*, Port*> SignalPortReady;
  // Candidates that may be offered to the far side now.
  sigslot::signal2<PortAllocatorSession*, const std::vector<Candidate>&>
      SignalCandidatesReady;
  // Only a session proxy emits it, from its destructor.
  sigslot::signal1<PortAllocatorSession*> SignalDestroyed;

 private:
  std::string name_;
  std::string session_type_;
  std::string sid_;
  uint32 flags_;
  uint32 generation_;

  DISALLOW_COPY_AND_ASSIGN(PortAllocatorSession);
};

// Hands each transport channel its allocator session. Transports, sessions
// and channels hold it without owning it; it must outlive every session it
// made (with muxing, destroying it ends the proxies still registered). One
// thread, as its sessions.
class PortAllocator : public sigslot::has_slots<> {
 public:
  PortAllocator() : flags_(0), min_port_(0), max_port_(0) {}
  // Deletes every muxer left, with its proxies and shared session.
  ~PortAllocator() override;

  // The channels' entry: a session for the channel `name` of content type
  // `session_type` in the signalling session `sid`; the caller owns it.
  // Without muxing a session of its own carrying `sid`; with muxing a proxy
  // on the one shared session of `sid` (neither carries the id then).
  PortAllocatorSession* CreateSession(const std::string& sid,
                                      const std::string& name,
                                      const std::string& session_type);
  // A new real session; the caller owns it. Derived allocators that define
  // it should bring the three-argument entry into scope with a using line.
  virtual PortAllocatorSession* CreateSession(const std::string& name,
                                              const std::string& session_type) = 0;

  // The muxer of `sid`, or null.
  PortAllocatorSessionMuxer* GetSessionMuxer(const std::string& sid) const;

  uint32 flags() const { return flags_; }
  void set_flags(uint32 flags) { flags_ = flags; }
  // Ports get the user agent and proxy when the proxy type is not none.
  const std::string& user_agent() const { return user_agent_; }
  const talk_base::ProxyInfo& proxy() const { return proxy_; }
  void set_proxy(const std::string& user_agent,
                 const talk_base::ProxyInfo& proxy) {
    user_agent_ = user_agent;
    proxy_ = proxy;
  }
  // The local port range of every port; 0 and 0 mean any port.
  int min_port() const { return min_port_; }
  int max_port() const { return max_port_; }
  void set_port_range(int min_port, int max_port) {
    min_port_ = min_port;
    max_port_ = max_port;
  }

 private:
  void OnSessionMuxerDestroyed(PortAllocatorSessionMuxer* muxer);

  uint32 flags_;
  std::string user_agent_;
  talk_base::ProxyInfo proxy_;
  int min_port_;
  int max_port_;
  std::map<std::string, PortAllocatorSessionMuxer*> muxers_;  // owned

  DISALLOW_COPY_AND_ASSIGN(PortAllocator);
};

class PortAllocatorSessionProxy;

// Shares one real session among the proxies of the channels of one session
// id. It destroys itself when its last proxy goes; its allocator deletes it
// otherwise. Deleting it deletes the proxies still registered (each once)
// and then the shared session with its ports.
class PortAllocatorSessionMuxer : public sigslot::has_slots<> {
 public:
  // Takes `session` over.
  explicit PortAllocatorSessionMuxer(PortAllocatorSession* session);
  ~PortAllocatorSessionMuxer() override;

  // Sets the proxy's shared session; the proxy's owner keeps owning it.
  void RegisterSessionProxy(PortAllocatorSessionProxy* proxy);

  PortAllocatorSession* session() const { return session_.get(); }
  const std::vector<PortAllocatorSessionProxy*>& session_proxies() const {
    return session_proxies_;
  }
  // Ports of the shared session that are ready and still exist.
  const std::vector<Port*>& ports() const { return ports_; }

  sigslot::signal1<PortAllocatorSessionMuxer*> SignalDestroyed;

 private:
  void OnPortReady(PortAllocatorSession* session, Port* port);
  void OnPortDestroyed(Port* port);
  void OnSessionProxyDestroyed(PortAllocatorSession* proxy);

  std::vector<Port*> ports_;
  std::unique_ptr<PortAllocatorSession> session_;
  std::vector<PortAllocatorSessionProxy*> session_proxies_;

  DISALLOW_COPY_AND_ASSIGN(PortAllocatorSessionMuxer);
};

// One channel's view of a shared session: every port of it arrives wrapped
// in a port proxy of this session's own, every candidate renamed to this
// session's name. Only what the shared session reports after set_impl
// reaches it.
class PortAllocatorSessionProxy : public PortAllocatorSession {
 public:
  PortAllocatorSessionProxy(const std::string& name,
                            const std::string& session_type, uint32 flags)
      : PortAllocatorSession(name, session_type, flags), impl_(nullptr) {}
  // Deletes the port proxies, then emits SignalDestroyed.
  ~PortAllocatorSessionProxy() override;

  PortAllocatorSession* impl() const { return impl_; }
  // The shared session, not owned.
  void set_impl(PortAllocatorSession* session);

  // All four pass through to the shared session.
  void GetInitialPorts() override;
  void StartGetAllPorts() override;
  void StopGetAllPorts() override;
  bool IsGettingAllPorts() override;

 private:
  void OnPortReady(PortAllocatorSession* session, Port* port);
  void OnCandidatesReady(PortAllocatorSession* session,
                         const std::vector<Candidate>& candidates);

  PortAllocatorSession* impl_;
  std::map<Port*, PortProxy*> proxy_ports_;  // owned proxies

  DISALLOW_COPY_AND_ASSIGN(PortAllocatorSessionProxy);
};

}  // namespace cricket
