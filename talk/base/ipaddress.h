#pragma once

// An IPv4 or IPv6 address (or none), a plain value copied freely. Sockets of
// this system are IPv4; the IPv6 forms serve parsing, printing and ordering.

#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

#include <ostream>
#include <string>

struct hostent;

namespace talk_base {

// Ten zero bytes and two 0xFF bytes: the prefix of IPv4-mapped IPv6 addresses.
extern const unsigned char kMappedPrefix[12];

class IPAddress {
 public:
  IPAddress() : family_(AF_UNSPEC) { memset(&u_, 0, sizeof(u_)); }
  explicit IPAddress(const in_addr& ip4);
  explicit IPAddress(const in6_addr& ip6);
  // `ip_in_host_byte_order` is stored in network order.
  explicit IPAddress(uint32_t ip_in_host_byte_order);
  IPAddress(const IPAddress& other) = default;
  IPAddress& operator=(const IPAddress& other) = default;

  int family() const { return family_; }
  in_addr ipv4_address() const { return u_.ip4; }
  in6_addr ipv6_address() const { return u_.ip6; }
  // 0 for anything but IPv4.
  uint32_t v4AddressAsHostOrderInteger() const;
  // 4, 16, or 0 for none.
  size_t Size() const;
  // Dotted decimal or compressed IPv6; empty for none.
  std::string ToString() const;
  // An IPv4-mapped IPv6 address becomes the IPv4 address it carries.
  IPAddress Normalized() const;
  // IPv4 becomes the IPv4-mapped IPv6 address.
  IPAddress AsIPv6Address() const;

  bool operator==(const IPAddress& other) const;
  bool operator!=(const IPAddress& other) const { return !(*this == other); }
  bool operator<(const IPAddress& other) const;
  bool operator>(const IPAddress& other) const;

 private:
  int family_;
  union {
    in_addr ip4;
    in6_addr ip6;
  } u_;
};

std::ostream& operator<<(std::ostream& os, const IPAddress& addr);

// IPv4 text first, then IPv6 text; on failure *out becomes the empty address.
bool IPFromString(const std::string& str, IPAddress* out);
// The `i`-th address of a host entry.
bool IPFromHostEnt(hostent* host_ent, int i, IPAddress* out);
bool IPFromHostEnt(hostent* host_ent, IPAddress* out);
bool IPIsAny(const IPAddress& ip);
bool IPIsLoopback(const IPAddress& ip);
bool IPIsPrivate(const IPAddress& ip);
uint32_t HashIP(const IPAddress& ip);
// Keeps the first `length` bits.
IPAddress TruncateIP(const IPAddress& ip, int length);
// Leading one bits of a netmask.
int CountIPMaskBits(IPAddress mask);

}  // namespace talk_base
