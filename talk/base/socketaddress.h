#pragma once

#include <netinet/in.h>

#include <ostream>
#include <string>
#include <vector>

#include "talk/base/basictypes.h"
#include "talk/base/ipaddress.h"

namespace talk_base {

// A host name or IP address plus a port. An address given as a name that
// was not looked up yet is unresolved (its IP is 0.0.0.0). A plain value.
class SocketAddress {
 public:
  // 0.0.0.0:0, no host name.
  SocketAddress();
  // |hostname| may be an IP literal or a name to resolve later.
  SocketAddress(const std::string& hostname, int port);
  SocketAddress(uint32 ip_as_host_order_integer, int port);
  SocketAddress(const IPAddress& ip, int port);
  // Copies host name, IP, port and literal flag; not the scope id.
  SocketAddress(const SocketAddress& addr);
  SocketAddress& operator=(const SocketAddress& addr);

  void Clear();

  bool IsNil() const;
  bool IsAnyIP() const;
  inline bool IsAny() const { return IsAnyIP(); }
  bool IsLoopbackIP() const;
  bool IsLocalIP() const;
  bool IsPrivateIP() const;
  bool IsUnresolvedIP() const;
  inline bool IsUnresolved() const { return IsUnresolvedIP(); }
  bool IsComplete() const;

  void SetIP(uint32 ip_as_host_order_integer);
  void SetIP(const IPAddress& ip);
  void SetIP(const std::string& hostname);
  // The result of a look-up: keeps the host name.
  void SetResolvedIP(uint32 ip_as_host_order_integer);
  void SetResolvedIP(const IPAddress& ip);
  void SetPort(int port);
  void SetScopeID(int id) { scope_id_ = id; }

  const std::string& hostname() const { return hostname_; }
  uint32 ip() const;
  const IPAddress& ipaddr() const { return ip_; }
  uint16 port() const { return port_; }
  int scope_id() const { return scope_id_; }

  std::string IPAsString() const;
  std::string PortAsString() const;
  std::string ToString() const;
  // "host:port" or "[v6]:port"; false (and unchanged) when malformed.
  bool FromString(const std::string& str);

  friend std::ostream& operator<<(std::ostream& os, const SocketAddress& addr);

  // Blocking look-up on the calling thread.
  bool ResolveIP(bool force = false, int* error = NULL);

  bool EqualIPs(const SocketAddress& addr) const;
  bool EqualPorts(const SocketAddress& addr) const;
  bool operator==(const SocketAddress& addr) const;
  inline bool operator!=(const SocketAddress& addr) const {
    return !this->operator==(addr);
  }
  bool operator<(const SocketAddress& addr) const;
  size_t Hash() const;

  void ToSockAddr(sockaddr_in* saddr) const;
  bool FromSockAddr(const sockaddr_in& saddr);
  size_t ToSockAddrStorage(sockaddr_storage* saddr) const;
  size_t ToDualStackSockAddrStorage(sockaddr_storage* saddr) const;

  static std::string IPToString(uint32 ip_as_host_order_integer);
  static bool StringToIP(const std::string& str, uint32* ip);
  static uint32 StringToIP(const std::string& str);
  static bool StringToIP(const std::string& str, IPAddress* ip);
  static std::string GetHostname();
  // The host's IPv4 interface addresses, in the kernel's order.
  static bool GetLocalIPs(std::vector<IPAddress>* ips);

 private:
  std::string hostname_;
  IPAddress ip_;
  uint16 port_;
  int scope_id_;
  bool literal_;
};

bool SocketAddressFromSockAddrStorage(const sockaddr_storage& saddr,
                                      SocketAddress* out);

}  // namespace talk_base
