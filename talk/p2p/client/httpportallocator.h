#pragma once

#include <list>
#include <map>
#include <string>
#include <vector>

#include "talk/base/network.h"
#include "talk/base/packetsocketfactory.h"
#include "talk/base/signalthread.h"
#include "talk/base/socketaddress.h"
#include "talk/p2p/base/basicportallocator.h"

namespace talk_base {
class AsyncHttpRequest;
}

namespace cricket {

// The service's server records ("key=value" items separated by ","): keys
// and values lose surrounding blanks, tabs, CR and LF; items without "=" or
// with an empty key or value are skipped; a later key replaces an earlier
// one. The relay-information task reads the same records.
void ParseMap2(const std::string& text, std::map<std::string, std::string>& out);
// Without leading and trailing blanks, tabs, line feeds and carriage returns.
std::string trim(const std::string& text);
void Trim2(std::string& text);

// The basic allocator fed with the service's STUN hosts, relay hosts and
// relay token. Its sessions build their configurations from the first STUN
// host and from one of the relay records the sign-in stored in
// g_rk_extend_vars. The allocator must outlive its sessions; one thread, as
// its sessions.
class HttpPortAllocatorBase : public BasicPortAllocator {
 public:
  // Relay-session requests per session, over all relay hosts.
  static const int kNumRetries;
  static const char kCreateSessionURL[];

  HttpPortAllocatorBase(talk_base::NetworkManager* network_manager,
                        talk_base::PacketSocketFactory* socket_factory,
                        const std::string& user_agent);
  HttpPortAllocatorBase(talk_base::NetworkManager* network_manager,
                        const std::string& user_agent);
  ~HttpPortAllocatorBase() override;

  using PortAllocator::CreateSession;
  PortAllocatorSession* CreateSession(const std::string& name,
                                      const std::string& session_type) override = 0;

  // An empty list leaves the hosts as they are.
  void SetStunHosts(const std::vector<talk_base::SocketAddress>& hosts) {
    if (!hosts.empty()) stun_hosts_ = hosts;
  }
  // "host" or "host:port"; an empty list leaves the hosts as they are.
  void SetRelayHosts(const std::vector<std::string>& hosts) {
    if (!hosts.empty()) relay_hosts_ = hosts;
  }
  // Also an empty one.
  void SetRelayToken(const std::string& token) { relay_token_ = token; }

  const std::vector<talk_base::SocketAddress>& stun_hosts() const {
    return stun_hosts_;
  }
  const std::vector<std::string>& relay_hosts() const { return relay_hosts_; }
  const std::string& relay_token() const { return relay_token_; }
  // The relay-session request's, not the ports'.
  const std::string& user_agent() const { return agent_; }

 private:
  std::vector<talk_base::SocketAddress> stun_hosts_;
  std::vector<std::string> relay_hosts_;
  std::string relay_token_;
  std::string agent_;
};

// The allocator the client runs: sessions of HttpPortAllocatorSession.
class HttpPortAllocator : public HttpPortAllocatorBase {
 public:
  HttpPortAllocator(talk_base::NetworkManager* network_manager,
                    talk_base::PacketSocketFactory* socket_factory,
                    const std::string& user_agent);
  HttpPortAllocator(talk_base::NetworkManager* network_manager,
                    const std::string& user_agent);
  ~HttpPortAllocator() override;

  using PortAllocator::CreateSession;
  PortAllocatorSession* CreateSession(const std::string& name,
                                      const std::string& session_type) override;
};

// A basic session whose configurations are a STUN-only one and then the
// relay record's (or a relay-session answer's). It copies the allocator's
// hosts and token when made; later changes on the allocator do not reach
// it. The network thread only.
class HttpPortAllocatorSessionBase : public BasicPortAllocatorSession {
 public:
  HttpPortAllocatorSessionBase(
      HttpPortAllocatorBase* allocator, const std::string& name,
      const std::string& session_type,
      const std::vector<talk_base::SocketAddress>& stun_hosts,
      const std::vector<std::string>& relay_hosts,
      const std::string& relay_token, const std::string& user_agent);
  ~HttpPortAllocatorSessionBase() override;

  HttpPortAllocatorBase* allocator() override {
    return static_cast<HttpPortAllocatorBase*>(BasicPortAllocatorSession::allocator());
  }
  const std::string& relay_token() const { return relay_token_; }
  const std::string& user_agent() const { return agent_; }
  int attempts() const { return attempts_; }

  // Asks `host` for a relay session.
  virtual void SendSessionRequest(const std::string& host, int port) = 0;
  // A relay session's answer ("key=value" lines) becomes a configuration.
  virtual void ReceiveSessionResponse(const std::string& response);

 protected:
  void GetPortConfigurations() override;
  // The relay configuration of one of the stored relay records.
  void UseRKExtendPorts();
  // Asks the next relay host, until kNumRetries requests went out.
  void TryCreateRelaySession();

 private:
  // A configuration with one relay server, from a record's items.
  void ConfigFromMap(const std::map<std::string, std::string>& items);
  // The first STUN host; nil (no STUN port) when none is known.
  talk_base::SocketAddress StunAddress() const;

  std::vector<talk_base::SocketAddress> stun_hosts_;
  std::vector<std::string> relay_hosts_;
  std::string relay_token_;
  std::string agent_;
  int attempts_;
};

// Sends the relay-session requests over HTTP. Nothing in the client asks
// for a relay session, so this only runs in tests. Destroying the session
// ends the requests still pending, waiting for their workers.
class HttpPortAllocatorSession : public HttpPortAllocatorSessionBase {
 public:
  HttpPortAllocatorSession(
      HttpPortAllocatorBase* allocator, const std::string& name,
      const std::string& session_type,
      const std::vector<talk_base::SocketAddress>& stun_hosts,
      const std::vector<std::string>& relay_hosts,
      const std::string& relay_token, const std::string& user_agent);
  ~HttpPortAllocatorSession() override;

  void SendSessionRequest(const std::string& host, int port) override;

 protected:
  virtual void OnRequestDone(talk_base::SignalThread* request);

 private:
  std::list<talk_base::AsyncHttpRequest*> requests_;  // pending
};

}  // namespace cricket
