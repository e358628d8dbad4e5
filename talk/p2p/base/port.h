#pragma once

#include <map>
#include <string>
#include <vector>

#include "talk/base/basictypes.h"
#include "talk/base/ipaddress.h"
#include "talk/base/logging.h"
#include "talk/base/messagehandler.h"
#include "talk/base/network.h"
#include "talk/base/packetsocketfactory.h"
#include "talk/base/proxyinfo.h"
#include "talk/base/sigslot.h"
#include "talk/base/socket.h"
#include "talk/base/socketaddress.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/candidate.h"
#include "talk/p2p/base/stun.h"

// Every log line of a port, connection or channel names the object first.
#define LOG_J(sev, obj) LOG(sev) << "Jingle:" << (obj)->ToString() << ": "

namespace cricket {

class Connection;

// One local transport endpoint on one network interface (a UDP socket, a
// STUN-mapped UDP socket, a TCP listener or a relay allocation). It makes
// the local candidates, holds one connection per remote address, checks the
// STUN messages arriving from addresses without a connection, and reports
// binding requests from unknown addresses so that the channel can create a
// connection. Lifetime: once started, it deletes itself after 30000 ms as
// soon as it has no connection left; its owner may also delete it at any
// time (the connections go with it, silently).
//
// The port, its connections, timers and signals all belong to thread();
// every call is made there.
class Port : public talk_base::MessageHandler, public sigslot::has_slots<> {
 public:
  // Where a remote candidate was learned; some ports refuse some origins.
  enum CandidateOrigin {
    ORIGIN_THIS_PORT = 0,
    ORIGIN_OTHER_PORT = 1,
    ORIGIN_MESSAGE = 2,
  };

  // `factory` must not be null; the port keeps the pointers, owns none.
  Port(talk_base::Thread* thread, const std::string& type,
       talk_base::PacketSocketFactory* factory, talk_base::Network* network,
       const talk_base::IPAddress& ip, int min_port, int max_port);
  // Deletes the connections still held, without firing any signal.
  ~Port() override;

  // The lifetime timer.
  void OnMessage(talk_base::Message* msg) override;

  // Starts obtaining the port's address(es); each one arrives through
  // AddAddress.
  virtual void PrepareAddress() = 0;

  // The connection filed under exactly that remote address, or null.
  virtual Connection* GetConnection(const talk_base::SocketAddress& remote);

  // A new connection to the remote candidate, filed with AddConnection, or
  // null when this port cannot or will not reach it.
  virtual Connection* CreateConnection(const Candidate& remote,
                                       CandidateOrigin origin) = 0;

  // Sends one packet (payload: connection data rather than the port's own
  // STUN); the bytes sent or a negative value.
  virtual int SendTo(const void* data, size_t size,
                     const talk_base::SocketAddress& addr, bool payload) = 0;

  // Answers a binding request that carries a USERNAME: a binding response
  // with the same id, the USERNAME and the sender's address as
  // MAPPED-ADDRESS; the connection to `addr`, when there is one, becomes
  // readable.
  virtual void SendBindingResponse(StunMessage* request,
                                   const talk_base::SocketAddress& addr);
  // The binding error response with the same id, the USERNAME and the code
  // and reason.
  virtual void SendBindingErrorResponse(StunMessage* request,
                                        const talk_base::SocketAddress& addr,
                                        int code, const std::string& reason);

  virtual int SetOption(talk_base::Socket::Option opt, int value) = 0;
  // The last socket error.
  virtual int GetError() = 0;

  talk_base::Thread* thread() { return thread_; }
  talk_base::PacketSocketFactory* socket_factory() const { return factory_; }
  const std::string& type() const { return type_; }
  talk_base::Network* network() const { return network_; }
  const talk_base::IPAddress& ip() const { return ip_; }
  int min_port() const { return min_port_; }
  int max_port() const { return max_port_; }

  uint32 generation() const { return generation_; }
  void set_generation(uint32 generation) { generation_ = generation; }
  void set_name(const std::string& name) { name_ = name; }
  const std::string& name() const { return name_; }
  float preference() const { return preference_; }
  void set_preference(float preference) { preference_ = preference; }

  const std::string& username_fragment() const { return username_fragment_; }
  void set_username_fragment(const std::string& u) { username_fragment_ = u; }
  const std::string& password() const { return password_; }
  void set_password(const std::string& password) { password_ = password; }

  const std::vector<Candidate>& candidates() const { return candidates_; }

  typedef std::map<talk_base::SocketAddress, Connection*> AddressMap;
  const AddressMap& connections() { return connections_; }

  const std::string& user_agent() { return user_agent_; }
  const talk_base::ProxyInfo& proxy() { return proxy_; }
  void set_proxy(const std::string& user_agent,
                 const talk_base::ProxyInfo& proxy) {
    user_agent_ = user_agent;
    proxy_ = proxy;
  }

  // Called by the allocator session when it starts gathering: arms the
  // 30000 ms lifetime timer (once).
  void Start();
  // From now on packets from unknown addresses go out raw through
  // SignalReadPacket instead of the STUN checks.
  void EnablePortPackets() { enable_port_packets_ = true; }

  // For the derived ports: a packet from an address without a connection.
  void OnReadPacket(const char* data, size_t size,
                    const talk_base::SocketAddress& remote);

  // Parses and checks a packet from `remote`. False: not a STUN message.
  // True with *out_msg null: a STUN message already dealt with (dropped, or
  // answered with an error). True with *out_msg set: a binding request,
  // response or error response whose local username is right; the caller
  // owns it, and *out_username holds the remote part of the USERNAME.
  bool GetStunMessage(const char* data, size_t size,
                      const talk_base::SocketAddress& remote,
                      StunMessage** out_msg, std::string* out_username);

  // "Port[name:generation:type:network]".
  std::string ToString() const;

  // The candidates are complete.
  sigslot::signal1<Port*> SignalAddressReady;
  // The port could not obtain its address.
  sigslot::signal1<Port*> SignalAddressError;
  sigslot::signal2<Port*, Connection*> SignalConnectionCreated;
  // A valid binding request from an address without a connection; the
  // receiver owns (and must delete) the message.
  sigslot::signal5<Port*, const talk_base::SocketAddress&, StunMessage*,
                   const std::string&, bool>
      SignalUnknownAddress;
  // Raw packets from unknown addresses, only with port packets enabled.
  sigslot::signal4<Port*, const char*, size_t,
                   const talk_base::SocketAddress&>
      SignalReadPacket;
  // The port is about to delete itself.
  sigslot::signal1<Port*> SignalDestroyed;

 protected:
  // Appends a candidate for a local address; `final` fires
  // SignalAddressReady.
  void AddAddress(const talk_base::SocketAddress& address,
                  const std::string& protocol, bool final);
  // Files a connection made by CreateConnection under its remote address.
  void AddConnection(Connection* conn);

 private:
  enum Lifetime { LT_PRESTART, LT_PRETIMEOUT, LT_POSTTIMEOUT };

  void OnConnectionDestroyed(Connection* conn);
  // After the timer fired: gone as soon as no connection is left.
  void CheckTimeout();
  void Destroy();

  talk_base::Thread* thread_;
  talk_base::PacketSocketFactory* factory_;
  std::string type_;
  talk_base::Network* network_;
  talk_base::IPAddress ip_;
  int min_port_;
  int max_port_;
  uint32 generation_;
  std::string name_;
  std::string username_fragment_;
  std::string password_;
  float preference_;
  std::vector<Candidate> candidates_;
  AddressMap connections_;  // owned
  Lifetime lifetime_;
  bool enable_port_packets_;
  std::string user_agent_;
  talk_base::ProxyInfo proxy_;

  DISALLOW_COPY_AND_ASSIGN(Port);
};

}  // namespace cricket
