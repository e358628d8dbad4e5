// Opening, answering and ending tunnels between two session managers on a
// stanza bus, with what goes over the wire.
#include "talk/session/tunnel/tunnelsessionclient.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/taskpump_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/p2p/client/session.h"
#include "talk/p2p/client/stanzabus_testutil.h"
#include "talk/session/tunnel/pseudotcpchannel.h"
#include "talk/session/tunnel/tunneltest_testutil.h"
#include "talk/xmllite/xmlelement.h"
#include "testsupport/expectedassert.h"

namespace cricket {
namespace {

using testing::TunnelSide;

// Actions() keys each stanza by the first letter of its from attribute, so these three JIDs show
// up as "a", "b" and "c".
const char kAlice[] = "alice@x.test/rk_a";
const char kBob[] = "bob@x.test/rk_b";
const char kCarol[] = "carol@x.test/rk_c";

// Three sides share one task pump and one stanza bus under a fake clock, and the linked channel
// factory stays installed for the fixture's whole life.
class TunnelClientTest : public ::testing::Test {
 protected:
  TunnelClientTest()
      : alice_(&pump_, &bus_, kAlice), bob_(&pump_, &bus_, kBob), carol_(&pump_, &bus_, kCarol) {}
  // Order matters: the streams are deleted first so their channels can close, then every side
  // drops its client and manager, and Run lets the pending close work finish before the check that
  // no PseudoTcpChannel is left.
  ~TunnelClientTest() override {
    streams_.clear();
    for (TunnelSide* side : {&alice_, &bob_, &carol_})
      side->Shutdown();
    Run();
    EXPECT_EQ(0, PseudoTcpChannel::live_count());
  }

  void Run() { cricket::testing::AdvanceAndRun(talk_base::Thread::Current(), &clock_, 100); }
  // Takes ownership, so the fixture deletes each stream; a null result from a refused create or
  // accept is skipped.
  void Keep(talk_base::StreamInterface* s) {
    if (s)
      streams_.emplace_back(s);
  }
  // The session actions on the bus: "A:initiate", "B:accept", ...
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (const auto& s : bus_.log) {
      const buzz::XmlElement* session = s->FirstNamed(QN_GINGLE_SESSION);
      // Only "set" stanzas that carry a session element count; results and errors are skipped.
      // Alice's initiate, for example, shows up as "a:initiate".
      if (s->Attr(buzz::QN_TYPE) != "set" || !session)
        continue;
      out.push_back(s->Attr(buzz::QN_FROM).substr(0, 1) + ":" + session->Attr(buzz::QN_TYPE));
    }
    return out;
  }
  // The session element of the last action of that type.
  const buzz::XmlElement* LastAction(const std::string& type) {
    // Every match overwrites found, so the last one in the log wins; null when nothing matches.
    const buzz::XmlElement* found = nullptr;
    for (const auto& s : bus_.log) {
      const buzz::XmlElement* session = s->FirstNamed(QN_GINGLE_SESSION);
      if (session && session->Attr(buzz::QN_TYPE) == type)
        found = session;
    }
    return found;
  }
  // The description text an action carries, or "<none>".
  std::string TypeText(const buzz::XmlElement* action) {
    const buzz::XmlElement* desc = action ? action->FirstNamed(QN_TUNNEL_DESCRIPTION) : nullptr;
    const buzz::XmlElement* type = desc ? desc->FirstNamed(QN_TUNNEL_TYPE) : nullptr;
    return type ? type->BodyText() : "<none>";
  }

  talk_base::ScopedFakeClock clock_;
  testing::ScopedLinkedChannelFactory factory_;
  buzz::testing::StanzaBus bus_;
  talk_base::TestTaskPump pump_;
  TunnelSide alice_;
  TunnelSide bob_;
  TunnelSide carol_;
  std::vector<std::unique_ptr<talk_base::StreamInterface> > streams_;
};

TEST_F(TunnelClientTest, CreateOnTheSignallingThreadReturnsAStreamAtOnce) {
  talk_base::StreamInterface* s = alice_.tunnels->CreateTunnel(buzz::Jid(kBob), "pwd:x!");
  ASSERT_NE(nullptr, s);
  Keep(s);
  // The signalling work ran inside the call; its stanza leaves on the
  // client's next task step.
  EXPECT_EQ(talk_base::SS_OPENING, s->GetState());
  // Only what is already due runs here, so the log holds Alice's initiate but no reply from Bob
  // yet.
  cricket::testing::RunDue(talk_base::Thread::Current());
  ASSERT_EQ(std::vector<std::string>({"a:initiate"}), Actions());
  const buzz::XmlElement* desc = LastAction("initiate")->FirstNamed(QN_TUNNEL_DESCRIPTION);
  ASSERT_NE(nullptr, desc);
  EXPECT_EQ("pwd:x!", TypeText(LastAction("initiate")));
  Run();
  ASSERT_EQ(1u, bob_.incoming.size());
  EXPECT_EQ("pwd:x!", bob_.incoming[0].description);
  // Unanswered, it waits with its tunnel and no stream.
  EXPECT_EQ(BaseSession::STATE_RECEIVEDINITIATE, bob_.incoming[0].session->state());
  // One channel per side: Alice's outgoing tunnel and Bob's waiting one.
  EXPECT_EQ(2, PseudoTcpChannel::live_count());
}

// The three answers to an incoming tunnel, as the initiator sees them.
TEST_F(TunnelClientTest, AcceptEchoesTheOfferAcceptExSendsItsOwnDeclineSendsDecline) {
  const struct {
    const char* answer;
    const char* accept_text;  // null: no accept
    const char* reject_reason;
  } cases[] = {
      {"accept", "offered", nullptr},
      {"acceptex", "abc", nullptr},
      {"acceptex-empty", "", nullptr},
      {"decline", nullptr, "decline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The log is cleared on each pass so LastAction sees only this case's stanzas; sessions from
    // earlier passes still exist.
    bus_.log.clear();
    std::string answer = c.answer;
    // The answer is captured by value because the callback stays in bob_ after this loop iteration
    // ends.
    bob_.answer = [this, answer](Session* session, const std::string&) {
      if (answer == "accept")
        Keep(bob_.tunnels->AcceptTunnel(session));
      else if (answer == "acceptex")
        Keep(bob_.tunnels->AcceptTunnelEx(session, "abc"));
      else if (answer == "acceptex-empty")
        Keep(bob_.tunnels->AcceptTunnelEx(session, ""));
      else
        bob_.tunnels->DeclineTunnel(session);
    };
    Keep(alice_.tunnels->CreateTunnel(buzz::Jid(kBob), "offered"));
    Run();
    if (c.accept_text) {
      ASSERT_NE(nullptr, LastAction("accept"));
      EXPECT_EQ(c.accept_text, TypeText(LastAction("accept")));
      EXPECT_EQ(nullptr, LastAction("reject"));
      // The initiator reads the answer's text back, empty included.
      Session* mine = alice_.manager->GetSession(bob_.incoming.back().sid);
      ASSERT_NE(nullptr, mine);
      std::string name;
      const TunnelContentDescription* content = nullptr;
      ASSERT_TRUE(FindTunnelContent(mine->remote_description(), &name, &content));
      EXPECT_EQ(c.accept_text, content->description);
    } else {
      const buzz::XmlElement* reject = LastAction("reject");
      ASSERT_NE(nullptr, reject);
      ASSERT_NE(nullptr, reject->FirstElement());
      // The reject's first child element names the reason.
      EXPECT_EQ(c.reject_reason, reject->FirstElement()->Name().LocalPart());
      EXPECT_EQ(nullptr, LastAction("accept"));
    }
  }
}

TEST_F(TunnelClientTest, AnswersForSessionsWithoutATunnelDoNothing) {
  Keep(alice_.tunnels->CreateTunnel(buzz::Jid(kBob), "v"));
  Run();
  ASSERT_EQ(1u, bob_.incoming.size());
  Session* session = bob_.incoming[0].session;
  // Carol's client holds no tunnel for Bob's session.
  size_t sent = bus_.log.size();
  {
    // Carol holds no tunnel for this session, so each call is expected to hit the tunnel != NULL
    // assertion and return null.
    rktest::ExpectedAssert no_tunnel("tunnel != NULL");
    EXPECT_EQ(nullptr, carol_.tunnels->AcceptTunnel(session));
    EXPECT_EQ(nullptr, carol_.tunnels->AcceptTunnelEx(session, "x"));
  }
  EXPECT_EQ(sent, bus_.log.size());
  // A decline once answered is refused by the session: nothing more is sent.
  Keep(bob_.tunnels->AcceptTunnel(session));
  Run();
  sent = bus_.log.size();
  // The session is already accepted, so it no longer waits for an answer and the decline sends
  // nothing.
  bob_.tunnels->DeclineTunnel(session);
  EXPECT_EQ(sent, bus_.log.size());
  // Accepting again returns the same stream and sends nothing.
  talk_base::StreamInterface* again = bob_.tunnels->AcceptTunnel(session);
  EXPECT_EQ(streams_.back().get(), again);
  EXPECT_EQ(sent, bus_.log.size());
}

TEST_F(TunnelClientTest, TwoTunnelsToOnePeerAreTwoSessions) {
  // CreateTunnelEx returns the tunnel itself, so its session and stream can be checked directly.
  TunnelSession* first = alice_.tunnels->CreateTunnelEx(buzz::Jid(kBob), "one");
  TunnelSession* second = alice_.tunnels->CreateTunnelEx(buzz::Jid(kBob), "two");
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  EXPECT_NE(first->GetSession()->id(), second->GetSession()->id());
  talk_base::StreamInterface* s1 = first->GetStream();
  talk_base::StreamInterface* s2 = second->GetStream();
  EXPECT_NE(s1, s2);
  EXPECT_EQ(s1, first->GetStream());  // the same stream on every request
  Keep(s1);
  Keep(s2);
  Run();
  ASSERT_EQ(2u, bob_.incoming.size());
  EXPECT_EQ("one", bob_.incoming[0].description);
  EXPECT_EQ("two", bob_.incoming[1].description);
}

// While Bob's incoming tunnel waits, he opens one to Carol; the waiting one
// gets its stream only when he accepts it.
TEST_F(TunnelClientTest, CreatingWhileAnIncomingTunnelWaits) {
  Keep(alice_.tunnels->CreateTunnel(buzz::Jid(kBob), "in"));
  Run();
  ASSERT_EQ(1u, bob_.incoming.size());
  Session* waiting = bob_.incoming[0].session;
  TunnelSession* out = bob_.tunnels->CreateTunnelEx(buzz::Jid(kCarol), "out");
  ASSERT_NE(nullptr, out);
  EXPECT_NE(waiting, out->GetSession());
  Keep(out->GetStream());
  Run();
  ASSERT_EQ(1u, carol_.incoming.size());
  EXPECT_EQ("out", carol_.incoming[0].description);
  EXPECT_EQ(BaseSession::STATE_RECEIVEDINITIATE, waiting->state());
  // Only the accept gives the waiting session its stream, separate from the outgoing tunnel's.
  talk_base::StreamInterface* s = bob_.tunnels->AcceptTunnel(waiting);
  ASSERT_NE(nullptr, s);
  Keep(s);
  EXPECT_NE(out->GetStream(), s);
}

TEST_F(TunnelClientTest, ParseTakesTheTypeTextAndFailsWithoutIt) {
  // Only a description without a type element fails, and no case leaves error text behind.
  const struct {
    const char* xml;
    bool ok;
    const char* text;
  } cases[] = {
      {"<description xmlns='%s'><type>hello</type></description>", true, "hello"},
      {"<description xmlns='%s'><type/></description>", true, ""},
      {"<description xmlns='%s'><type>a<b/></type></description>", true, ""},
      {"<description xmlns='%s'><other>x</other></description>", false, nullptr},
      {"<description xmlns='%s'/>", false, nullptr},
  };
  for (const auto& c : cases) {
    std::string xml = c.xml;
    // The namespace is spliced in at run time because NS_TUNNEL is a deployment value.
    xml.replace(xml.find("%s"), 2, NS_TUNNEL);
    SCOPED_TRACE(xml);
    std::unique_ptr<buzz::XmlElement> elem(buzz::XmlElement::ForStr(xml));
    ASSERT_NE(nullptr, elem);
    const ContentDescription* content = nullptr;
    ParseError error;
    EXPECT_EQ(c.ok, alice_.tunnels->ParseContent(SIGNALING_GINGLE, elem.get(), &content, &error));
    EXPECT_TRUE(error.text.empty());
    if (c.ok) {
      ASSERT_NE(nullptr, content);
      EXPECT_EQ(c.text, static_cast<const TunnelContentDescription*>(content)->description);
      // The caller owns the parsed content.
      delete content;
    }
  }
}

TEST_F(TunnelClientTest, WriteGivesADescriptionWithItsOwnNamespaceAndAType) {
  for (const char* text : {"abc", ""}) {
    TunnelContentDescription content(text);
    buzz::XmlElement* elem = nullptr;
    // Passing a null error pointer must work, since writing has no failure case here.
    ASSERT_TRUE(alice_.tunnels->WriteContent(SIGNALING_GINGLE, &content, &elem, nullptr));
    std::unique_ptr<buzz::XmlElement> owned(elem);
    // An empty text is written as a self-closing type element.
    std::string expected = std::string("<description xmlns=\"") + NS_TUNNEL + "\">" +
                           (*text ? "<type>abc</type>" : "<type/>") + "</description>";
    EXPECT_EQ(expected, elem->Str());
  }
}

// Destroying the client destroys every session that still has a tunnel, in
// list order, through the manager.
TEST_F(TunnelClientTest, DestroyingTheClientDestroysItsSessionsInOrder) {
  std::vector<std::string> sids;
  // Each tunnel is a separate session, and its sid is kept in creation order.
  for (const char* text : {"1", "2", "3"}) {
    TunnelSession* t = alice_.tunnels->CreateTunnelEx(buzz::Jid(kBob), text);
    ASSERT_NE(nullptr, t);
    sids.push_back(t->GetSession()->id());
    Keep(t->GetStream());
  }
  Run();
  // Destroying the client destroys its sessions through the manager, whose destroy signal fills
  // destroyed_sids.
  alice_.tunnels.reset();
  EXPECT_EQ(sids, alice_.destroyed_sids);
  for (const std::string& sid : sids)
    EXPECT_EQ(nullptr, alice_.manager->GetSession(sid));
  // The channels live on until their streams close.
  streams_.clear();
  Run();
}

}  // namespace
}  // namespace cricket
