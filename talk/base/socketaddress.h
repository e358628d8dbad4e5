#pragma once

// A host name or IP address, a port, and the resolution state between the
// two: a name that has not been looked up yet is unresolved (its IP is the
// any address). A plain value; one thread uses a value at a time.

#include <netinet/in.h>
#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "talk/base/ipaddress.h"

namespace talk_base {

class SocketAddress {
 public:
  // The empty address: no host name, IPv4 0.0.0.0, port 0.
  SocketAddress();
  // `hostname` may be an IP literal or a name to resolve later.
  SocketAddress(const std::string& hostname, int port);
  SocketAddress(uint32_t ip_as_host_order_integer, int port);
  SocketAddress(const IPAddress& ip, int port);
  // Copies host name, IP, port and literal flag; not the scope id.
  SocketAddress(const SocketAddress& addr);
  SocketAddress& operator=(const SocketAddress& addr);

  void Clear();

  bool IsNil() const;
  bool IsAnyIP() const;
  bool IsAny() const { return IsAnyIP(); }
  bool IsUnresolvedIP() const;
  bool IsUnresolved() const { return IsUnresolvedIP(); }
  bool IsComplete() const;
  bool IsLoopbackIP() const;
  bool IsPrivateIP() const;
  // Blocks: may list the host's interfaces.
  bool IsLocalIP() const;

  void SetIP(const std::string& hostname);
  void SetIP(const IPAddress& ip);
  void SetIP(uint32_t ip_as_host_order_integer);
  // The result of a look-up: host name and literal flag stay.
  void SetResolvedIP(const IPAddress& ip);
  void SetResolvedIP(uint32_t ip_as_host_order_integer);
  // Ports outside 0..65535 fail an assertion and keep their low 16 bits.
  void SetPort(int port);
  void SetScopeID(int id) { scope_id_ = id; }

  const std::string& hostname() const { return hostname_; }
  const IPAddress& ipaddr() const { return ip_; }
  uint16_t port() const { return port_; }
  int scope_id() const { return scope_id_; }
  uint32_t ip() const;

  std::string IPAsString() const;
  std::string PortAsString() const;
  std::string ToString() const;
  // "host:port" or "[v6]:port"; false (address unchanged) on malformed text.
  bool FromString(const std::string& str);

  // Blocking look-up of the host name on the calling thread. Skipped when
  // there is no name, or when the IP is known and `force` is false. Returns
  // whether an IP is known afterwards.
  bool ResolveIP(bool force = false, int* error = nullptr);

  bool EqualIPs(const SocketAddress& addr) const;
  bool EqualPorts(const SocketAddress& addr) const;
  bool operator==(const SocketAddress& addr) const;
  bool operator!=(const SocketAddress& addr) const { return !(*this == addr); }
  bool operator<(const SocketAddress& addr) const;
  uint32_t Hash() const;

  void ToSockAddr(sockaddr_in* saddr) const;
  bool FromSockAddr(const sockaddr_in& saddr);
  size_t ToSockAddrStorage(sockaddr_storage* saddr) const;
  size_t ToDualStackSockAddrStorage(sockaddr_storage* saddr) const;

  static std::string IPToString(uint32_t ip_as_host_order_integer);
  static bool StringToIP(const std::string& str, uint32_t* ip);
  static uint32_t StringToIP(const std::string& str);
  static bool StringToIP(const std::string& str, IPAddress* ip);
  static std::string GetHostname();
  // The host's IPv4 interface addresses in the kernel's order.
  static bool GetLocalIPs(std::vector<IPAddress>* ips);

 private:
  std::string hostname_;
  IPAddress ip_;
  uint16_t port_;
  int scope_id_;
  bool literal_;
};

std::ostream& operator<<(std::ostream& os, const SocketAddress& addr);

bool SocketAddressFromSockAddrStorage(const sockaddr_storage& saddr, SocketAddress* out);

}  // namespace talk_base
