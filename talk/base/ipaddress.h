#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <ostream>
#include <string>

#include "talk/base/basictypes.h"

namespace talk_base {

// The 12-byte prefix of IPv4-mapped IPv6 addresses.
extern const unsigned char kMappedPrefix[12];

// An IPv4 or IPv6 address, or none (family AF_UNSPEC). A plain value.
class IPAddress {
 public:
  IPAddress() : family_(AF_UNSPEC) { memset(&u_, 0, sizeof(u_)); }

  explicit IPAddress(const in_addr& ip4) : family_(AF_INET) {
    memset(&u_, 0, sizeof(u_));
    u_.ip4 = ip4;
  }

  explicit IPAddress(const in6_addr& ip6) : family_(AF_INET6) {
    u_.ip6 = ip6;
  }

  // |ip_in_host_byte_order| is stored in network byte order.
  explicit IPAddress(uint32 ip_in_host_byte_order);

  IPAddress(const IPAddress& other) : family_(other.family_) {
    memcpy(&u_, &other.u_, sizeof(u_));
  }

  const IPAddress& operator=(const IPAddress& other) {
    family_ = other.family_;
    memcpy(&u_, &other.u_, sizeof(u_));
    return *this;
  }

  bool operator==(const IPAddress& other) const;
  bool operator!=(const IPAddress& other) const;
  bool operator<(const IPAddress& other) const;
  bool operator>(const IPAddress& other) const;
  friend std::ostream& operator<<(std::ostream& os, const IPAddress& addr);

  int family() const { return family_; }
  in_addr ipv4_address() const;
  in6_addr ipv6_address() const;

  // 4 for IPv4, 16 for IPv6, 0 for none.
  size_t Size() const;

  // Dotted decimal or the compressed IPv6 form; empty for none.
  std::string ToString() const;

  // An IPv4-mapped IPv6 address as the IPv4 address; otherwise a copy.
  IPAddress Normalized() const;
  // IPv4 as the IPv4-mapped IPv6 address; otherwise a copy.
  IPAddress AsIPv6Address() const;

  // The IPv4 address in host byte order; 0 for other families.
  uint32 v4AddressAsHostOrderInteger() const;

 private:
  int family_;
  union {
    in_addr ip4;
    in6_addr ip6;
  } u_;
};

bool IPFromString(const std::string& str, IPAddress* out);
bool IPFromHostEnt(hostent* host_ent, IPAddress* out);
bool IPFromHostEnt(hostent* host_ent, int idx, IPAddress* out);
bool IPIsAny(const IPAddress& ip);
bool IPIsLoopback(const IPAddress& ip);
bool IPIsPrivate(const IPAddress& ip);
uint32 HashIP(const IPAddress& ip);
IPAddress TruncateIP(const IPAddress& ip, int length);
int CountIPMaskBits(IPAddress mask);

}  // namespace talk_base
