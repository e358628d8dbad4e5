/*
 * Tests the session state machine through a real session manager run on the test thread. Incoming
 * stanzas are built as Gingle session IQs and fed to the manager, and every stanza the manager
 * emits is copied into sent_ so it can be checked later by action type. A fake clock and a fake
 * channel factory take the place of time and transport channels, so RunPending and Advance decide
 * when posted session messages and timeouts run. The fixture hooks each new session's state and
 * error signals and records them, and it can create a channel or act when an initiate or accept
 * arrives. Teardown terminates all sessions and checks that no TextDescription outlives them.
 */
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/helpers.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/base/fakechannel_testutil.h"
#include "talk/p2p/base/p2ptransport.h"
#include "talk/p2p/base/transportchannel.h"
#include "talk/p2p/client/session.h"
#include "talk/p2p/client/sessionclient.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/p2p/client/sessiontest_testutil.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace cricket {
namespace {

// Full JIDs for the local side, the peer and a third party; kStranger differs from kPeer in its
// bare part, which the refusal cases rely on to be treated as another party.
const char kMe[] = "me@x.test/rk_a";
const char kPeer[] = "peer@x.test/rk_b";
const char kStranger[] = "other@x.test/rk_c";
// Short alias that keeps the expected state vectors readable.
typedef BaseSession::State S;

// A one-content offer named "tunnel" of type NS_TUNNEL; the caller owns it until a session takes
// it, and its TextDescription counts toward TextDescription::live, which is checked at teardown.
SessionDescription* Offer(const std::string& text = "v") {
  SessionDescription* desc = new SessionDescription();
  desc->AddContent("tunnel", NS_TUNNEL, new TextDescription(text));
  return desc;
}

// Builds an incoming Gingle set IQ addressed to kMe. By default the peer is both sender and
// initiator and the stanza id is "s1"; tests pass kMe as initiator when the session is ours, and
// pass another from to act as a stranger.
std::string Action(const std::string& type, const std::string& sid, const std::string& payload,
                   const std::string& from = kPeer, const std::string& initiator = kPeer,
                   const std::string& id = "s1") {
  return "<iq xmlns=\"jabber:client\" type=\"set\" id=\"" + id + "\" from=\"" + from +
         "\" to=\"" + kMe + "\"><session xmlns=\"" + NS_GINGLE + "\" type=\"" + type +
         "\" id=\"" + sid + "\" initiator=\"" + initiator + "\">" + payload +
         "</session></iq>";
}

// A tunnel description element; the refusal table expects the text "bad" to be rejected as a bad
// description.
std::string Description(const std::string& text = "s") {
  return "<description xmlns=\"" + std::string(NS_TUNNEL) + "\">" + text + "</description>";
}

// A Gingle candidate element with fixed credentials; only the name, address and port vary, and
// these are the fields the channel-name and address checks in the tests exercise.
std::string CandidateXml(const std::string& name, const std::string& ip, int port) {
  return "<candidate name=\"" + name + "\" address=\"" + ip + "\" port=\"" +
         std::to_string(port) +
         "\" preference=\"1\" username=\"abcd\" protocol=\"udp\" generation=\"0\" "
         "password=\"p\" type=\"local\" network=\"lo\"/>";
}

// One session manager on the test thread; every stanza it sends is kept.
class SessionTest : public testing::Test, public sigslot::has_slots<> {
 protected:
  // Registers the test client for NS_TUNNEL so that incoming initiates of that type create
  // sessions, and wires the signalling request straight back into the manager's OnSignalingReady
  // so candidates are not held waiting on a signalling layer.
  SessionTest() : manager_(new SessionManager(nullptr)) {
    manager_->AddClient(NS_TUNNEL, &client_);
    manager_->SignalOutgoingMessage.connect(this, &SessionTest::OnOutgoing);
    manager_->SignalRequestSignaling.connect(manager_.get(), &SessionManager::OnSignalingReady);
    manager_->SignalSessionCreate.connect(this, &SessionTest::OnCreate);
  }
  // Terminates all sessions, then pumps posted messages at most ten times so that destroy messages
  // run, stopping early once every created session is destroyed. Deleting the manager afterward
  // must leave no TextDescription alive, which checks description ownership across every test.
  ~SessionTest() override {
    manager_->TerminateAll();
    for (int i = 0; i < 10 && !client_.created.empty() &&
                    client_.destroyed.size() < client_.created.size();
         ++i)
      RunPending();
    manager_.reset();
    EXPECT_EQ(0, TextDescription::live);
  }

  // Configures each created session, outgoing or incoming: the Gingle protocol, the fixture's
  // allow_local_ flag, and recording of state and error signals.
  void OnCreate(Session* session, bool) {
    // As the hub does for every session of this system.
    session->set_current_protocol(SIGNALING_GINGLE);
    session->set_allow_local_ips(allow_local_);
    session->SignalState.connect(this, &SessionTest::OnState);
    session->SignalError.connect(this, &SessionTest::OnError);
  }
  void OnError(BaseSession*, BaseSession::Error error) { errors_.push_back(error); }
  // The stanza is valid only during the signal, so a copy is kept.
  void OnOutgoing(SessionManager*, const buzz::XmlElement* stanza) {
    sent_.emplace_back(new buzz::XmlElement(*stanza));
  }
  // Acts as a session client would: on a received initiate or accept it optionally creates the tcp
  // channel under CN_OTHER, the content name the peer's description arrives under in these tests.
  void OnState(BaseSession* session, BaseSession::State state) {
    states_.push_back(state);
    if (state == BaseSession::STATE_RECEIVEDINITIATE || state == BaseSession::STATE_RECEIVEDACCEPT) {
      // The tunnel asks for its channel under the content name it reads.
      if (create_channel_)
        session->CreateChannel(CN_OTHER, "tcp");
      // on_initiate_ lets a test answer from inside the initiate's handling, before the manager
      // has sent its acknowledgement.
      if (state == BaseSession::STATE_RECEIVEDINITIATE && on_initiate_)
        on_initiate_(static_cast<Session*>(session));
    }
    // Reject info is read during the state signal, which shows it is already stored when listeners
    // run.
    if (state == BaseSession::STATE_RECEIVEDREJECT)
      reject_info_seen_ = static_cast<Session*>(session)->GetRejectInfo().size();
  }

  void RunPending() { talk_base::RunPending(); }
  // Moves the fake clock and then runs whatever has become due, so timeouts fire only through this
  // call.
  void Advance(uint32 ms) {
    clock_.AdvanceTime(ms);
    RunPending();
  }
  // Parses an incoming stanza and hands it to the manager; a parse failure makes the ASSERT return
  // from this helper only, not from the calling test.
  void Deliver(const std::string& text) {
    std::unique_ptr<buzz::XmlElement> stanza(buzz::XmlElement::ForStr(text));
    ASSERT_TRUE(stanza) << text;
    manager_->OnIncomingMessage(stanza.get());
  }
  // The result the peer sends for one of our sets.
  void Acknowledge(const buzz::XmlElement* sent) {
    // Builds a minimal result IQ that echoes the set's id and comes from the address the set was
    // sent to, the way a peer's reply would.
    buzz::XmlElement result(buzz::QN_IQ);
    result.SetAttr(buzz::QN_FROM, sent->Attr(buzz::QN_TO));
    result.SetAttr(buzz::QN_ID, sent->Attr(buzz::QN_ID));
    result.SetAttr(buzz::QN_TYPE, "result");
    manager_->OnIncomingResponse(sent, &result);
  }
  // An error IQ answering sent, with error_body inserted verbatim; an empty body gives an error IQ
  // with no error element at all.
  std::unique_ptr<buzz::XmlElement> ErrorReply(const buzz::XmlElement* sent,
                                               const std::string& error_body) {
    std::unique_ptr<buzz::XmlElement> reply(buzz::XmlElement::ForStr(
        "<iq xmlns=\"jabber:client\" type=\"error\" from=\"" + sent->Attr(buzz::QN_TO) +
        "\" id=\"" + sent->Attr(buzz::QN_ID) + "\">" + error_body + "</iq>"));
    return reply;
  }
  // The Gingle action type of a sent stanza ("result"/"error" for replies).
  std::string Kind(size_t i) {
    const buzz::XmlElement* s = sent_.at(i).get();
    const buzz::XmlElement* session = s->FirstNamed(QN_GINGLE_SESSION);
    // Stanzas that are not sets, or are sets without a Gingle session child, report their IQ type;
    // for example an acknowledgement gives "result" and an outgoing initiate gives "initiate".
    if (s->Attr(buzz::QN_TYPE) != "set" || !session)
      return s->Attr(buzz::QN_TYPE);
    return session->Attr(buzz::QN_TYPE);
  }
  std::vector<std::string> Kinds() {
    std::vector<std::string> kinds;
    for (size_t i = 0; i < sent_.size(); ++i)
      kinds.push_back(Kind(i));
    return kinds;
  }
  // The text of an error reply.
  std::string ErrorText(size_t i) {
    const buzz::XmlElement* error = sent_.at(i)->FirstNamed(buzz::QN_ERROR);
    // Separates a missing error element from an error that has no text element, which gives an
    // empty string.
    if (!error)
      return "<no error>";
    const buzz::XmlElement* text = error->FirstNamed(buzz::QN_STANZA_TEXT);
    return text ? text->BodyText() : "";
  }
  // The first child of the error element is the stanza condition, e.g. QN_STANZA_BAD_REQUEST; an
  // empty QName is returned when it is absent.
  buzz::QName ErrorCondition(size_t i) {
    const buzz::XmlElement* error = sent_.at(i)->FirstNamed(buzz::QN_ERROR);
    return error && error->FirstElement() ? error->FirstElement()->Name() : buzz::QName();
  }
  // Creates an outgoing session and sends its initiate to kPeer; when sent_ was empty beforehand,
  // sent_[0] is that initiate.
  Session* Initiated() {
    Session* session = manager_->CreateSession(kMe, NS_TUNNEL);
    EXPECT_TRUE(session->Initiate(kPeer, Offer()));
    return session;
  }
  // Delivers an initiate from kPeer with the given session id and returns the client's newest
  // session only if a new one was created, so a refused initiate gives nullptr.
  Session* Received(const std::string& sid = "77") {
    size_t before = client_.created.size();
    Deliver(Action("initiate", sid, Description("v")));
    return client_.created.size() > before ? client_.created.back() : nullptr;
  }
  // By id: a destroyed session's address may come back for a new one.
  bool Alive(const std::string& sid) { return manager_->GetSession(sid) != nullptr; }

  // Members are destroyed in reverse order, so manager_ goes before the channel factory and the
  // clock.
  talk_base::ScopedFakeClock clock_;
  ScopedFakeChannelFactory factory_;
  TestClient client_;
  std::unique_ptr<SessionManager> manager_;
  std::vector<std::unique_ptr<buzz::XmlElement> > sent_;
  std::vector<BaseSession::State> states_;
  // When false, OnState creates no channel, which lets a test create and connect it by hand.
  bool create_channel_ = true;
  bool allow_local_ = true;
  std::function<void(Session*)> on_initiate_;
  size_t reject_info_seen_ = 0;
  std::vector<BaseSession::Error> errors_;
};

// The initiator's full path: operations refused before initiating, the initiate, the peer's accept
// and its acknowledgement, the move to in-progress on the next pump, and a terminate that destroys
// the session and its channels.
TEST_F(SessionTest, InitiatorLifeAndRefusedOperations) {
  Session* session = manager_->CreateSession(kMe, NS_TUNNEL);
  const std::string sid = session->id();
  EXPECT_TRUE(session->initiator());
  // Refused operations send nothing and leave the description to the caller.
  SessionDescription* refused = Offer();
  EXPECT_FALSE(session->Accept(refused));
  EXPECT_FALSE(session->Reject("decline"));
  EXPECT_TRUE(sent_.empty());

  ASSERT_TRUE(session->Initiate(kPeer, Offer()));
  EXPECT_EQ(BaseSession::STATE_SENTINITIATE, session->state());
  // A second initiate is refused, so refused still belongs to the caller and is deleted here.
  EXPECT_FALSE(session->Initiate(kPeer, refused));
  delete refused;
  ASSERT_EQ(std::vector<std::string>({"initiate"}), Kinds());
  EXPECT_EQ(kPeer, sent_[0]->Attr(buzz::QN_TO));
  // One proxy for the offered content, connecting without a channel yet.
  TransportProxy* proxy = session->GetTransportProxy("tunnel");
  ASSERT_NE(nullptr, proxy);
  EXPECT_EQ(TransportProxy::STATE_CONNECTING, proxy->state());

  // The accept comes from the peer with kMe as initiator and its own id "a1", which the result
  // must echo.
  Deliver(Action("accept", sid, Description("s"), kPeer, kMe, "a1"));
  EXPECT_EQ(BaseSession::STATE_RECEIVEDACCEPT, session->state());
  EXPECT_EQ(std::vector<std::string>({"initiate", "result"}), Kinds());
  EXPECT_EQ("a1", sent_[1]->Attr(buzz::QN_ID));
  // The accept's content "main" got its own proxy, negotiated at once.
  ASSERT_NE(nullptr, session->GetTransportProxy(CN_OTHER));
  EXPECT_TRUE(session->GetTransportProxy(CN_OTHER)->negotiated());
  EXPECT_EQ(TransportProxy::STATE_CONNECTING, proxy->state());
  // The channel that OnState created for CN_OTHER is the newest fake; it carries the session id
  // and has been connected exactly once.
  FakeTransportChannel* impl = FakeTransportChannel::live.back();
  EXPECT_EQ(sid, impl->session_id());
  EXPECT_EQ(1, impl->connects);

  // The move from received-accept to in-progress happens in a posted message, so it needs a pump.
  RunPending();
  EXPECT_EQ(BaseSession::STATE_INPROGRESS, session->state());
  EXPECT_TRUE(session->Terminate());
  // A second terminate is refused and sends nothing, as the count of three sent stanzas confirms.
  EXPECT_FALSE(session->Terminate());
  EXPECT_EQ("terminate", Kind(2));
  // A plain Terminate writes the success reason.
  EXPECT_NE(nullptr, sent_[2]->FirstNamed(QN_GINGLE_SESSION)->FirstNamed(
                         buzz::QName(NS_GINGLE, "success")));
  EXPECT_EQ(3u, sent_.size());
  // Destruction is posted as well; once it runs, no fake channel remains.
  RunPending();
  ASSERT_EQ(1u, client_.destroyed.size());
  EXPECT_EQ(std::vector<S>({BaseSession::STATE_SENTINITIATE, BaseSession::STATE_RECEIVEDACCEPT,
                            BaseSession::STATE_INPROGRESS, BaseSession::STATE_SENTTERMINATE,
                            BaseSession::STATE_DEINIT}),
            states_);
  EXPECT_TRUE(FakeTransportChannel::live.empty());
}

// Each case receives a fresh initiate and answers it in its own way. In every case the initiate's
// result is sent first, and the state lists show that both reject and terminate pass through
// sent-terminate to deinit.
TEST_F(SessionTest, ResponderAcceptsRejectsAndTerminates) {
  struct Case {
    const char* name;
    std::function<void(Session*)> act;
    std::vector<std::string> kinds;  // after the initiate's handling
    std::vector<S> states;
  } cases[] = {
      {"accept later", [](Session* s) { EXPECT_TRUE(s->Accept(Offer("s"))); },
       {"result", "accept"},
       {BaseSession::STATE_RECEIVEDINITIATE, BaseSession::STATE_SENTACCEPT,
        BaseSession::STATE_INPROGRESS}},
      {"reject", [](Session* s) { EXPECT_TRUE(s->Reject("decline")); },
       {"result", "reject"},
       {BaseSession::STATE_RECEIVEDINITIATE, BaseSession::STATE_SENTREJECT,
        BaseSession::STATE_SENTTERMINATE, BaseSession::STATE_DEINIT}},
      {"terminate", [](Session* s) { EXPECT_TRUE(s->TerminateWithReason("gone")); },
       {"result", "terminate"},
       {BaseSession::STATE_RECEIVEDINITIATE, BaseSession::STATE_SENTTERMINATE,
        BaseSession::STATE_DEINIT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    states_.clear();
    // The session ids "7a", "7r" and "7t" come from the first letters of the case names and keep
    // the sessions distinct.
    Session* session = Received(std::string("7") + c.name[0]);
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(kPeer, session->remote_name());
    EXPECT_FALSE(session->initiator());
    c.act(session);
    EXPECT_EQ(c.kinds, Kinds());
    // Two pumps let follow-up work posted during the first pump run as well.
    RunPending();
    RunPending();
    EXPECT_EQ(c.states, states_);
  }
  // Once accepted, a reject is refused and sends nothing.
  sent_.clear();
  Session* session = Received("80");
  ASSERT_TRUE(session->Accept(Offer("s")));
  EXPECT_FALSE(session->Reject("decline"));
  // Only the initiate's result and the accept were sent.
  EXPECT_EQ(2u, sent_.size());
  // After a reject, a terminate sends nothing and still ends the session.
  Session* rejected = Received("81");
  ASSERT_TRUE(rejected->Reject("decline"));
  size_t count = sent_.size();
  EXPECT_TRUE(rejected->TerminateWithReason("x"));
  EXPECT_EQ(count, sent_.size());
  EXPECT_EQ(BaseSession::STATE_SENTTERMINATE, rejected->state());
}

// An accept made by a listener during the received-initiate state signal leaves before the
// initiate's result, and the channel created in the same signal leaves the proxy negotiated.
TEST_F(SessionTest, AnswerInsideTheInitiateLeavesBeforeItsAcknowledgement) {
  on_initiate_ = [](Session* s) { s->Accept(Offer("s")); };
  Session* session = Received("90");
  ASSERT_NE(nullptr, session);
  EXPECT_EQ(std::vector<std::string>({"accept", "result"}), Kinds());
  // The channel existed before the initiate's transport info was applied.
  EXPECT_TRUE(session->GetTransportProxy(CN_OTHER)->negotiated());
}

// A peer reject stores its children for GetRejectInfo, already visible to state listeners, and the
// session is destroyed after pumps. A peer terminate signals its reason before the state change.
TEST_F(SessionTest, PeerRejectAndTerminateKeepTheirElements) {
  const std::string rdc = "http://www.rokva.com/session/rdc";
  Session* session = Initiated();
  const std::string sid = session->id();
  // The reject's single child element is what ends up in the reject info; its reason attribute is
  // read back below.
  Deliver(Action("reject", session->id(),
                 "<error xmlns=\"" + rdc + "\" extend=\"\" errorcode=\"0\" reason=\"refuse\"/>",
                 kPeer, kMe));
  EXPECT_EQ(1u, reject_info_seen_);
  ASSERT_EQ(1u, session->GetRejectInfo().size());
  EXPECT_EQ("refuse", session->GetRejectInfo()[0]->Attr(buzz::QName("", "reason")));
  RunPending();
  RunPending();
  EXPECT_FALSE(Alive(sid));
  EXPECT_EQ(std::vector<std::string>({"initiate", "result"}), Kinds());

  // Terminate in progress: the reason first, then the state; a second
  // terminate's children replace the first one's.
  struct Listener : sigslot::has_slots<> {
    std::vector<std::string> events;
    void OnReason(Session*, const std::string& r) { events.push_back("reason:" + r); }
    void OnState(BaseSession*, BaseSession::State s) {
      if (s == BaseSession::STATE_RECEIVEDTERMINATE)
        events.push_back("state");
    }
  } listener;
  Session* live = Received("91");
  live->SignalReceivedTerminateReason.connect(&listener, &Listener::OnReason);
  live->SignalState.connect(&listener, &Listener::OnState);
  ASSERT_TRUE(live->Accept(Offer("s")));
  RunPending();
  // The first terminate reports its first child's name "first" as the reason and then the state.
  // The second one still reports "second" and replaces the stored terminate info, but fires no
  // second received-terminate state.
  Deliver(Action("terminate", "91", "<first/>"));
  Deliver(Action("terminate", "91", "<second><detail/></second>"));
  ASSERT_EQ(1u, live->GetTerminateInfo().size());
  EXPECT_EQ("second", live->GetTerminateInfo()[0]->Name().LocalPart());
  EXPECT_EQ(std::vector<std::string>({"reason:first", "state", "reason:second"}),
            listener.events);
  RunPending();
  EXPECT_FALSE(Alive("91"));
}

// For both orders of the initiate's result and the peer's accept, candidates gathered before
// either arrives are held as unsent and leave in exactly one candidates message once both have
// arrived; candidates gathered after that go out at once.
TEST_F(SessionTest, InitiatorCandidatesWaitForTheAnswerAndLeaveOnce) {
  struct Case {
    const char* answer;  // "result" or "accept" first
  } cases[] = {{"result"}, {"accept"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    sent_.clear();
    Session* session = manager_->CreateSession(kMe, NS_TUNNEL);
    // A channel asked for before the initiate connects speculatively.
    session->CreateChannel("tunnel", "tcp");
    ASSERT_TRUE(session->Initiate(kPeer, Offer()));
    FakeTransportChannel* impl = FakeTransportChannel::live.back();
    EXPECT_EQ(1, impl->connects);
    impl->Gather(MakeTestCandidate("tcp", "203.0.113.1", 5000));
    impl->Gather(MakeTestCandidate("tcp", "203.0.113.2", 5000));
    RunPending();
    EXPECT_EQ(std::vector<std::string>({"initiate"}), Kinds());
    // Two candidates were gathered and none were sent: both wait in the proxy's unsent list.
    EXPECT_EQ(2u, session->GetTransportProxy("tunnel")->unsent_candidates().size());

    if (std::string(c.answer) == "result") {
      Acknowledge(sent_[0].get());
      Deliver(Action("accept", session->id(), Description("s"), kPeer, kMe));
    } else {
      Deliver(Action("accept", session->id(), Description("s"), kPeer, kMe));
      Acknowledge(sent_[0].get());
    }
    std::vector<std::string> kinds = Kinds();
    // Exactly one candidates stanza covers both held candidates.
    EXPECT_EQ(1, std::count(kinds.begin(), kinds.end(), "candidates"));
    EXPECT_TRUE(session->GetTransportProxy("tunnel")->unsent_candidates().empty());
    // Candidates gathered now go out at once.
    impl->Gather(MakeTestCandidate("tcp", "203.0.113.3", 5000));
    RunPending();
    kinds = Kinds();
    EXPECT_EQ(2, std::count(kinds.begin(), kinds.end(), "candidates"));
    session->Terminate();
    RunPending();
  }
}

// As responder, a candidate gathered on a channel whose proxy is not yet negotiated still goes out
// at once and is recorded as sent.
TEST_F(SessionTest, ResponderCandidatesLeaveAtOnceAndAreKeptUntilNegotiated) {
  create_channel_ = false;
  Session* session = Received("92");
  session->CreateChannel(CN_OTHER, "tcp");  // the proxy is not negotiated yet
  // The connect is triggered by hand because OnState created no channel here.
  session->GetTransportProxy(CN_OTHER)->SpeculativelyConnectChannels();
  FakeTransportChannel* impl = FakeTransportChannel::live.back();
  impl->Gather(MakeTestCandidate("tcp", "203.0.113.1", 5000));
  RunPending();
  EXPECT_EQ("candidates", Kind(sent_.size() - 1));
  EXPECT_EQ(1u, session->GetTransportProxy(CN_OTHER)->sent_candidates().size());
}

// A session whose channel stays unwritable for 50000 ms gets ERROR_TIMEOUT and is terminated with
// general-error. Becoming writable cancels the watch, and losing writability restarts it in full:
// after the restart, 49999 ms keeps the session in progress and 1 ms more ends it.
TEST_F(SessionTest, WritableWatchEndsAStuckSessionAfterFiftySeconds) {
  Session* session = Initiated();
  const std::string sid = session->id();
  Deliver(Action("accept", session->id(), Description("s"), kPeer, kMe));
  FakeTransportChannel* impl = FakeTransportChannel::live.back();
  RunPending();  // connecting arms the watch
  Advance(49000);
  EXPECT_EQ(BaseSession::STATE_INPROGRESS, session->state());
  impl->SetWritable(true);
  RunPending();  // writable: the watch is cancelled
  Advance(2000);
  impl->SetWritable(false);
  RunPending();  // a fresh 50 s
  Advance(49999);
  EXPECT_EQ(BaseSession::STATE_INPROGRESS, session->state());
  Advance(1);
  EXPECT_EQ(std::vector<BaseSession::Error>({BaseSession::ERROR_TIMEOUT}), errors_);
  EXPECT_EQ("terminate", Kind(sent_.size() - 1));
  EXPECT_NE(nullptr, sent_.back()->FirstNamed(QN_GINGLE_SESSION)->FirstNamed(
                         buzz::QName(NS_GINGLE, "general-error")));
  RunPending();
  EXPECT_FALSE(Alive(sid));

  // The offered content's transport has no channel: it never arms the watch.
  Session* idle = Initiated();
  Advance(60000);
  EXPECT_EQ(BaseSession::STATE_SENTINITIATE, idle->state());
}

// Each row fails one of our stanzas with an error body, or with a timeout given as a null error
// stanza. A row that ends the session sets ERROR_RESPONSE, signals one error, sends a terminate
// and destroys the session. For the initiate, cancel, modify and timeout end it, while wait,
// continue and a missing error element do not; for info only cancel ends it; candidates never end
// it.
TEST_F(SessionTest, FailedSendMatrix) {
  struct Case {
    const char* action;  // which stanza of ours fails
    const char* error;   // error body; "timeout": no answer
    bool ends;
  } cases[] = {
      {"initiate", "<error type=\"cancel\"><item-not-found xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error>", true},
      {"initiate", "timeout", true},
      {"initiate", "<error type=\"wait\"/>", false},
      {"initiate", "<error type=\"continue\"/>", false},
      {"initiate", "<error type=\"modify\"/>", true},
      {"initiate", "", false},  // no error element: ignored
      {"info", "<error type=\"cancel\"/>", true},
      {"info", "<error type=\"wait\"/>", false},
      // A keep-alive held up by a slow signalling path: the session stands.
      {"info", "timeout", false},
      {"candidates", "<error type=\"cancel\"/>", false},
      {"candidates", "timeout", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.error);
    sent_.clear();
    errors_.clear();
    Session* session = Initiated();
    const std::string sid = session->id();
    // By default the stanza that fails is the initiate itself.
    const buzz::XmlElement* failed = sent_[0].get();
    if (std::string(c.action) == "info") {
      session->SendInfoMessage(XmlElements(1, new buzz::XmlElement(buzz::QName("urn:x", "i"))));
      failed = sent_.back().get();
    } else if (std::string(c.action) == "candidates") {
      // The initiate is acknowledged and the proxy negotiated by hand, so the gathered candidate
      // is sent rather than held.
      Acknowledge(sent_[0].get());
      session->CreateChannel("tunnel", "tcp");
      session->GetTransportProxy("tunnel")->CompleteNegotiation();
      FakeTransportChannel::live.back()->Gather(MakeTestCandidate("tcp", "203.0.113.1", 5000));
      RunPending();
      failed = sent_.back().get();
      ASSERT_EQ("candidates", Kind(sent_.size() - 1));
    }
    std::unique_ptr<buzz::XmlElement> copy(new buzz::XmlElement(*failed));
    if (std::string(c.error) == "timeout") {
      // A null error stanza is how a timeout is reported here.
      manager_->OnFailedSend(copy.get(), nullptr);
    } else {
      auto reply = ErrorReply(copy.get(), c.error);
      manager_->OnFailedSend(copy.get(), reply.get());
    }
    EXPECT_EQ(c.ends, session->error() == BaseSession::ERROR_RESPONSE);
    RunPending();  // the error terminates, the terminate destroys
    EXPECT_EQ(c.ends ? 1u : 0u, errors_.size());
    EXPECT_EQ(c.ends, Kind(sent_.size() - 1) == "terminate");
    EXPECT_EQ(c.ends, !Alive(sid));
    // Sessions that survived are ended so that the next row starts clean.
    if (Alive(sid)) {
      session->Terminate();
      RunPending();
    }
  }
}

// A redirect error on the initiate that points to another resource of the same bare JID resends
// the initiate there and resends the candidates already recorded as sent. A second redirect, in
// the stanza namespace and to another bare JID, sets ERROR_RESPONSE instead.
TEST_F(SessionTest, RedirectWithinTheBareJidResendsInitiateAndCandidates) {
  create_channel_ = false;
  Session* session = manager_->CreateSession(kMe, NS_TUNNEL);
  ASSERT_TRUE(session->Initiate(kPeer, Offer()));
  // Candidates recorded as sent (the responder rule, reached by a redirect).
  session->GetTransportProxy("tunnel")->AddSentCandidates(
      {MakeTestCandidate("tcp", "203.0.113.1", 5000)});
  const std::string other_resource = "peer@x.test/rk_other";
  auto reply = ErrorReply(sent_[0].get(), "<error type=\"modify\"><redirect xmlns=\"" +
                                              std::string(NS_GINGLE) + "\">xmpp:" +
                                              other_resource + "</redirect></error>");
  manager_->OnFailedSend(sent_[0].get(), reply.get());
  // In order: the original initiate, the initiate resent to the new resource, then the recorded
  // candidates.
  ASSERT_EQ(std::vector<std::string>({"initiate", "initiate", "candidates"}), Kinds());
  EXPECT_EQ(other_resource, sent_[1]->Attr(buzz::QN_TO));
  EXPECT_EQ(other_resource, session->remote_name());
  EXPECT_EQ(BaseSession::STATE_SENTINITIATE, session->state());

  auto away = ErrorReply(sent_[1].get(), "<error type=\"modify\"><redirect xmlns=\"" +
                                             std::string(buzz::NS_STANZA) +
                                             "\">xmpp:else@x.test/r</redirect></error>");
  manager_->OnFailedSend(sent_[1].get(), away.get());
  EXPECT_EQ(BaseSession::ERROR_RESPONSE, session->error());
}

// Every refused incoming action gets exactly one error reply with type error, the stanza's id, the
// offending session element copied in, error type modify, and the listed condition and text. A
// stranger's info for a live id counts as an unknown session, while a stranger's initiate for that
// id reports it as in use.
TEST_F(SessionTest, ReceivedActionsRefusedWithExactReplies) {
  Session* session = Received("93");
  ASSERT_NE(nullptr, session);
  struct Case {
    std::string stanza;
    buzz::QName condition;
    std::string text;
  } cases[] = {
      {Action("info", "nosuch", "<x/>"), buzz::QN_STANZA_BAD_REQUEST, "unknown session"},
      {Action("info", "93", "<x/>", kStranger), buzz::QN_STANZA_BAD_REQUEST, "unknown session"},
      {Action("initiate", "93", Description("v")), buzz::QN_STANZA_NOT_ALLOWED,
       "message not allowed in current state"},
      {Action("initiate", "93", Description("v"), kStranger, kStranger),
       buzz::QN_STANZA_BAD_REQUEST, "session id in use"},
      {Action("accept", "93", Description("s")), buzz::QN_STANZA_NOT_ALLOWED,
       "message not allowed in current state"},
      {Action("modify", "93", ""), buzz::QN_STANZA_BAD_REQUEST, "unknown action: modify"},
      {Action("initiate", "94", "<description xmlns=\"urn:none\"/>"), buzz::QN_STANZA_BAD_REQUEST,
       "unknown content type: urn:none"},
      {Action("initiate", "95", ""), buzz::QN_STANZA_BAD_REQUEST,
       "element '" + std::string(NS_GINGLE) + ":session' missing required child 'description"},
      {Action("initiate", "96", Description("bad")), buzz::QN_STANZA_BAD_REQUEST,
       "bad description"},
      {Action("candidates", "93", CandidateXml("udp", "203.0.113.1", 5000)),
       buzz::QN_STANZA_BAD_REQUEST, "channel named in candidate does not exist: udp for content: main"},
      {Action("candidates", "93", CandidateXml("tcp", "192.168.1.1", 80)),
       buzz::QN_STANZA_BAD_REQUEST, "candidate has port of 80 or 443 with private IP address"},
      {Action("description-info", "93", Description("d")), buzz::QN_STANZA_NOT_ALLOWED,
       "message not allowed in current state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stanza);
    sent_.clear();
    Deliver(c.stanza);
    ASSERT_EQ(1u, sent_.size());
    const buzz::XmlElement* reply = sent_[0].get();
    EXPECT_EQ("error", reply->Attr(buzz::QN_TYPE));
    EXPECT_EQ("s1", reply->Attr(buzz::QN_ID));
    EXPECT_NE(nullptr, reply->FirstNamed(QN_GINGLE_SESSION));  // the offending action
    EXPECT_EQ("modify", reply->FirstNamed(buzz::QN_ERROR)->Attr(buzz::QN_TYPE));
    EXPECT_EQ(c.condition, ErrorCondition(0));
    EXPECT_EQ(c.text, ErrorText(0));
    // The reply never carries the unknown-channel element.
    EXPECT_EQ(nullptr, reply->FirstNamed(buzz::QN_ERROR)->FirstNamed(
                           QN_GINGLE_P2P_UNKNOWN_CHANNEL_NAME));
  }
  // Refused initiates left no session behind; the live one is untouched.
  EXPECT_EQ(client_.created.size(), client_.destroyed.size() + 1);
  // The refused actions did not change the live session's state or peer.
  EXPECT_EQ(BaseSession::STATE_RECEIVEDINITIATE, session->state());
  EXPECT_EQ(kPeer, session->remote_name());
}

// Info, description-info and transport-accept are each acknowledged with a result.
// Description-info reaches SignalRemoteDescriptionUpdate with its contents, which are freed once
// the signal returns, and TransportAccept sends a transport-accept action.
TEST_F(SessionTest, InfoDescriptionInfoAndTransportAcceptAreAcknowledged) {
  Session* session = Received("97");
  struct Listener : sigslot::has_slots<> {
    std::string info;
    int updates = 0;
    void OnInfo(Session*, const buzz::XmlElement* e) { info = e->FirstElement()->Name().LocalPart(); }
    void OnUpdate(BaseSession*, const ContentInfos& c) {
      updates += static_cast<int>(c.size());
      EXPECT_EQ(3, TextDescription::live);  // offer, answer and the update
    }
  } listener;
  session->SignalInfoMessage.connect(&listener, &Listener::OnInfo);
  session->SignalRemoteDescriptionUpdate.connect(&listener, &Listener::OnUpdate);
  sent_.clear();
  Deliver(Action("info", "97", "<ping xmlns=\"urn:x\"/>"));
  EXPECT_EQ("ping", listener.info);
  ASSERT_TRUE(session->Accept(Offer("s")));
  RunPending();
  Deliver(Action("description-info", "97", Description("d")));
  EXPECT_EQ(1, listener.updates);
  EXPECT_EQ(2, TextDescription::live);  // the update is freed after the signal
  Deliver(Action("transport-accept", "97", ""));
  // In order: the info's result, our accept, then the results for description-info and
  // transport-accept.
  EXPECT_EQ(std::vector<std::string>({"result", "accept", "result", "result"}), Kinds());
  session->TransportAccept();
  EXPECT_EQ("transport-accept", Kind(sent_.size() - 1));
}

// A candidates action for a session that has not initiated yet is refused as not allowed, and the
// reply keeps its id and to attributes even though the stanza had neither id nor from.
TEST_F(SessionTest, TransportInfoBeforeAnyDescriptionIsRefused) {
  Session* fresh = manager_->CreateSession(kMe, NS_TUNNEL);
  // No from: matches the fresh session's empty peer name.
  Deliver("<iq xmlns=\"jabber:client\" type=\"set\" id=\"t1\"><session xmlns=\"" +
          std::string(NS_GINGLE) + "\" type=\"candidates\" id=\"" + fresh->id() +
          "\" initiator=\"x@y/z\"/></iq>");
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ(buzz::QName(buzz::QN_STANZA_NOT_ALLOWED), ErrorCondition(0));
  // The reply to a stanza without id or from still carries both, empty.
  EXPECT_TRUE(sent_[0]->HasAttr(buzz::QN_ID));
  EXPECT_EQ("", sent_[0]->Attr(buzz::QN_TO));
  manager_->DestroySession(fresh);
}

// CreateErrorMessage addresses the reply to the original's from, keeps an empty id attribute, and
// puts the original's first child first. For a condition outside the stanza namespace it writes
// undefined-condition first, followed by the custom condition, and an empty text adds no text
// element.
TEST_F(SessionTest, ErrorReplyForm) {
  std::unique_ptr<buzz::XmlElement> stanza(buzz::XmlElement::ForStr(
      "<iq xmlns=\"jabber:client\" type=\"set\" from=\"a@b/c\"><one/><two><x/></two></iq>"));
  std::unique_ptr<buzz::XmlElement> reply(manager_->CreateErrorMessage(
      stanza.get(), buzz::QName("urn:own", "cond"), "cancel", "", nullptr));
  EXPECT_EQ("a@b/c", reply->Attr(buzz::QN_TO));
  EXPECT_EQ("", reply->Attr(buzz::QN_ID));
  EXPECT_TRUE(reply->HasAttr(buzz::QN_ID));
  const buzz::XmlElement* error = reply->FirstNamed(buzz::QN_ERROR);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(buzz::QName("jabber:client", "one"), reply->FirstElement()->Name());
  EXPECT_EQ(buzz::QName(buzz::QN_STANZA_UNDEFINED_CONDITION), error->FirstElement()->Name());
  EXPECT_EQ(buzz::QName("urn:own", "cond"), error->FirstElement()->NextElement()->Name());
  EXPECT_EQ(nullptr, error->FirstNamed(buzz::QN_STANZA_TEXT));
}

// Resetting test mode makes the random sequence repeat, so the manager's first draw collides with
// the id already held by holder and must not be reused. Drawn ids are decimal, at most ten digits,
// and have no leading zero unless the id is "0".
TEST_F(SessionTest, LocalSessionIdsAreFreshDecimals) {
  talk_base::SetRandomTestMode(true);
  const std::string first = std::to_string(talk_base::CreateRandomId());
  talk_base::SetRandomTestMode(true);  // the same sequence again
  Session* holder = manager_->CreateSession(kMe, kMe, first, NS_TUNNEL, false);
  Session* drawn = manager_->CreateSession(kMe, NS_TUNNEL);
  EXPECT_NE(first, drawn->id());
  for (const std::string& id : {first, drawn->id()}) {
    EXPECT_LE(id.size(), 10u);
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789"));
    EXPECT_TRUE(id == "0" || id[0] != '0');
  }
  talk_base::SetRandomTestMode(false);
  manager_->DestroySession(holder);
  manager_->DestroySession(drawn);
}

// StateToString names the known states and otherwise falls back to "STATE_" plus the number, so 42
// gives "STATE_42". With allow_local_ false, a loopback candidate is refused with "candidate has
// local IP address"; after set_allow_local_ips(true) the same candidate is acknowledged with a
// result.
TEST_F(SessionTest, StateNamesAndAllowLocalIps) {
  EXPECT_EQ("STATE_RECEIVEDTERMINATE",
            BaseSession::StateToString(BaseSession::STATE_RECEIVEDTERMINATE));
  EXPECT_EQ("STATE_42", BaseSession::StateToString(static_cast<BaseSession::State>(42)));
  allow_local_ = false;
  Session* session = Received("98");
  sent_.clear();
  Deliver(Action("candidates", "98", CandidateXml("tcp", "127.0.0.1", 5000)));
  EXPECT_EQ("candidate has local IP address", ErrorText(0));
  session->set_allow_local_ips(true);
  sent_.clear();
  Deliver(Action("candidates", "98", CandidateXml("tcp", "127.0.0.1", 5000)));
  EXPECT_EQ("result", Kind(0));
}

}  // namespace
}  // namespace cricket
