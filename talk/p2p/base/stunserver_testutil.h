#pragma once

#include <string>

#include "talk/base/socketaddress.h"
#include "testsupport/realpeer.h"

namespace cricket {
namespace testing {

// The local service's STUN server (coturn answering binding requests only),
// started through scripts/local-service.sh on a free loopback UDP port in a
// fresh run folder, and stopped when the object goes, also when the test
// failed.
class LocalStunServer {
 public:
  LocalStunServer();
  // The same server started through `run_prefix` (a network test host's
  // "ip netns exec NAMESPACE") and listening on `host` there.
  LocalStunServer(const std::string& run_prefix, const std::string& host);
  ~LocalStunServer();
  LocalStunServer(const LocalStunServer&) = delete;
  LocalStunServer& operator=(const LocalStunServer&) = delete;

  // False when the server did not come up; log() says why.
  bool running() const { return port_ != 0; }
  // The server's host (an IP literal) and port, as the script reports them.
  talk_base::SocketAddress address() const {
    return talk_base::SocketAddress(host_, port_);
  }
  const std::string& log() const { return log_; }

  // True when the server program is installed. A test without it fails when
  // CI is set and is skipped otherwise.
  static bool Available();

 private:
  void Start();
  std::string Script(const std::string& command);

  std::string run_prefix_;
  std::string listen_host_;
  std::string dir_;
  std::string log_;
  std::string host_;
  int port_ = 0;
};

// Skips (outside CI) or fails (in CI) the current test when the STUN server
// program is missing.
#define RK_REQUIRE_STUN_SERVER() RK_REQUIRE_PROGRAM("turnserver")

}  // namespace testing
}  // namespace cricket
