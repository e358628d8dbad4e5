// ctest-labels: remote realpeer slow
// Remote control between two host programs through the local service, the
// refusals that need no transport: a wrong or empty code (-2, the far side
// never touches its VNC server), an unknown number (-3 or -4), the viewer's
// request without a code reaching the far side's application, and an
// invitation that the viewer side takes at once.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "testsupport/loopbacklistener.h"

namespace {

using rktest::Host;
using rktest::LocalService;

// Every wait here is for a line that must come: it bounds only a hung run
// (under a sanitizer beside other suites a stanza's answer took over ten
// seconds).
constexpr int kPatienceMs = 120000;

bool Open(Host& host) {
  return host.WaitForPrefix("state ENGINE_STATE_OPEN(", kPatienceMs) >= 0;
}

// The task id a command answered ("query 1234").
int Answer(Host& host, const std::string& command, size_t from) {
  int at = host.WaitForPrefix(command + " ", kPatienceMs, from);
  if (at < 0)
    return -1;
  return atoi(host.Line(at).c_str() + command.size() + 1);
}

// The error code of the viewer state `state` reported for task: the last
// number of "vnc <task> E_VNC_EVENT_STATE(0) <name>(<state>) <task> <error>";
// 1 when none came.
int StateError(Host& host, int task, int state, int timeout_ms) {
  const std::string prefix =
      "vnc " + std::to_string(task) + " E_VNC_EVENT_STATE(0) ";
  const std::string number = "(" + std::to_string(state) + ")";
  int at = host.WaitFor(
      [&](const std::string& line) {
        if (line.compare(0, prefix.size(), prefix) != 0)
          return false;
        std::string name = line.substr(prefix.size());
        name = name.substr(0, name.find(' '));
        return name.size() > number.size() &&
               name.compare(name.size() - number.size(), number.size(),
                            number) == 0;
      },
      timeout_ms);
  if (at < 0)
    return 1;
  const std::string line = host.Line(at);
  return atoi(line.c_str() + line.rfind(' ') + 1);
}

class RemoteControlRealPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    RK_REQUIRE_LOCAL_SERVICE();
    service_.reset(new LocalService());
    ASSERT_TRUE(service_->running()) << service_->log();
    bob_.reset(new Host(*service_, "bob", "rk_bob", "bob-pass"));
    alice_.reset(new Host(*service_, "alice", "rk_alice", "alice-pass"));
    ASSERT_TRUE(Open(*bob_));
    ASSERT_TRUE(Open(*alice_));
    ASSERT_TRUE(vnc_.ok());
    bob_->Send("vncport " + std::to_string(vnc_.port()));
  }
  void TearDown() override {
    if (alice_) {
      EXPECT_EQ(0, alice_->Quit());
    }
    if (bob_) {
      EXPECT_EQ(0, bob_->Quit());
    }
  }

  std::unique_ptr<LocalService> service_;
  std::unique_ptr<Host> bob_;
  std::unique_ptr<Host> alice_;
  rktest::LoopbackListener vnc_;  // bob's VNC server: nobody may call
};

TEST_F(RemoteControlRealPeer, WrongEmptyAndUnknown) {
  size_t at = bob_->Count();
  bob_->Send("setcode right-code");
  ASSERT_GE(bob_->WaitForPrefix("setcode", kPatienceMs, at), 0);
  // A wrong code: rejected as unauthorized.
  size_t from = alice_->Count();
  alice_->Send("query bob wrong-code");
  int task = Answer(*alice_, "query", from);
  ASSERT_GT(task, 0);
  EXPECT_EQ(-2, StateError(*alice_, task, JNI::E_VNC_STATE_REJECTED, kPatienceMs));
  EXPECT_GE(bob_->WaitForText("IncomingTunnel from alice@rokva.test/rk_alice: "
                              "vpwd:!",
                              kPatienceMs),
            0);

  // An owner who cleared the code lets nobody in, an empty code included.
  at = bob_->Count();
  bob_->Send("setcode");
  ASSERT_GE(bob_->WaitForPrefix("setcode", kPatienceMs, at), 0);
  from = alice_->Count();
  alice_->Send("query bob ");
  task = Answer(*alice_, "query", from);
  ASSERT_GT(task, 0);
  EXPECT_EQ(-2, StateError(*alice_, task, JNI::E_VNC_STATE_REJECTED, kPatienceMs));

  // Nobody of that number: the probe finds no client (-3) or no answer
  // comes (-4).
  from = alice_->Count();
  alice_->Send("query carol some-code");
  task = Answer(*alice_, "query", from);
  ASSERT_GT(task, 0);
  int error = StateError(*alice_, task, JNI::E_VNC_STATE_TERMINATED, kPatienceMs);
  EXPECT_TRUE(error == -3 || error == -4) << error;

  // Bob's VNC server was never contacted for a refused request.
  EXPECT_EQ(-1, vnc_.Accept(0));
}

// An invitation from the controlled side: the viewer side takes it at once
// ("s" + "RequestRemoteControl") and the inviter hears of the accept (54).
TEST_F(RemoteControlRealPeer, InvitationIsTakenAtOnce) {
  bob_->Send("invite alice");
  int task = Answer(*bob_, "invite", 0);
  ASSERT_GT(task, 0);
  EXPECT_GE(alice_->WaitForText("IncomingTunnel from bob@rokva.test/rk_bob: "
                                "sRequestRemoteControl",
                                kPatienceMs),
            0);
  EXPECT_GE(bob_->WaitForPrefix("vnc " + std::to_string(task) +
                                    " E_VNC_EVENT_STATE(0) SESSION_ACCEPTED(54) alice",
                                kPatienceMs),
            0);
}

}  // namespace
