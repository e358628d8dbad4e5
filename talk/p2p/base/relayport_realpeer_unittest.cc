// ctest-labels: realpeer
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/network.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/tool_testutil.h"
#include "talk/p2p/base/relayport.h"
#include "talk/p2p/base/testclock_testutil.h"

namespace cricket {
namespace {

const talk_base::IPAddress kLoopback(0x7F000001);

// The relay test server as the local service runs it: a program of its own,
// started and stopped by scripts/relay-server.sh in a fresh run folder.
class RelayServerProcess {
 public:
  RelayServerProcess() {
    char dir[] = "/tmp/rk_relay_XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    std::istringstream lines(Script("start"));
    std::string line;
    while (std::getline(lines, line)) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      int value = atoi(line.substr(eq + 1).c_str());
      std::string key = line.substr(0, eq);
      if (key == "RK_SERVICE_RELAY_UDP_PORT") udp = value;
      if (key == "RK_SERVICE_RELAY_TCP_PORT") tcp = value;
      if (key == "RK_SERVICE_RELAY_SSLTCP_PORT") ssltcp = value;
    }
  }
  ~RelayServerProcess() {
    if (dir_.empty()) return;
    Script("stop");
    int status;
    talk_base::RunTool("rm -rf '" + dir_ + "'", "", &status);
  }
  std::string Script(const std::string& command) {
    int status;
    std::string out = talk_base::RunTool(
        "RK_SERVICE_DIR='" + dir_ + "' bash '" + talk_base::SourceDir() +
            "/scripts/relay-server.sh' " + command + " 2>&1",
        "", &status);
    log += out;
    return out;
  }
  int udp = 0, tcp = 0, ssltcp = 0;
  std::string log;

 private:
  std::string dir_;
};

class Ready : public sigslot::has_slots<> {
 public:
  void OnReady(Port*) { ++count; }
  int count = 0;
};

// Allocation through the relay test server program over each protocol.
TEST(RelayServerProgram, AllocatesOverUdpTcpAndSslTcp) {
  RelayServerProcess server;
  ASSERT_NE(0, server.udp) << server.log;
  talk_base::PhysicalSocketServer ss;
  talk_base::Thread thread(&ss);
  talk_base::BasicPacketSocketFactory factory(&ss);
  talk_base::Network network("lo", "lo loopback", kLoopback);
  struct {
    ProtocolType proto;
    int port;
  } rows[] = {{PROTO_UDP, server.udp},
              {PROTO_TCP, server.tcp},
              {PROTO_SSLTCP, server.ssltcp}};
  for (const auto& row : rows) {
    SCOPED_TRACE(ProtoToString(row.proto));
    std::unique_ptr<RelayPort> port(
        RelayPort::Create(&thread, &factory, &network, kLoopback, 0, 0,
                          "ProgramUser01234", "ProgramPass01234", ""));
    port->AddServerAddress(ProtocolAddress(
        talk_base::SocketAddress(kLoopback, row.port), row.proto));
    Ready ready;
    port->SignalAddressReady.connect(&ready, &Ready::OnReady);
    port->PrepareAddress();
    ASSERT_TRUE(testing::ServeUntil(&thread, [&] { return ready.count == 1; }))
        << server.log;
    EXPECT_EQ(3u, port->candidates().size());
    EXPECT_EQ(kLoopback, port->candidates()[0].address().ipaddr());
  }
}

}  // namespace
}  // namespace cricket
