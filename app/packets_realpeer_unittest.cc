// ctest-labels: realpeer
// The stanza readers fed with what the real library prints: a probe reply
// and a chat message received by the command-line host on the local service.
#include <gtest/gtest.h>

#include "app/platform/mainqueue.h"
#include "app/presentparser.h"
#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "testsupport/realpeer.h"

namespace {

// Only a hung run reaches it: signing in and a stanza's way through the
// local service take long under a sanitizer on a loaded machine.
constexpr int kPatienceMs = 120000;

class Receiver : public ovraDelegate {
 public:
  void reciveOvraPacket(std::shared_ptr<PresencePacket> packet) override { got = packet; }
  std::shared_ptr<PresencePacket> got;
};

std::string Stanza(rktest::Host& host, int index) {
  std::string line = host.Line(index);
  return line.compare(0, 4, "msg ") == 0 ? line.substr(4) : "";
}

TEST(PrintedStanzas, ProbeReplyAndChatFromTheLibrary) {
  rktest::LocalService service;
  RK_REQUIRE_PEER(service.running(), "the local service did not start");
  rktest::Host bob(service, "bob", "rk_m", "bob-pass");
  rktest::Host alice(service, "alice", "rk_m", "alice-pass");
  ASSERT_GE(bob.WaitForPrefix("state ENGINE_STATE_OPEN(", kPatienceMs), 0);
  ASSERT_GE(alice.WaitForPrefix("state ENGINE_STATE_OPEN(", kPatienceMs), 0);

  alice.Send("probe bob");
  int reply = alice.WaitForText("<u xmlns=\"ovra:probe\">", kPatienceMs);
  ASSERT_GE(reply, 0);
  std::string presence = Stanza(alice, reply);
  ASSERT_EQ("pr", presence.substr(5, 2)) << presence;
  rkapp::MainQueue::Get().Reset();
  PresentParser parser;
  Receiver receiver;
  parser.setOvradelegate(&receiver);
  parser.starPresentXMLParser(presence);
  rkapp::MainQueue::Get().RunPending();
  ASSERT_NE(nullptr, receiver.got) << presence;
  EXPECT_EQ("probe", receiver.got->type);
  EXPECT_EQ(7u, receiver.got->ovra_probe.size()) << presence;
  EXPECT_NE(std::string::npos, presence.find(">" + receiver.got->ovra_probe + "</u>"));
  EXPECT_EQ("bob@" + service.domain() + "/rk_m", receiver.got->item_jid);
  EXPECT_EQ("bob", receiver.got->item_name);
  EXPECT_EQ("bob@" + service.domain(), receiver.got->from);

  alice.Send("chat bob@" + service.domain() + "/rk_m hello");
  int chat = bob.WaitForText("hello", kPatienceMs);
  ASSERT_GE(chat, 0);
  std::string message = Stanza(bob, chat);
  EXPECT_EQ("me", message.substr(5, 2)) << message;
  EXPECT_EQ(0u, message.find("<cli:message")) << message;
}

}  // namespace
