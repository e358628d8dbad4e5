#include <netinet/in.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/rununtil_testutil.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/basicportallocator.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/base/fakechannel_testutil.h"
#include "talk/p2p/base/fakeportallocator_testutil.h"
#include "talk/p2p/base/transportchannelproxy.h"
#include "talk/p2p/client/session.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/p2p/client/sessionmanagertask.h"
#include "talk/p2p/client/sessiontest_testutil.h"
#include "talk/p2p/client/stanzabus_testutil.h"
#include "talk/xmpp/constants.h"

namespace cricket {
namespace {

const char kAlice[] = "alice@x.test/rk_a";
const char kBob[] = "bob@x.test/rk_b";

SessionDescription* Offer(const std::string& text) {
  SessionDescription* desc = new SessionDescription();
  desc->AddContent("tunnel", NS_TUNNEL, new TextDescription(text));
  return desc;
}

// One signed-in side: a client on the bus, its session manager and the
// manager task, with the tunnel client's behaviour played by the test.
struct Side : public sigslot::has_slots<> {
  Side(talk_base::TaskParent* pump, buzz::testing::StanzaBus* bus, const std::string& jid,
       PortAllocator* allocator = nullptr)
      : jid(jid), client(new buzz::testing::BusClient(pump, bus, jid)),
        manager(new SessionManager(allocator)) {
    client->Start();
    task = new SessionManagerTask(client, manager.get());
    task->EnableOutgoingMessages();
    task->Start();
    manager->AddClient(NS_TUNNEL, &tunnel);
    manager->SignalSessionCreate.connect(this, &Side::OnCreate);
  }

  void OnCreate(Session* session, bool) {
    session->set_current_protocol(SIGNALING_GINGLE);
    session->set_allow_local_ips(true);  // the peers are on loopback
    session->SignalState.connect(this, &Side::OnState);
    session->SignalReceivedTerminateReason.connect(this, &Side::OnReason);
  }
  void OnState(BaseSession* base, BaseSession::State state) {
    states.push_back(state);
    if (state == BaseSession::STATE_DEINIT)
      return;  // fired by the base destructor: no Session any more
    Session* session = static_cast<Session*>(base);
    if (state == BaseSession::STATE_RECEIVEDINITIATE ||
        state == BaseSession::STATE_RECEIVEDACCEPT) {
      session->CreateChannel(CN_OTHER, "tcp");
    }
    if (state == BaseSession::STATE_RECEIVEDINITIATE) {
      if (answer == "accept")
        session->Accept(Offer("s"));
      else if (!answer.empty())
        session->Reject(answer);
    }
    if (state == BaseSession::STATE_RECEIVEDREJECT && !session->GetRejectInfo().empty())
      reject_reason = session->GetRejectInfo()[0]->Name().LocalPart();
  }
  void OnReason(Session*, const std::string& reason) { terminate_reason = reason; }

  FakeTransportChannel* Channel(Session* session) {
    TransportChannelProxy* proxy =
        static_cast<TransportChannelProxy*>(session->GetChannel(CN_OTHER, "tcp"));
    return proxy ? static_cast<FakeTransportChannel*>(proxy->impl()) : nullptr;
  }
  // The channel as the session's users see it (real transports).
  TransportChannel* Proxy(Session* session) {
    return session ? session->GetChannel(CN_OTHER, "tcp") : nullptr;
  }
  bool Writable(Session* session) {
    TransportChannel* channel = Proxy(session);
    return channel && channel->writable();
  }
  void Listen(Session* session) {
    Proxy(session)->SignalReadPacket.connect(this, &Side::OnPacket);
  }
  void OnPacket(TransportChannel*, const char* data, size_t size) {
    packets.push_back(std::string(data, size));
  }
  Session* Last() { return tunnel.created.empty() ? nullptr : tunnel.created.back(); }
  bool Alive(const std::string& sid) { return manager && manager->GetSession(sid); }

  std::string jid;
  buzz::testing::BusClient* client;  // owned by the pump
  std::unique_ptr<SessionManager> manager;
  SessionManagerTask* task;          // a child of the client
  TestClient tunnel;
  std::string answer = "accept";
  std::vector<BaseSession::State> states;
  std::string reject_reason;
  std::string terminate_reason;
  std::vector<std::string> packets;
};

// "A:" or "B:" and the action (of a set) or the IQ type of every stanza the
// bus carried.
std::vector<std::string> Kinds(const buzz::testing::StanzaBus& bus) {
  std::vector<std::string> kinds;
  for (const auto& s : bus.log) {
    const buzz::XmlElement* session = s->FirstNamed(QN_GINGLE_SESSION);
    std::string kind = s->Attr(buzz::QN_TYPE) == "set" && session ? session->Attr(buzz::QN_TYPE)
                                                                  : s->Attr(buzz::QN_TYPE);
    kinds.push_back(std::string(s->Attr(buzz::QN_FROM) == kAlice ? "A:" : "B:") + kind);
  }
  return kinds;
}

class BusTest : public ::testing::Test {
 protected:
  BusTest() : alice_(&pump_, &bus_, kAlice), bob_(&pump_, &bus_, kBob) {}
  ~BusTest() override {
    for (Side* side : {&alice_, &bob_}) {
      if (side->manager)
        side->manager->TerminateAll();
    }
    Run();
    for (Side* side : {&alice_, &bob_})
      side->manager.reset();
    Run();
  }

  // Runs queued stanzas and task steps until the thread is idle.
  void Run() {
    for (int i = 0; i < 50; ++i)
      talk_base::RunPending();
  }
  std::vector<std::string> Log() { return Kinds(bus_); }

  talk_base::ScopedFakeClock clock_;
  ScopedFakeChannelFactory factory_;
  buzz::testing::StanzaBus bus_;  // outlives the clients the pump deletes
  talk_base::TestTaskPump pump_;
  Side alice_;
  Side bob_;
};

TEST_F(BusTest, InitiateAcceptCandidatesTerminate) {
  Session* a = alice_.manager->CreateSession(kAlice, NS_TUNNEL);
  const std::string sid = a->id();
  ASSERT_TRUE(a->Initiate(kBob, Offer("v")));
  Run();
  Session* b = bob_.Last();
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(sid, b->id());
  EXPECT_EQ(kAlice, b->remote_name());  // the server's stamp
  EXPECT_EQ(BaseSession::STATE_INPROGRESS, a->state());
  EXPECT_EQ(BaseSession::STATE_INPROGRESS, b->state());
  EXPECT_EQ(std::vector<std::string>({"A:initiate", "B:accept", "B:result", "A:result"}), Log());

  // Candidates both ways reach the other side's channel.
  FakeTransportChannel* ca = alice_.Channel(a);
  FakeTransportChannel* cb = bob_.Channel(b);
  ASSERT_NE(nullptr, ca);
  ASSERT_NE(nullptr, cb);
  cb->Gather(MakeTestCandidate("tcp", "127.0.0.1", 40001));
  ca->Gather(MakeTestCandidate("tcp", "127.0.0.1", 40002));
  Run();
  ASSERT_EQ(1u, ca->remote.size());
  EXPECT_EQ(40001, ca->remote[0].address().port());
  ASSERT_EQ(1u, cb->remote.size());
  EXPECT_EQ(40002, cb->remote[0].address().port());

  ASSERT_TRUE(a->TerminateWithReason("bye"));
  Run();
  EXPECT_EQ("bye", bob_.terminate_reason);
  EXPECT_FALSE(alice_.Alive(sid));
  EXPECT_FALSE(bob_.Alive(sid));
  EXPECT_EQ("B:result", Log().back());
}

TEST_F(BusTest, RejectEndsBothSides) {
  bob_.answer = "error xmlns=\"http://www.rokva.com/session/rdc\" extend=\"\" errorcode=\"0\" "
                "reason=\"refuse\"";
  Session* a = alice_.manager->CreateSession(kAlice, NS_TUNNEL);
  const std::string sid = a->id();
  ASSERT_TRUE(a->Initiate(kBob, Offer("v")));
  Run();
  EXPECT_EQ("error", alice_.reject_reason);
  EXPECT_FALSE(alice_.Alive(sid));
  EXPECT_FALSE(bob_.Alive(sid));
  EXPECT_EQ(std::vector<std::string>({"A:initiate", "B:reject", "B:result", "A:result"}), Log());
}

TEST_F(BusTest, InitiateToAnAbsentJidEndsThroughTheServerError) {
  Session* a = alice_.manager->CreateSession(kAlice, NS_TUNNEL);
  const std::string sid = a->id();
  ASSERT_TRUE(a->Initiate("bob@x.test/offline", Offer("v")));
  Run();
  EXPECT_FALSE(alice_.Alive(sid));
  EXPECT_EQ(BaseSession::STATE_DEINIT, alice_.states.back());
  EXPECT_EQ(std::vector<std::string>({"A:initiate", "B:error", "A:terminate", "B:error"}), Log());
}

TEST_F(BusTest, SilentPeerEndsTheSendTaskAfterFifteenSeconds) {
  bus_.set_silent(kBob, true);
  Session* a = alice_.manager->CreateSession(kAlice, NS_TUNNEL);
  const std::string sid = a->id();
  ASSERT_TRUE(a->Initiate(kBob, Offer("v")));
  Run();
  clock_.AdvanceTime(14999);
  Run();
  EXPECT_TRUE(alice_.Alive(sid));
  EXPECT_EQ(BaseSession::STATE_SENTINITIATE, a->state());
  clock_.AdvanceTime(2);
  Run();
  // "Recipient did not respond": the session terminates and goes.
  EXPECT_FALSE(alice_.Alive(sid));
  EXPECT_EQ(std::vector<std::string>({"A:initiate", "A:terminate"}), Log());
  // An answer arriving now is claimed by no send task.
  bus_.set_silent(kBob, false);
  buzz::XmlElement late(buzz::QN_IQ);
  late.SetAttr(buzz::QN_TO, kAlice);
  late.SetAttr(buzz::QN_ID, bus_.log[0]->Attr(buzz::QN_ID));
  late.SetAttr(buzz::QN_TYPE, "result");
  bus_.Send(bob_.client, &late);
  Run();
  ASSERT_EQ(1u, alice_.client->unclaimed.size());
}

// An info message (the remote-control keep-alive) whose answer is held up
// for longer than the send task waits (a network gone for a while) leaves
// the session standing, and the next one is answered as usual. (A silent
// initiate still ends its session, above; an error answer ends any.)
TEST_F(BusTest, UnansweredInfoLeavesTheSessionStanding) {
  const buzz::QName ticks("urn:test:ticks", "ticks");
  Session* a = alice_.manager->CreateSession(kAlice, NS_TUNNEL);
  const std::string sid = a->id();
  ASSERT_TRUE(a->Initiate(kBob, Offer("v")));
  Run();
  ASSERT_EQ(BaseSession::STATE_INPROGRESS, a->state());
  bus_.set_silent(kBob, true);
  ASSERT_TRUE(a->SendInfoMessage(XmlElements(1, new buzz::XmlElement(ticks))));
  Run();
  clock_.AdvanceTime(15001);
  Run();
  EXPECT_TRUE(alice_.Alive(sid));
  EXPECT_EQ(BaseSession::STATE_INPROGRESS, a->state());
  bus_.set_silent(kBob, false);
  const size_t before = bus_.log.size();
  ASSERT_TRUE(a->SendInfoMessage(XmlElements(1, new buzz::XmlElement(ticks))));
  Run();
  const std::vector<std::string> log = Log();
  EXPECT_EQ(std::vector<std::string>({"A:info", "B:result"}),
            std::vector<std::string>(log.begin() + before, log.end()));
  EXPECT_EQ(BaseSession::STATE_INPROGRESS, a->state());
}

TEST_F(BusTest, ManagerTaskClaimsNothingOnceItsManagerIsGone) {
  bob_.manager.reset();
  Session* a = alice_.manager->CreateSession(kAlice, NS_TUNNEL);
  ASSERT_TRUE(a->Initiate(kBob, Offer("v")));
  Run();
  ASSERT_EQ(1u, bob_.client->unclaimed.size());
  // A request of type "get" is never a session message.
  buzz::XmlElement get(*bus_.log[0]);
  get.SetAttr(buzz::QN_TYPE, "get");
  get.SetAttr(buzz::QN_TO, kAlice);  // whose manager lives
  bus_.Send(bob_.client, &get);
  Run();
  EXPECT_EQ(1u, alice_.client->unclaimed.size());
}

}  // namespace
}  // namespace cricket

namespace cricket {
namespace {

using talk_base::RunUntil;

// The same two signed-in sides, with real transports: P2P transport
// channels over a basic port allocator on loopback, on the real clock.
class LoopbackBusTest : public ::testing::Test {
 protected:
  LoopbackBusTest()
      : networks_(Loopback()),
        allocator_(networks_.get()),
        alice_(&pump_, &bus_, kAlice, &allocator_),
        bob_(&pump_, &bus_, kBob, &allocator_) {}
  // The machine's loopback as the one network (the real scan leaves it out).
  static std::unique_ptr<testing::FakeNetworkManager> Loopback() {
    std::unique_ptr<testing::FakeNetworkManager> networks(new testing::FakeNetworkManager);
    networks->SetNetworks({{"lo", talk_base::IPAddress(INADDR_LOOPBACK)}});
    return networks;
  }
  ~LoopbackBusTest() override {
    for (Side* side : {&alice_, &bob_})
      side->manager->TerminateAll();
    RunUntil([this] { return alice_.tunnel.created.size() == alice_.tunnel.destroyed.size() &&
                             bob_.tunnel.created.size() == bob_.tunnel.destroyed.size(); },
             5000);
    for (Side* side : {&alice_, &bob_})
      side->manager.reset();
    // The deletions the managers posted on their way out run before the
    // thread goes; nothing announces the last one, so serve 50 ms.
    RunUntil([] { return false; }, 50);
  }

  int Count(const std::string& kind) {
    std::vector<std::string> kinds = Kinds(bus_);
    return static_cast<int>(std::count(kinds.begin(), kinds.end(), kind));
  }

  std::unique_ptr<testing::FakeNetworkManager> networks_;
  BasicPortAllocator allocator_;
  buzz::testing::StanzaBus bus_;
  talk_base::TestTaskPump pump_;
  Side alice_;
  Side bob_;
};

TEST_F(LoopbackBusTest, InitiateAcceptCandidatesAndTerminateOverRealTransports) {
  Session* a = alice_.manager->CreateSession(kAlice, NS_TUNNEL);
  const std::string sid = a->id();
  ASSERT_TRUE(a->Initiate(kBob, Offer("v")));
  Session* b = nullptr;
  ASSERT_TRUE(RunUntil([&] {
    b = bob_.Last();
    return b && alice_.Writable(a) && bob_.Writable(b);
  })) << "no writable channel";
  EXPECT_EQ(BaseSession::STATE_INPROGRESS, a->state());
  EXPECT_EQ(BaseSession::STATE_INPROGRESS, b->state());
  // Each side's candidates reached the other through the bus.
  EXPECT_GE(Count("A:candidates"), 1);
  EXPECT_GE(Count("B:candidates"), 1);

  alice_.Listen(a);
  bob_.Listen(b);
  ASSERT_GT(alice_.Proxy(a)->SendPacket("ping", 4), 0);
  ASSERT_GT(bob_.Proxy(b)->SendPacket("pong", 4), 0);
  ASSERT_TRUE(RunUntil([&] { return !alice_.packets.empty() && !bob_.packets.empty(); }));
  EXPECT_EQ("ping", bob_.packets[0]);
  EXPECT_EQ("pong", alice_.packets[0]);

  ASSERT_TRUE(a->TerminateWithReason("bye"));
  ASSERT_TRUE(RunUntil([&] { return !alice_.Alive(sid) && !bob_.Alive(sid); }));
  EXPECT_EQ("bye", bob_.terminate_reason);
}

TEST_F(LoopbackBusTest, RejectEndsBothSidesAndTheirTransports) {
  bob_.answer = "decline";
  Session* a = alice_.manager->CreateSession(kAlice, NS_TUNNEL);
  const std::string sid = a->id();
  ASSERT_TRUE(a->Initiate(kBob, Offer("v")));
  ASSERT_TRUE(RunUntil([&] { return !alice_.Alive(sid) && !bob_.Alive(sid); }));
  EXPECT_EQ("decline", alice_.reject_reason);
  const std::vector<std::string> kinds = Kinds(bus_);
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ("A:initiate", kinds[0]);
  EXPECT_EQ("B:reject", kinds[1]);
}

}  // namespace
}  // namespace cricket
