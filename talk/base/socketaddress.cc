/*
 * Holds an endpoint as an optional host name, an IP address, a port and an IPv6 scope id, with
 * literal_ recording whether the host name itself parsed as an IP. A name that does not parse
 * leaves the IP as the any address until ResolveIP fills it through a blocking host lookup,
 * keeping the name. Equality, ordering and hashing go by IP and port, with the host name used to
 * tell apart addresses whose IP is still the any address. The rest converts between this form,
 * "host:port" strings and sockaddr structures for IPv4 and IPv6.
 */
#include "talk/base/socketaddress.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/nethelpers.h"

namespace talk_base {

namespace {
// Prefix for ResolveIP's log lines.
const char kResolveIPSignature[] = "bool talk_base::SocketAddress::ResolveIP(bool, int *)";
}  // namespace

// Clear sets everything except scope_id_, so that field is set here.
SocketAddress::SocketAddress() : scope_id_(0) {
  Clear();
}

// SetIP decides literal_ and ip_ from the string; the port is set after.
SocketAddress::SocketAddress(const std::string& hostname, int port) : port_(0), scope_id_(0), literal_(false) {
  SetIP(hostname);
  SetPort(port);
}

SocketAddress::SocketAddress(uint32_t ip_as_host_order_integer, int port)
    : port_(0), scope_id_(0), literal_(false) {
  SetIP(IPAddress(ip_as_host_order_integer));
  SetPort(port);
}

SocketAddress::SocketAddress(const IPAddress& ip, int port) : port_(0), scope_id_(0), literal_(false) {
  SetIP(ip);
  SetPort(port);
}

SocketAddress::SocketAddress(const SocketAddress& addr)
    : hostname_(addr.hostname_), ip_(addr.ip_), port_(addr.port_), scope_id_(0), literal_(addr.literal_) {}

SocketAddress& SocketAddress::operator=(const SocketAddress& addr) {
  hostname_ = addr.hostname_;
  ip_ = addr.ip_;
  port_ = addr.port_;
  literal_ = addr.literal_;
  return *this;
}

void SocketAddress::Clear() {
  hostname_.clear();
  literal_ = false;
  ip_ = IPAddress(INADDR_ANY);
  port_ = 0;
}

// Nil only when no name, no IP and no port are set; a port alone makes it non-nil.
bool SocketAddress::IsNil() const {
  return hostname_.empty() && IPIsAny(ip_) && port_ == 0;
}

bool SocketAddress::IsAnyIP() const {
  return IPIsAny(ip_);
}

// True for a name that was not an IP literal and has not been resolved yet.
bool SocketAddress::IsUnresolvedIP() const {
  return IPIsAny(ip_) && !literal_ && !hostname_.empty();
}

// A host name alone is not complete; it needs a concrete IP and a nonzero port.
bool SocketAddress::IsComplete() const {
  return !IPIsAny(ip_) && port_ != 0;
}

// An unresolved "localhost" counts as loopback; the comparison is case-sensitive.
bool SocketAddress::IsLoopbackIP() const {
  return IPIsLoopback(ip_) || (IPIsAny(ip_) && hostname_ == "localhost");
}

bool SocketAddress::IsPrivateIP() const {
  return IPIsPrivate(ip_);
}

// Checks in order: loopback; for an unresolved name, a case-insensitive match with this machine's
// name; otherwise a scan of the interface addresses, which gives false if listing them fails.
bool SocketAddress::IsLocalIP() const {
  if (IsLoopbackIP())
    return true;
  if (IPIsAny(ip_))
    return !hostname_.empty() && strcasecmp(hostname_.c_str(), GetHostname().c_str()) == 0;
  std::vector<IPAddress> ips;
  if (!GetLocalIPs(&ips))
    return false;
  for (const IPAddress& local : ips) {
    if (local == ip_)
      return true;
  }
  return false;
}

void SocketAddress::SetIP(const std::string& hostname) {
  hostname_ = hostname;
  literal_ = IPFromString(hostname, &ip_);
  if (!literal_)
    ip_ = IPAddress(INADDR_ANY);
}

// Drops any name, so IPAsString prints the address itself.
void SocketAddress::SetIP(const IPAddress& ip) {
  hostname_.clear();
  literal_ = false;
  ip_ = ip;
}

void SocketAddress::SetIP(uint32_t ip_as_host_order_integer) {
  SetIP(IPAddress(ip_as_host_order_integer));
}

// Unlike SetIP, keeps hostname_ and literal_, so the address still prints by name.
void SocketAddress::SetResolvedIP(const IPAddress& ip) {
  ip_ = ip;
}

void SocketAddress::SetResolvedIP(uint32_t ip_as_host_order_integer) {
  ip_ = IPAddress(ip_as_host_order_integer);
}

// Ports must be 0..65535.
void SocketAddress::SetPort(int port) {
  ASSERT((0 <= port) && (port < 65536));
  port_ = static_cast<uint16_t>(port);
}

uint32_t SocketAddress::ip() const {
  return ip_.v4AddressAsHostOrderInteger();
}

// A non-literal name wins over the IP; IPv6 is bracketed so ToString reads "[::1]:80".
std::string SocketAddress::IPAsString() const {
  if (!literal_ && !hostname_.empty())
    return hostname_;
  if (ip_.family() == AF_INET6)
    return "[" + ip_.ToString() + "]";
  return ip_.ToString();
}

std::string SocketAddress::PortAsString() const {
  return std::to_string(port_);
}

std::string SocketAddress::ToString() const {
  return IPAsString() + ":" + PortAsString();
}

bool SocketAddress::FromString(const std::string& str) {
  if (str.empty())
    return false;
  if (str[0] == '[') {
    std::string::size_type closebracket = str.rfind(']');
    if (closebracket == std::string::npos)
      return false;
    std::string::size_type colon = str.find(':', closebracket);
    if (colon == std::string::npos)
      return false;
    SetPort(static_cast<int>(strtoul(str.c_str() + colon + 1, nullptr, 10)));
    // Length closebracket - 1 drops both brackets.
    SetIP(str.substr(1, closebracket - 1));
    return true;
  }
  std::string::size_type pos = str.find(':');
  if (pos == std::string::npos)
    return false;
  SetPort(static_cast<int>(strtoul(str.c_str() + pos + 1, nullptr, 10)));
  SetIP(str.substr(0, pos));
  return true;
}

// With no name, or with an IP already set and no force, nothing is looked up and the result
// reports whether an IP is set. On a failed lookup ip_ keeps its old value; *error gets the
// lookup's code, which stays 0 when the lookup succeeds.
bool SocketAddress::ResolveIP(bool force, int* error) {
  if (hostname_.empty() || (!IPIsAny(ip_) && !force))
    return !IPIsAny(ip_);
  LOG(LS_VERBOSE) << kResolveIPSignature << ": " << "(" << hostname_ << ")";
  int errcode = 0;
  if (hostent* pHost = SafeGetHostByName(hostname_.c_str(), &errcode)) {
    if (IPFromHostEnt(pHost, &ip_)) {
      LOG(LS_VERBOSE) << kResolveIPSignature << ": " << "(" << hostname_ << ") resolved to: " << ip_;
    }
    FreeHostEnt(pHost);
  } else {
    LOG(LS_ERROR) << kResolveIPSignature << ": " << "(" << hostname_ << ") err: " << errcode;
  }
  if (error)
    *error = errcode;
  return !IPIsAny(ip_);
}

// When both IPs are the any address, the names decide, so two unresolved names compare by name.
bool SocketAddress::EqualIPs(const SocketAddress& addr) const {
  return ip_ == addr.ip_ && (!IPIsAny(ip_) || hostname_ == addr.hostname_);
}

bool SocketAddress::EqualPorts(const SocketAddress& addr) const {
  return port_ == addr.port_;
}

bool SocketAddress::operator==(const SocketAddress& addr) const {
  return EqualIPs(addr) && EqualPorts(addr);
}

// Orders by IP, then by name when the IPs are equal and the any address, then by port; this
// matches operator==.
bool SocketAddress::operator<(const SocketAddress& addr) const {
  if (ip_ < addr.ip_)
    return true;
  if (addr.ip_ < ip_)
    return false;
  if (IPIsAny(addr.ip_)) {
    if (hostname_ < addr.hostname_)
      return true;
    if (addr.hostname_ < hostname_)
      return false;
  }
  return port_ < addr.port_;
}

// The port fills both halves of the word: 443 (0x01BB) XORs in 0x01BB01BB. Names are left out, so
// addresses that are equal also hash equal.
uint32_t SocketAddress::Hash() const {
  uint32_t h = HashIP(ip_);
  h ^= port_ | (static_cast<uint32_t>(port_) << 16);
  return h;
}

// A non-IPv4 address gives AF_UNSPEC with everything else zeroed.
void SocketAddress::ToSockAddr(sockaddr_in* saddr) const {
  memset(saddr, 0, sizeof(*saddr));
  if (ip_.family() != AF_INET) {
    saddr->sin_family = AF_UNSPEC;
    return;
  }
  saddr->sin_family = AF_INET;
  saddr->sin_port = htons(port_);
  saddr->sin_addr.s_addr = IPIsAny(ip_) ? INADDR_ANY : ip_.ipv4_address().s_addr;
}

// The IP is stored as an address with no name, so it is not literal.
bool SocketAddress::FromSockAddr(const sockaddr_in& saddr) {
  if (saddr.sin_family != AF_INET)
    return false;
  SetIP(ntohl(saddr.sin_addr.s_addr));
  SetPort(ntohs(saddr.sin_port));
  literal_ = false;
  return true;
}

namespace {

// Zeroes the storage, fills in the form for the IP's family and returns its length; any other
// family returns 0.
size_t ToSockAddrStorageHelper(sockaddr_storage* addr, const IPAddress& ip, int port, int scope_id) {
  memset(addr, 0, sizeof(*addr));
  addr->ss_family = static_cast<sa_family_t>(ip.family());
  if (addr->ss_family == AF_INET6) {
    sockaddr_in6* saddr = reinterpret_cast<sockaddr_in6*>(addr);
    saddr->sin6_addr = ip.ipv6_address();
    saddr->sin6_port = htons(static_cast<uint16_t>(port));
    saddr->sin6_scope_id = scope_id;
    return sizeof(sockaddr_in6);
  }
  if (addr->ss_family == AF_INET) {
    sockaddr_in* saddr = reinterpret_cast<sockaddr_in*>(addr);
    saddr->sin_addr = ip.ipv4_address();
    saddr->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in);
  }
  return 0;
}

}  // namespace

size_t SocketAddress::ToSockAddrStorage(sockaddr_storage* saddr) const {
  return ToSockAddrStorageHelper(saddr, ip_, port_, scope_id_);
}

// The IP is first turned into its IPv6 form so it can be used with an IPv6 socket.
size_t SocketAddress::ToDualStackSockAddrStorage(sockaddr_storage* saddr) const {
  return ToSockAddrStorageHelper(saddr, ip_.AsIPv6Address(), port_, scope_id_);
}

std::string SocketAddress::IPToString(uint32_t ip_as_host_order_integer) {
  std::ostringstream ost;
  ost << ((ip_as_host_order_integer >> 24) & 0xff) << '.' << ((ip_as_host_order_integer >> 16) & 0xff) << '.'
      << ((ip_as_host_order_integer >> 8) & 0xff) << '.' << (ip_as_host_order_integer & 0xff);
  return ost.str();
}

// On a parse failure *ip is left unchanged.
bool SocketAddress::StringToIP(const std::string& hostname, uint32_t* ip) {
  in_addr addr;
  if (talk_base::inet_pton(AF_INET, hostname.c_str(), &addr) <= 0)
    return false;
  *ip = ntohl(addr.s_addr);
  return true;
}

uint32_t SocketAddress::StringToIP(const std::string& hostname) {
  uint32_t ip = 0;
  StringToIP(hostname, &ip);
  return ip;
}

// Tries IPv4, then IPv6; ip may be null to only test the string.
bool SocketAddress::StringToIP(const std::string& hostname, IPAddress* ip) {
  in_addr addr4;
  if (talk_base::inet_pton(AF_INET, hostname.c_str(), &addr4) > 0) {
    if (ip)
      *ip = IPAddress(addr4);
    return true;
  }
  in6_addr addr6;
  if (talk_base::inet_pton(AF_INET6, hostname.c_str(), &addr6) > 0) {
    if (ip)
      *ip = IPAddress(addr6);
    return true;
  }
  return false;
}

// gethostname need not NUL-terminate a truncated name, hence the forced terminator; a failure
// gives an empty string.
std::string SocketAddress::GetHostname() {
  char hostname[256];
  if (gethostname(hostname, sizeof(hostname)) != 0)
    return std::string();
  hostname[sizeof(hostname) - 1] = '\0';
  return hostname;
}

// The list is cleared first, so on a failed interface query it stays empty.
bool SocketAddress::GetLocalIPs(std::vector<IPAddress>* ips) {
  if (!ips)
    return false;
  ips->clear();
  std::vector<InterfaceAddress> list;
  if (!GetInterfaceAddresses(&list))
    return false;
  for (const InterfaceAddress& entry : list)
    ips->push_back(IPAddress(entry.address));
  return true;
}

std::ostream& operator<<(std::ostream& os, const SocketAddress& addr) {
  return os << addr.ToString();
}

// The scope id is carried only for IPv6.
bool SocketAddressFromSockAddrStorage(const sockaddr_storage& saddr, SocketAddress* out) {
  if (!out)
    return false;
  if (saddr.ss_family == AF_INET) {
    const sockaddr_in* saddr4 = reinterpret_cast<const sockaddr_in*>(&saddr);
    *out = SocketAddress(IPAddress(saddr4->sin_addr), ntohs(saddr4->sin_port));
    return true;
  }
  if (saddr.ss_family == AF_INET6) {
    const sockaddr_in6* saddr6 = reinterpret_cast<const sockaddr_in6*>(&saddr);
    *out = SocketAddress(IPAddress(saddr6->sin6_addr), ntohs(saddr6->sin6_port));
    out->SetScopeID(saddr6->sin6_scope_id);
    return true;
  }
  return false;
}

}  // namespace talk_base
