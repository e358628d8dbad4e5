#pragma once

#include <memory>
#include <string>
#include <vector>

#include "talk/base/asyncpacketsocket.h"
#include "talk/base/basictypes.h"
#include "talk/base/packetsocketfactory.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"
#include "testsupport/localservice.h"
#include "testsupport/realpeer.h"

namespace cricket {
namespace testing {

// The local service's STUN server (coturn answering binding requests only)
// alone, on a free loopback UDP port: the test-support local service's STUN
// part, stopped when the object goes and when the test dies.
class LocalStunServer {
 public:
  LocalStunServer();
  // The same server started through `run_prefix` (a network test host's
  // "ip netns exec NAMESPACE") and listening on `host` there.
  LocalStunServer(const std::string& run_prefix, const std::string& host);
  LocalStunServer(const LocalStunServer&) = delete;
  LocalStunServer& operator=(const LocalStunServer&) = delete;

  // False when the server did not come up; log() says why.
  bool running() const { return port_ != 0; }
  // The server's host (an IP literal) and port, as the script reports them.
  talk_base::SocketAddress address() const {
    return talk_base::SocketAddress(host_, port_);
  }
  const std::string& log() const { return service_.log(); }

  // True when the server program is installed. A test without it fails when
  // CI is set and is skipped otherwise.
  static bool Available();

 private:
  void Started();

  rktest::LocalService service_;  // the server's group dies with the test
  std::string host_;
  int port_ = 0;
};

// A STUN server of our own on loopback that answers binding requests the
// way a test tells it to, or never. Records when each request arrived. Runs
// on the thread whose socket server made the factory's sockets.
class ScriptedStunServer : public sigslot::has_slots<> {
 public:
  enum Answer { kBoth, kXorOnly, kIPv6, kServerError, kGarbage, kSilent };

  ScriptedStunServer(talk_base::PacketSocketFactory* factory, Answer answer);
  ~ScriptedStunServer() override;

  talk_base::SocketAddress address() const;

  std::vector<uint32> arrivals;  // Time() of each binding request

 private:
  void OnRead(talk_base::AsyncPacketSocket*, const char* data, size_t size,
              const talk_base::SocketAddress& from);

  std::unique_ptr<talk_base::AsyncPacketSocket> socket_;
  Answer answer_;
};

// Skips (outside CI) or fails (in CI) the current test when the STUN server
// program is missing.
#define RK_REQUIRE_STUN_SERVER() RK_REQUIRE_PROGRAM("turnserver")

}  // namespace testing
}  // namespace cricket
