// ctest-labels: realpeer
// Session signalling between two processes through the local service
// (prosody on loopback): the server's routing, stamping and re-serialisation
// sit between the two session managers.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/xmpphelp/sessionpeer_testutil.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/base/fakechannel_testutil.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "testsupport/forkedpeer.h"
#include "testsupport/localservice.h"
#include "testsupport/realpeer.h"

namespace cricket {
namespace {

// Namespace of the reason element that alice sends with the terminate and bob reports back.
const char kRdcNs[] = "http://www.rokva.com/session/rdc";

// The service and the fake channel factory live for the whole test. SetUp ends the test with the
// service's log when the service is not running.
class SessionRealPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    RK_REQUIRE_PEER(service_.running(),
                    "local service unavailable: " + service_.log());
  }
  rktest::LocalService service_;
  ScopedFakeChannelFactory factory_;
};

TEST_F(SessionRealPeer, TwoProcessesInitiateAcceptTerminate) {
  rktest::ForkedPeer bob_process;
  // Bob runs in a forked child and writes to the test through to_test: one "R" once signed in,
  // then one line with the terminate's reason element or a failure text.
  ASSERT_TRUE(bob_process.Start([this](int to_test, int) {
    // Bob: accept the offer, then report the terminate's reason element.
    std::string report = "sign-in failed";
    {
      // The inner scope ends bob's session peer, including its wait for sessions to go, before the
      // report is written.
      SessionPeer bob(service_, "bob", "rk_peer");
      if (bob.SignIn()) {
        (void)!write(to_test, "R", 1);
        // Waits 20 s, less than the test's 25 s read of the report line below.
        if (RunUntil([&bob] { return bob.ReceivedTerminate(); }, 20000))
          report = bob.terminate_element;
        else
          report = "no terminate";
      }
    }
    // The newline ends the line that ReadLine waits for.
    report += "\n";
    (void)!write(to_test, report.data(), report.size());
    return 0;
  }));
  SessionPeer alice(service_, "alice", "rk_main");
  ASSERT_TRUE(alice.SignIn());
  // Alice waits for bob's "R" so the initiate is not sent before bob is online.
  ASSERT_EQ('R', bob_process.ReadByte(kPeerWaitMs)) << "bob did not sign in";

  Session* session = alice.manager()->CreateSession(alice.jid(), NS_TUNNEL);
  const std::string bob_jid = "bob@" + service_.domain() + "/rk_peer";
  ASSERT_TRUE(session->Initiate(bob_jid, TunnelOffer("v")));
  // The in-progress state means bob's accept came back through the server.
  ASSERT_TRUE(RunUntil([session] { return session->state() == BaseSession::STATE_INPROGRESS; },
                       kPeerWaitMs));
  // The reason is given as an element's name and attributes without brackets. Bob's report below
  // is parsed to check that it arrives as one element.
  const std::string reason = std::string("error xmlns=\"") + kRdcNs +
                             "\" extend=\"ViewerFrameClosed\" errorcode=\"0\" reason=\"\"";
  ASSERT_TRUE(session->TerminateWithReason(reason));
  // live falls to zero once alice's session is destroyed after the terminate.
  ASSERT_TRUE(RunUntil([&alice] { return alice.live == 0; }, kPeerWaitMs));

  std::string report = bob_process.ReadLine(25000);
  EXPECT_EQ(0, bob_process.Wait(30000));
  // The reason element survived the server as one element with its attributes.
  std::unique_ptr<buzz::XmlElement> element(buzz::XmlElement::ForStr(report));
  ASSERT_TRUE(element) << report;
  EXPECT_EQ(buzz::QName(kRdcNs, "error"), element->Name());
  EXPECT_EQ("ViewerFrameClosed", element->Attr(buzz::QName("", "extend")));
  EXPECT_EQ("0", element->Attr(buzz::QName("", "errorcode")));
  EXPECT_TRUE(element->HasAttr(buzz::QName("", "reason")));
}

// No client is signed in with the resource "offline", so the server answers the initiate with an
// error.
TEST_F(SessionRealPeer, InitiateToAnOfflineJidEndsThroughTheServerError) {
  SessionPeer alice(service_, "alice", "rk_main");
  ASSERT_TRUE(alice.SignIn());
  Session* session = alice.manager()->CreateSession(alice.jid(), NS_TUNNEL);
  ASSERT_TRUE(session->Initiate("bob@" + service_.domain() + "/offline", TunnelOffer("v")));
  // Well before the send task's 15 s: the server's error reply ends it.
  ASSERT_TRUE(RunUntil([&alice] { return alice.live == 0; }, 10000));
  // The last state is the deinit one fired as the session is destroyed, so the sent terminate is
  // checked one place before it.
  EXPECT_EQ(BaseSession::STATE_SENTTERMINATE, alice.states[alice.states.size() - 2]);
}

}  // namespace
}  // namespace cricket
