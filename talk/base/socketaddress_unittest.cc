/*
 * Tests SocketAddress (resolution state, printing and parsing, equality and ordering, port
 * truncation, sockaddr conversion, blocking look-up and local-interface checks) and the IPAddress
 * and host-entry helpers it builds on. Each test builds its values directly and checks results row
 * by row, tagging failures with the input text. The look-up and interface tests depend on the
 * host's resolver and interfaces, so they need a working localhost.
 */
#include "talk/base/socketaddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "talk/base/ipaddress.h"
#include "talk/base/nethelpers.h"
#include "testsupport/expectedassert.h"

namespace talk_base {
namespace {

// On a bad literal the test is marked failed, and the returned value is whatever IPFromString left
// behind; the FromStringClearsOnFailure test shows that is a cleared, AF_UNSPEC address.
IPAddress IP(const char* text) {
  IPAddress ip;
  EXPECT_TRUE(IPFromString(text, &ip)) << text;
  return ip;
}

// The empty address is the IPv4 any address, printed and classified as such.
TEST(SocketAddress, DefaultIsNilAnyAndResolved) {
  SocketAddress addr;
  // With no host name, ToString prints the IP, so the empty address reads as the IPv4 any address.
  EXPECT_EQ("0.0.0.0:0", addr.ToString());
  EXPECT_TRUE(addr.IsNil());
  EXPECT_TRUE(addr.IsAnyIP());
  // Not unresolved, although the IP is the any address, because there is no host name waiting to
  // be looked up.
  EXPECT_FALSE(addr.IsUnresolvedIP());
  EXPECT_EQ(AF_INET, addr.ipaddr().family());
}

// A name stays unresolved until a look-up result arrives, and keeps printing
// the name afterwards.
TEST(SocketAddress, NameResolutionState) {
  // "example" does not parse as an IP, so the IP stays the any address and IPAsString falls back
  // to the name.
  SocketAddress addr("example", 5222);
  EXPECT_TRUE(addr.IsUnresolvedIP());
  EXPECT_EQ("example", addr.IPAsString());
  addr.SetResolvedIP(IP("10.0.0.1"));
  EXPECT_FALSE(addr.IsUnresolvedIP());
  EXPECT_EQ("example:5222", addr.ToString());
  EXPECT_EQ(0x0A000001u, addr.ip());
}

TEST(SocketAddress, LiteralsPrint) {
  struct Row {
    const char* host;
    int port;
    const char* text;
  } rows[] = {
      {"10.0.0.1", 80, "10.0.0.1:80"},
      {"::1", 80, "[::1]:80"},
      {"fe80::1:2", 443, "[fe80::1:2]:443"},
  };
  for (const Row& r : rows) {
    // Each host here parses as an IP at construction, so the address is resolved at once; IPv6 is
    // printed in brackets so that the port's colon stays unambiguous.
    SocketAddress addr(r.host, r.port);
    EXPECT_EQ(r.text, addr.ToString()) << r.host;
    EXPECT_FALSE(addr.IsUnresolvedIP()) << r.host;
  }
}

// Unresolved addresses compare by name; resolved ones by IP alone.
TEST(SocketAddress, Equality) {
  EXPECT_EQ(SocketAddress("a.test", 1), SocketAddress("a.test", 1));
  EXPECT_NE(SocketAddress("a.test", 1), SocketAddress("b.test", 1));
  // For unresolved addresses the port takes part in equality as well as the name.
  EXPECT_NE(SocketAddress("a.test", 1), SocketAddress("a.test", 2));
  SocketAddress a("a.test", 1), b("b.test", 1);
  a.SetResolvedIP(IP("10.1.2.3"));
  b.SetResolvedIP(IP("10.1.2.3"));
  // The names differ but the resolved IPs match, so the two addresses are equal.
  EXPECT_EQ(a, b);
  // Neither is less than the other, so operator< agrees with == and both can key ordered
  // containers.
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
}

TEST(SocketAddress, FromString) {
  struct Row {
    const char* text;
    bool ok;
    const char* printed;
  } rows[] = {
      {"[::1]:80", true, "[::1]:80"},
      {"example:80", true, "example:80"},
      {"1.2.3.4:65535", true, "1.2.3.4:65535"},
      {"[::1]", false, ""},
      {"no-colon", false, ""},
      {"[::1:80", false, ""},
      {"", false, ""},
  };
  for (const Row& r : rows) {
    // Every row starts from "keep:7", so a failed parse must leave the address exactly as it was;
    // "[::1]" has no port and "[::1:80" has no closing bracket.
    SocketAddress addr("keep", 7);
    EXPECT_EQ(r.ok, addr.FromString(r.text)) << r.text;
    EXPECT_EQ(r.ok ? std::string(r.printed) : "keep:7", addr.ToString()) << r.text;
  }
  // Without brackets an IPv6 literal splits at its first colon.
  SocketAddress addr;
  // Still succeeds: callers must bracket IPv6 literals to keep them whole.
  EXPECT_TRUE(addr.FromString("fe80::1"));
  EXPECT_EQ("fe80", addr.hostname());
}

// An out-of-range port is reported and cut to 16 bits, never rejected.
TEST(SocketAddress, PortOutOfRangeKeepsLowBits) {
  SocketAddress addr;
  // Declares the assertion that SetPort is expected to raise for 70000, so that it does not fail
  // the test.
  rktest::ExpectedAssert out_of_range("(0 <= port) && (port < 65536)");
  addr.SetPort(70000);
  // 70000 − 65536 = 4464: only the low 16 bits are kept.
  EXPECT_EQ(4464, addr.port());
}

TEST(SocketAddress, SockAddrRoundTrip) {
  SocketAddress addr("192.168.7.9", 8080);
  sockaddr_in sa;
  addr.ToSockAddr(&sa);
  EXPECT_EQ(AF_INET, sa.sin_family);
  // sin_port is in network byte order, hence htons.
  EXPECT_EQ(htons(8080), sa.sin_port);
  SocketAddress back;
  ASSERT_TRUE(back.FromSockAddr(sa));
  EXPECT_EQ(addr, back);

  SocketAddress v6("::1", 80);
  v6.ToSockAddr(&sa);
  // An IPv6 address cannot go into a sockaddr_in: the structure is left with family 0 and address
  // 0.
  EXPECT_EQ(0, sa.sin_family);
  EXPECT_EQ(0u, sa.sin_addr.s_addr);

  sockaddr_storage ss;
  EXPECT_EQ(sizeof(sockaddr_in6), v6.ToSockAddrStorage(&ss));
  SocketAddress out;
  ASSERT_TRUE(SocketAddressFromSockAddrStorage(ss, &out));
  EXPECT_EQ(v6, out);
  // The dual-stack form writes even the IPv4 address as an AF_INET6 socket address of IPv6 size.
  EXPECT_EQ(sizeof(sockaddr_in6), addr.ToDualStackSockAddrStorage(&ss));
  EXPECT_EQ(AF_INET6, ss.ss_family);
}

TEST(SocketAddress, Ordering) {
  // Any-address entries order by host name, then port.
  EXPECT_TRUE(SocketAddress("a", 9) < SocketAddress("b", 1));
  EXPECT_TRUE(SocketAddress("a", 1) < SocketAddress("a", 2));
  EXPECT_TRUE(SocketAddress("1.0.0.1", 9) < SocketAddress("1.0.0.2", 1));
  EXPECT_TRUE(SocketAddress("1.0.0.1", 1) < SocketAddress("1.0.0.1", 2));
}

TEST(SocketAddress, ResolvesLocalhostAndFailsCleanly) {
  SocketAddress addr("localhost", 1);
  // The error is preset to a value the call must overwrite, so the check proves it was written.
  int error = -1;
  EXPECT_TRUE(addr.ResolveIP(false, &error));
  EXPECT_EQ(0, error);
  EXPECT_TRUE(addr.IsLoopbackIP());
  EXPECT_EQ("localhost:1", addr.ToString());

  // The .invalid top-level domain is reserved and never resolves; a failed look-up leaves the
  // address unresolved.
  SocketAddress missing("no-such-host.invalid", 1);
  error = 0;
  EXPECT_FALSE(missing.ResolveIP(false, &error));
  EXPECT_NE(0, error);
  EXPECT_TRUE(missing.IsUnresolvedIP());
}

TEST(SocketAddress, LocalAddresses) {
  std::vector<IPAddress> ips;
  ASSERT_TRUE(SocketAddress::GetLocalIPs(&ips));
  bool has_loopback = false;
  for (const IPAddress& ip : ips)
    has_loopback |= IPIsLoopback(ip);
  EXPECT_TRUE(has_loopback);
  EXPECT_TRUE(SocketAddress("127.0.0.1", 0).IsLocalIP());
  EXPECT_TRUE(SocketAddress(SocketAddress::GetHostname(), 0).IsLocalIP());
  EXPECT_FALSE(SocketAddress("192.0.2.55", 0).IsLocalIP());
}

TEST(IPAddress, Classification) {
  struct Row {
    const char* ip;
    bool is_private;
    bool is_loopback;
    bool is_any;
  } rows[] = {
      {"172.31.255.255", true, false, false},
      {"172.32.0.0", false, false, false},
      {"172.15.255.255", false, false, false},
      {"10.9.8.7", true, false, false},
      {"192.168.0.1", true, false, false},
      {"169.254.1.1", true, false, false},
      {"127.0.0.1", true, true, false},
      {"127.0.0.2", true, false, false},
      {"8.8.4.4", false, false, false},
      {"0.0.0.0", false, false, true},
      {"fe80::1", true, false, false},
      {"fe90::1", false, false, false},
      {"::1", true, true, false},
      {"::", false, false, true},
  };
  for (const Row& r : rows) {
    IPAddress ip = IP(r.ip);
    EXPECT_EQ(r.is_private, IPIsPrivate(ip)) << r.ip;
    EXPECT_EQ(r.is_loopback, IPIsLoopback(ip)) << r.ip;
    EXPECT_EQ(r.is_any, IPIsAny(ip)) << r.ip;
  }
  // An AF_UNSPEC address is neither private nor any.
  EXPECT_FALSE(IPIsPrivate(IPAddress()));
  EXPECT_FALSE(IPIsAny(IPAddress()));
}

TEST(IPAddress, OrderingAcrossFamilies) {
  EXPECT_TRUE(IPAddress() < IP("0.0.0.0"));
  // Family decides first (unspecified, then IPv4, then IPv6); within a family addresses compare
  // numerically.
  EXPECT_TRUE(IP("0.0.0.0") < IP("::"));
  EXPECT_FALSE(IP("::") < IP("0.0.0.0"));
  EXPECT_TRUE(IP("9.255.255.255") < IP("10.0.0.0"));
  EXPECT_TRUE(IP("::1") > IP("::"));
  EXPECT_EQ(IPAddress(), IPAddress());
}

TEST(IPAddress, TruncateAndMaskBits) {
  EXPECT_EQ(IP("192.168.1.0"), TruncateIP(IP("192.168.1.77"), 24));
  EXPECT_EQ(IP("0.0.0.0"), TruncateIP(IP("192.168.1.77"), 0));
  // A negative bit count yields the empty address, while 0 bits keeps the family and clears every
  // bit.
  EXPECT_EQ(IPAddress(), TruncateIP(IP("192.168.1.77"), -1));
  EXPECT_EQ(IP("2001:db8:1:2::"), TruncateIP(IP("2001:db8:1:2:3:4:5:6"), 64));
  EXPECT_EQ(IP("2001:db8:1::"), TruncateIP(IP("2001:db8:1:2:3:4:5:6"), 48));

  EXPECT_EQ(24, CountIPMaskBits(IP("255.255.255.0")));
  EXPECT_EQ(0, CountIPMaskBits(IP("0.0.0.0")));
  EXPECT_EQ(20, CountIPMaskBits(IP("255.255.240.0")));
  EXPECT_EQ(128, CountIPMaskBits(IP("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_EQ(64, CountIPMaskBits(IP("ffff:ffff:ffff:ffff::")));
}

TEST(IPAddress, MappedForms) {
  IPAddress v4 = IP("1.2.3.4");
  IPAddress mapped = v4.AsIPv6Address();
  EXPECT_EQ(AF_INET6, mapped.family());
  EXPECT_EQ("::ffff:1.2.3.4", mapped.ToString());
  // Normalized turns the ::ffff: mapped form back into the plain IPv4 address.
  EXPECT_EQ(v4, mapped.Normalized());
  EXPECT_EQ(4u, v4.Size());
  EXPECT_EQ(16u, mapped.Size());
  EXPECT_EQ(0u, IPAddress().Size());
  EXPECT_EQ("", IPAddress().ToString());
}

TEST(IPAddress, FromStringClearsOnFailure) {
  IPAddress ip = IP("1.2.3.4");
  EXPECT_FALSE(IPFromString("1.2.3", &ip));
  EXPECT_EQ(AF_UNSPEC, ip.family());
  // A null output pointer makes the call return false rather than crash.
  EXPECT_FALSE(IPFromString("x", nullptr));
}

TEST(NetHelpers, HostEntryFromLookup) {
  int error = 0;
  // A null name or a null error pointer both give null, with no look-up.
  EXPECT_EQ(nullptr, SafeGetHostByName(nullptr, &error));
  EXPECT_EQ(nullptr, SafeGetHostByName("localhost", nullptr));
  hostent* host = SafeGetHostByName("127.0.0.1", &error);
  ASSERT_NE(nullptr, host);
  EXPECT_EQ(0, error);
  IPAddress ip;
  ASSERT_TRUE(IPFromHostEnt(host, &ip));
  EXPECT_EQ(IP("127.0.0.1"), ip);
  // Index 5 is past the addresses in this entry, and -1 is rejected outright.
  EXPECT_FALSE(IPFromHostEnt(host, 5, &ip));
  EXPECT_FALSE(IPFromHostEnt(host, -1, &ip));
  FreeHostEnt(host);
  // FreeHostEnt accepts null.
  FreeHostEnt(nullptr);
}

}  // namespace
}  // namespace talk_base
