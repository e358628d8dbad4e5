/*
 * Holds an IPv4 or IPv6 address, or none, as a family tag plus a union of in_addr and in6_addr,
 * with the address bytes kept in network order. Free functions parse it from text or a resolver
 * host entry, classify it, hash it, and truncate or measure it as a netmask. Only
 * v4AddressAsHostOrderInteger and the uint32_t constructor convert to and from host order, which
 * lets the IPv4 tests and masks use plain integer arithmetic.
 */
#include "talk/base/ipaddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include "talk/base/nethelpers.h"

namespace talk_base {

const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

namespace {

const in6_addr kLoopback6 = IN6ADDR_LOOPBACK_INIT;
const in6_addr kAny6 = IN6ADDR_ANY_INIT;

// The i-th 32-bit word (0 to 3) exactly as stored, so still in network order; memcpy avoids
// reading the byte array through a uint32_t pointer.
uint32_t Word(const in6_addr& a, int i) {
  uint32_t w;
  memcpy(&w, a.s6_addr + 4 * i, 4);
  return w;
}

void SetWord(in6_addr* a, int i, uint32_t w) {
  memcpy(a->s6_addr + 4 * i, &w, 4);
}

}  // namespace

IPAddress::IPAddress(const in_addr& ip4) : family_(AF_INET) {
  memset(&u_, 0, sizeof(u_));
  u_.ip4 = ip4;
}

IPAddress::IPAddress(const in6_addr& ip6) : family_(AF_INET6) {
  u_.ip6 = ip6;
}

IPAddress::IPAddress(uint32_t ip_in_host_byte_order) : family_(AF_INET) {
  memset(&u_, 0, sizeof(u_));
  u_.ip4.s_addr = htonl(ip_in_host_byte_order);
}

uint32_t IPAddress::v4AddressAsHostOrderInteger() const {
  return family_ == AF_INET ? ntohl(u_.ip4.s_addr) : 0;
}

size_t IPAddress::Size() const {
  switch (family_) {
    case AF_INET:
      return sizeof(in_addr);
    case AF_INET6:
      return sizeof(in6_addr);
  }
  return 0;
}

std::string IPAddress::ToString() const {
  if (family_ != AF_INET && family_ != AF_INET6)
    return std::string();
  // INET6_ADDRSTRLEN fits the longest IPv6 text and so also any dotted quad; a failed conversion
  // gives the empty string, as for no family.
  char buf[INET6_ADDRSTRLEN] = {0};
  const void* src = family_ == AF_INET ? static_cast<const void*>(&u_.ip4)
                                       : static_cast<const void*>(&u_.ip6);
  if (!talk_base::inet_ntop(family_, src, buf, sizeof(buf)))
    return std::string();
  return std::string(buf);
}

IPAddress IPAddress::Normalized() const {
  if (family_ != AF_INET6 || memcmp(u_.ip6.s6_addr, kMappedPrefix, sizeof(kMappedPrefix)) != 0)
    return *this;
  in_addr v4;
  memcpy(&v4.s_addr, u_.ip6.s6_addr + 12, 4);
  return IPAddress(v4);
}

IPAddress IPAddress::AsIPv6Address() const {
  if (family_ != AF_INET)
    return *this;
  in6_addr v6;
  memcpy(v6.s6_addr, kMappedPrefix, sizeof(kMappedPrefix));
  memcpy(v6.s6_addr + 12, &u_.ip4.s_addr, 4);
  return IPAddress(v6);
}

bool IPAddress::operator==(const IPAddress& other) const {
  if (family_ != other.family_)
    return false;
  if (family_ == AF_INET)
    return u_.ip4.s_addr == other.u_.ip4.s_addr;
  if (family_ == AF_INET6)
    return memcmp(&u_.ip6, &other.u_.ip6, sizeof(u_.ip6)) == 0;
  return family_ == AF_UNSPEC;
}

bool IPAddress::operator<(const IPAddress& other) const {
  // Across families the order is none, then IPv4, then IPv6; IPv4 compares as host-order integers,
  // and IPv6 by memcmp of network-order bytes, which gives the same numeric order.
  if (family_ != other.family_) {
    if (family_ == AF_UNSPEC)
      return true;
    return family_ == AF_INET && other.family_ == AF_INET6;
  }
  switch (family_) {
    case AF_INET:
      return v4AddressAsHostOrderInteger() < other.v4AddressAsHostOrderInteger();
    case AF_INET6:
      return memcmp(&u_.ip6, &other.u_.ip6, sizeof(u_.ip6)) < 0;
  }
  return false;
}

bool IPAddress::operator>(const IPAddress& other) const {
  return *this != other && !(*this < other);
}

std::ostream& operator<<(std::ostream& os, const IPAddress& addr) {
  return os << addr.ToString();
}

bool IPFromString(const std::string& str, IPAddress* out) {
  if (!out)
    return false;
  in_addr v4;
  if (talk_base::inet_pton(AF_INET, str.c_str(), &v4) > 0) {
    *out = IPAddress(v4);
    return true;
  }
  in6_addr v6;
  if (talk_base::inet_pton(AF_INET6, str.c_str(), &v6) > 0) {
    *out = IPAddress(v6);
    return true;
  }
  *out = IPAddress();
  return false;
}

bool IPFromHostEnt(hostent* host_ent, int i, IPAddress* out) {
  if (!out || i < 0 || !host_ent || !host_ent->h_addr_list)
    return false;
  // h_addr_list ends at its first null pointer: every earlier entry is checked so an index past
  // the end is rejected without reading beyond that terminator.
  for (int j = 0; j < i; ++j) {
    if (!host_ent->h_addr_list[j])
      return false;
  }
  const char* entry = host_ent->h_addr_list[i];
  if (!entry)
    return false;
  // Copies as many bytes as the family's address struct holds; any other h_addrtype yields false
  // and leaves *out unchanged.
  if (host_ent->h_addrtype == AF_INET) {
    in_addr v4;
    memcpy(&v4, entry, sizeof(v4));
    *out = IPAddress(v4);
    return true;
  }
  if (host_ent->h_addrtype == AF_INET6) {
    in6_addr v6;
    memcpy(&v6, entry, sizeof(v6));
    *out = IPAddress(v6);
    return true;
  }
  return false;
}

bool IPFromHostEnt(hostent* host_ent, IPAddress* out) {
  return IPFromHostEnt(host_ent, 0, out);
}

bool IPIsAny(const IPAddress& ip) {
  if (ip.family() == AF_INET)
    return ip.v4AddressAsHostOrderInteger() == INADDR_ANY;
  if (ip.family() == AF_INET6)
    return ip == IPAddress(kAny6);
  return false;
}

bool IPIsLoopback(const IPAddress& ip) {
  if (ip.family() == AF_INET)
    return ip.v4AddressAsHostOrderInteger() == INADDR_LOOPBACK;
  if (ip.family() == AF_INET6)
    return ip == IPAddress(kLoopback6);
  return false;
}

bool IPIsPrivate(const IPAddress& ip) {
  if (ip.family() == AF_INET) {
    uint32_t v = ip.v4AddressAsHostOrderInteger();
    // Prefix tests in host order: 127/8 and 10/8 by the top byte, 172.16/12 as the top twelve bits
    // 0xAC1, and 192.168/16 and 169.254/16 by the top sixteen bits.
    return (v >> 24) == 127 || (v >> 24) == 10 || (v >> 20) == ((172 << 4) | 1) ||
           (v >> 16) == ((192 << 8) | 168) || (v >> 16) == ((169 << 8) | 254);
  }
  if (ip.family() == AF_INET6) {
    in6_addr a = ip.ipv6_address();
    // IPv6 counts only when the first two bytes are exactly fe 80, or the address is ::1.
    return (a.s6_addr[0] == 0xFE && a.s6_addr[1] == 0x80) || IPIsLoopback(ip);
  }
  return false;
}

uint32_t HashIP(const IPAddress& ip) {
  if (ip.family() == AF_INET) {
    in_addr a = ip.ipv4_address();
    uint32_t v;
    // The raw network-order bytes serve as the hash, so the same address hashes differently on
    // hosts of different byte order.
    memcpy(&v, &a.s_addr, 4);
    return v;
  }
  if (ip.family() == AF_INET6) {
    in6_addr a = ip.ipv6_address();
    return Word(a, 0) ^ Word(a, 1) ^ Word(a, 2) ^ Word(a, 3);
  }
  return 0;
}

IPAddress TruncateIP(const IPAddress& ip, int length) {
  if (length < 0)
    return IPAddress();
  if (ip.family() == AF_INET) {
    if (length >= 32)
      return ip;
    if (length == 0)
      return IPAddress(INADDR_ANY);
    uint32_t mask = 0xFFFFFFFFu << (32 - length);
    return IPAddress(ip.v4AddressAsHostOrderInteger() & mask);
  }
  if (ip.family() == AF_INET6) {
    if (length >= 128)
      return ip;
    if (length == 0)
      return IPAddress(kAny6);
    in6_addr a = ip.ipv6_address();
    // index is the word holding the cut, masked in host order: length 40 gives word 1 with mask
    // 0xFF000000, keeping its top 8 bits, and zeroes words 2 and 3.
    int index = length / 32;
    // Computed in 64 bits so that a length divisible by 32 clears the word.
    uint32_t mask = static_cast<uint32_t>(0xFFFFFFFFull << (32 - length % 32));
    SetWord(&a, index, htonl(ntohl(Word(a, index)) & mask));
    for (int i = index + 1; i < 4; ++i)
      SetWord(&a, i, 0);
    return IPAddress(a);
  }
  return IPAddress();
}

int CountIPMaskBits(IPAddress mask) {
  uint32_t word = 0;
  int bits = 0;
  if (mask.family() == AF_INET) {
    word = mask.v4AddressAsHostOrderInteger();
  } else if (mask.family() == AF_INET6) {
    in6_addr a = mask.ipv6_address();
    int i = 0;
    // Whole words of ones add 32 each; the first other word, in host order, decides the rest.
    while (i < 4 && Word(a, i) == 0xFFFFFFFFu) {
      bits += 32;
      ++i;
    }
    if (i == 4)
      return 128;
    word = ntohl(Word(a, i));
  } else {
    return 0;
  }
  switch (word) {
    case 0:
      return bits;
    case 0xFF000000u:
      return bits + 8;
    case 0xFFFF0000u:
      return bits + 16;
    case 0xFFFFFF00u:
      return bits + 24;
  }
  while (word & 0x80000000u) {
    ++bits;
    word <<= 1;
  }
  return bits;
}

}  // namespace talk_base
