// ctest-labels: realpeer
// The local service on the rig's server host answers clients on the client
// hosts, through a NAT too: the XMPP server opens a stream, the STUN server
// answers a binding request with the NAT's outside address, and the relay
// test server accepts TCP.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "talk/base/rigservice_testutil.h"

namespace talk_base {
namespace {

// A blocking socket of the calling thread's namespace, closed on every exit.
class Fd {
 public:
  explicit Fd(int type) : fd_(socket(AF_INET, type, 0)) {}
  ~Fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Sockaddr(const SocketAddress& address) {
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(address.port());
  sa.sin_addr.s_addr = htonl(address.ipaddr().v4AddressAsHostOrderInteger());
  return sa;
}

// Up to `size` bytes that arrive within 5 s; empty when none came.
std::string ReceiveSome(int fd, size_t size) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1)
    return "";
  std::string data(size, '\0');
  ssize_t n = recv(fd, &data[0], size, 0);
  return n > 0 ? data.substr(0, n) : "";
}

// Connects within 5 s (a dropped SYN would keep a blocking connect for
// minutes).
bool Connect(int fd, const SocketAddress& address) {
  sockaddr_in sa = Sockaddr(address);
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 && errno != EINPROGRESS)
    return false;
  pollfd p = {fd, POLLOUT, 0};
  int error = -1;
  socklen_t length = sizeof(error);
  if (poll(&p, 1, 5000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    return false;
  fcntl(fd, F_SETFL, flags);
  return error == 0;
}

TEST(RigService, ClientsBehindANatReachTheService) {
  RigService rs;
  NetRig::Options options;
  options.c1 = "cone";
  RK_START_RIG_SERVICE(rs, options);
  const NetRig::Host c1 = *rs.rig().host("c1");
  ScopedNetns in(c1.netns);
  ASSERT_TRUE(in.ok());

  Fd xmpp(SOCK_STREAM);
  ASSERT_TRUE(Connect(xmpp.get(), rs.xmpp_address())) << rs.xmpp_address().ToString();
  const std::string open =
      "<stream:stream to='" + rs.service()->domain() +
      "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
  ASSERT_EQ(static_cast<ssize_t>(open.size()), send(xmpp.get(), open.data(), open.size(), 0));
  EXPECT_NE(std::string::npos, ReceiveSome(xmpp.get(), 4096).find("stream:stream"));

  // A binding request without attributes; the answer's mapped address is
  // the NAT's outside address (port and address XOR-ed with the cookie or
  // not, the address bytes are found either way).
  Fd stun(SOCK_DGRAM);
  const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42,
                                     1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  sockaddr_in to = Sockaddr(rs.stun_address());
  ASSERT_EQ(20, sendto(stun.get(), request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof(to)));
  const std::string answer = ReceiveSome(stun.get(), 1500);
  ASSERT_GE(answer.size(), 20u);
  EXPECT_EQ(std::string("\x01\x01", 2), answer.substr(0, 2));
  const uint32 outside = c1.outside.v4AddressAsHostOrderInteger();
  std::string plain(4, '\0'), xored(4, '\0');
  for (int i = 0; i < 4; ++i) {
    plain[i] = static_cast<char>(outside >> (24 - 8 * i));
    xored[i] = static_cast<char>(plain[i] ^ request[4 + i]);
  }
  EXPECT_TRUE(answer.find(plain, 20) != std::string::npos ||
              answer.find(xored, 20) != std::string::npos);

  Fd relay(SOCK_STREAM);
  EXPECT_TRUE(Connect(relay.get(), rs.relay_tcp_address()));
}

}  // namespace
}  // namespace talk_base
