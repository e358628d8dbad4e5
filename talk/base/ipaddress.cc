#include "talk/base/ipaddress.h"

#include <arpa/inet.h>

#include "talk/base/nethelpers.h"

namespace talk_base {

const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0xFF, 0xFF};

namespace {

bool IsPrivateV4(uint32 ip) {
  return ((ip >> 24) == 127) || ((ip >> 24) == 10) ||
         ((ip >> 20) == ((172 << 4) | 1)) ||
         ((ip >> 16) == ((192 << 8) | 168)) ||
         ((ip >> 16) == ((169 << 8) | 254));
}

const in6_addr& Any6() {
  static const in6_addr any = IN6ADDR_ANY_INIT;
  return any;
}

const in6_addr& Loopback6() {
  static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
  return loopback;
}

}  // namespace

IPAddress::IPAddress(uint32 ip_in_host_byte_order) : family_(AF_INET) {
  memset(&u_, 0, sizeof(u_));
  u_.ip4.s_addr = htonl(ip_in_host_byte_order);
}

bool IPAddress::operator==(const IPAddress& other) const {
  if (family_ != other.family_) {
    return false;
  }
  if (family_ == AF_INET) {
    return memcmp(&u_.ip4, &other.u_.ip4, sizeof(u_.ip4)) == 0;
  }
  if (family_ == AF_INET6) {
    return memcmp(&u_.ip6, &other.u_.ip6, sizeof(u_.ip6)) == 0;
  }
  return family_ == AF_UNSPEC;
}

bool IPAddress::operator!=(const IPAddress& other) const {
  return !((*this) == other);
}

bool IPAddress::operator>(const IPAddress& other) const {
  return (*this) != other && !((*this) < other);
}

bool IPAddress::operator<(const IPAddress& other) const {
  if (family_ != other.family_) {
    if (family_ == AF_UNSPEC) {
      return true;
    }
    if (family_ == AF_INET && other.family_ == AF_INET6) {
      return true;
    }
    return false;
  }
  switch (family_) {
    case AF_INET:
      return ntohl(u_.ip4.s_addr) < ntohl(other.u_.ip4.s_addr);
    case AF_INET6:
      return memcmp(&u_.ip6.s6_addr, &other.u_.ip6.s6_addr, 16) < 0;
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, const IPAddress& ip) {
  os << ip.ToString();
  return os;
}

in_addr IPAddress::ipv4_address() const {
  return u_.ip4;
}

in6_addr IPAddress::ipv6_address() const {
  return u_.ip6;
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
  if (family_ != AF_INET && family_ != AF_INET6) {
    return std::string();
  }
  char buf[INET6_ADDRSTRLEN] = {0};
  const void* src = &u_.ip4;
  if (family_ == AF_INET6) {
    src = &u_.ip6;
  }
  if (!talk_base::inet_ntop(family_, src, buf, sizeof(buf))) {
    return std::string();
  }
  return std::string(buf);
}

IPAddress IPAddress::Normalized() const {
  if (family_ != AF_INET6) {
    return *this;
  }
  if (memcmp(&u_.ip6.s6_addr, kMappedPrefix, sizeof(kMappedPrefix)) != 0) {
    return *this;
  }
  in_addr addr;
  memcpy(&addr.s_addr, &u_.ip6.s6_addr[12], sizeof(addr.s_addr));
  return IPAddress(addr);
}

IPAddress IPAddress::AsIPv6Address() const {
  if (family_ != AF_INET) {
    return *this;
  }
  in6_addr v6addr;
  memcpy(&v6addr.s6_addr, kMappedPrefix, sizeof(kMappedPrefix));
  memcpy(&v6addr.s6_addr[12], &u_.ip4.s_addr, sizeof(u_.ip4.s_addr));
  return IPAddress(v6addr);
}

uint32 IPAddress::v4AddressAsHostOrderInteger() const {
  if (family_ == AF_INET) {
    return ntohl(u_.ip4.s_addr);
  }
  return 0;
}

bool IPFromString(const std::string& str, IPAddress* out) {
  if (!out) {
    return false;
  }
  in_addr addr;
  if (talk_base::inet_pton(AF_INET, str.c_str(), &addr) == 0) {
    in6_addr addr6;
    if (talk_base::inet_pton(AF_INET6, str.c_str(), &addr6) == 0) {
      *out = IPAddress();
      return false;
    }
    *out = IPAddress(addr6);
  } else {
    *out = IPAddress(addr);
  }
  return true;
}

bool IPFromHostEnt(hostent* host_ent, IPAddress* out) {
  return IPFromHostEnt(host_ent, 0, out);
}

bool IPFromHostEnt(hostent* host_ent, int idx, IPAddress* out) {
  if (!out || (idx < 0) || !host_ent || !host_ent->h_addr_list) {
    return false;
  }
  char** requested_address = host_ent->h_addr_list;
  for (int i = 0; i < idx; ++i) {
    if (!*requested_address) {
      return false;
    }
    requested_address++;
  }
  if (!*requested_address) {
    return false;
  }
  if (host_ent->h_addrtype == AF_INET) {
    in_addr temp;
    memcpy(&temp, *requested_address, sizeof(temp));
    *out = IPAddress(temp);
    return true;
  }
  if (host_ent->h_addrtype == AF_INET6) {
    in6_addr temp;
    memcpy(&temp, *requested_address, sizeof(temp));
    *out = IPAddress(temp);
    return true;
  }
  return false;
}

bool IPIsAny(const IPAddress& ip) {
  switch (ip.family()) {
    case AF_INET:
      return ip == IPAddress(INADDR_ANY);
    case AF_INET6:
      return ip == IPAddress(Any6());
  }
  return false;
}

bool IPIsLoopback(const IPAddress& ip) {
  switch (ip.family()) {
    case AF_INET:
      return ip == IPAddress(INADDR_LOOPBACK);
    case AF_INET6:
      return ip == IPAddress(Loopback6());
  }
  return false;
}

bool IPIsPrivate(const IPAddress& ip) {
  switch (ip.family()) {
    case AF_INET:
      return IsPrivateV4(ip.v4AddressAsHostOrderInteger());
    case AF_INET6: {
      in6_addr v6 = ip.ipv6_address();
      return (v6.s6_addr[0] == 0xFE && v6.s6_addr[1] == 0x80) ||
             IPIsLoopback(ip);
    }
  }
  return false;
}

uint32 HashIP(const IPAddress& ip) {
  switch (ip.family()) {
    case AF_INET:
      return ip.ipv4_address().s_addr;
    case AF_INET6: {
      in6_addr v6addr = ip.ipv6_address();
      uint32 words[4];
      memcpy(words, &v6addr, sizeof(words));
      return words[0] ^ words[1] ^ words[2] ^ words[3];
    }
  }
  return 0;
}

IPAddress TruncateIP(const IPAddress& ip, int length) {
  if (length < 0) {
    return IPAddress();
  }
  if (ip.family() == AF_INET) {
    if (length > 31) {
      return ip;
    }
    if (length == 0) {
      return IPAddress(INADDR_ANY);
    }
    uint32 mask = (0xFFFFFFFFu << (32 - length));
    uint32 host_order_ip = ip.v4AddressAsHostOrderInteger();
    return IPAddress(host_order_ip & mask);
  } else if (ip.family() == AF_INET6) {
    if (length > 127) {
      return ip;
    }
    if (length == 0) {
      return IPAddress(Any6());
    }
    in6_addr v6addr = ip.ipv6_address();
    uint32 words[4];
    memcpy(words, &v6addr, sizeof(words));
    int position = length / 32;
    int inner_length = 32 - (length - (position * 32));
    // Computed in 64 bits so that a whole-word shift clears the word.
    uint64 inner_mask = 0xFFFFFFFFULL << inner_length;
    words[position] =
        htonl(ntohl(words[position]) & static_cast<uint32>(inner_mask));
    for (int i = position + 1; i < 4; ++i) {
      words[i] = 0;
    }
    memcpy(&v6addr, words, sizeof(words));
    return IPAddress(v6addr);
  }
  return IPAddress();
}

int CountIPMaskBits(IPAddress mask) {
  uint32 word_to_count = 0;
  int bits = 0;
  switch (mask.family()) {
    case AF_INET: {
      word_to_count = mask.v4AddressAsHostOrderInteger();
      break;
    }
    case AF_INET6: {
      in6_addr v6addr = mask.ipv6_address();
      uint32 words[4];
      memcpy(words, &v6addr, sizeof(words));
      int i = 0;
      for (; i < 4; ++i) {
        if (words[i] != 0xFFFFFFFF) {
          break;
        }
        bits += 32;
      }
      if (i < 4) {
        word_to_count = ntohl(words[i]);
      }
      break;
    }
    default: {
      return 0;
    }
  }
  if (word_to_count == 0) {
    return bits;
  }
  switch (word_to_count) {
    case 0xFF000000:
      return bits + 8;
    case 0xFFFF0000:
      return bits + 16;
    case 0xFFFFFF00:
      return bits + 24;
  }
  while (word_to_count & 0x80000000) {
    word_to_count <<= 1;
    ++bits;
  }
  return bits;
}

}  // namespace talk_base
