// ctest-labels: realpeer
// The binding client against the local service's STUN server (coturn on
// loopback), named by an IP literal and by a host name looked up first.
#include "rkcore/src/rkcore/jni/rkp2p/rkstun.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/stunserver_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"

namespace RKP2P {
namespace {

class RKStunRealServerTest : public ::testing::Test,
                             public sigslot::has_slots<> {
 public:
  RKStunRealServerTest()
      : clock_(70000), thread_(talk_base::Thread::Current()) {}

  void OnReady(RKStun* stun, int socket) {
    ready_.push_back(stun->GlobalAddress());
    sockets_.push_back(socket);
  }
  void OnError(RKStun*) { ++errors_; }

  // Keep-alives and retransmissions move only when the test says so;
  // waiting for the server's answers never reads this clock.
  talk_base::ScopedFakeClock clock_;
  talk_base::Thread* thread_;
  std::vector<std::string> ready_;
  std::vector<int> sockets_;
  int errors_ = 0;
};

// The server sees the socket at its own loopback address and port; every
// keep-alive is answered with the same address, which raises nothing again.
TEST_F(RKStunRealServerTest, MappedAddressAndKeepAlives) {
  RK_REQUIRE_STUN_SERVER();
  cricket::testing::LocalStunServer server;
  ASSERT_TRUE(server.running()) << server.log();

  for (const std::string& host : {server.address().ipaddr().ToString(),
                                 std::string("localhost")}) {
    SCOPED_TRACE(host);
    ready_.clear();
    sockets_.clear();
    errors_ = 0;
    const std::string text =
        host + ":" + std::to_string(server.address().port());
    std::unique_ptr<RKStun> stun(
        new RKStun("127.0.0.1", 0, text.c_str(), thread_));
    RKStunRealServerTest* self = this;
    stun->SignalAddressReady.connect(self, &RKStunRealServerTest::OnReady);
    stun->SignalAddressError.connect(self, &RKStunRealServerTest::OnError);
    ASSERT_TRUE(stun->Start());
    ASSERT_TRUE(cricket::testing::ServeUntil(
        thread_, [&] { return !ready_.empty() || errors_ > 0; }))
        << server.log();
    ASSERT_EQ(1u, ready_.size());
    EXPECT_EQ("127.0.0.1:" + std::to_string(stun->BoundPort()), ready_[0]);
    EXPECT_EQ("127.0.0.1:" + std::to_string(stun->BoundPort()),
              stun->GlobalAddress());
    EXPECT_EQ(stun->socket(), sockets_[0]);

    for (int keepalive = 1; keepalive <= 3; ++keepalive) {
      SCOPED_TRACE(keepalive);
      cricket::testing::AdvanceAndRun(thread_, &clock_, 10000);
      // Answered: what is due next is the following keep-alive, not a
      // retransmission.
      ASSERT_TRUE(cricket::testing::ServeUntil(
          thread_, [&] { return thread_->GetDelay() > 5000; }))
          << server.log();
    }
    EXPECT_EQ(1u, ready_.size());
    EXPECT_EQ(0, errors_);
  }
}

}  // namespace
}  // namespace RKP2P
