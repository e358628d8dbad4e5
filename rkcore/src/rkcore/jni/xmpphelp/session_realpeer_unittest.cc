// ctest-labels: realpeer
// Session signalling between two processes through the local service
// (prosody on loopback): the server's routing, stamping and re-serialisation
// sit between the two session managers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/xmpphelp/xmppsocket.h"
#include "talk/base/cryptstring_testutil.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/base/fakechannel_testutil.h"
#include "talk/p2p/client/session.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/p2p/client/sessionmanagertask.h"
#include "talk/p2p/client/sessiontest_testutil.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmppclient.h"
#include "talk/xmpp/xmppstream_testutil.h"
#include "testsupport/localservice.h"
#include "testsupport/realpeer.h"

namespace cricket {
namespace {

const char kRdcNs[] = "http://www.rokva.com/session/rdc";

template <typename Condition>
bool RunUntil(Condition done, int ms = 15000) {
  uint32_t deadline = talk_base::TimeAfter(ms);
  while (!done()) {
    if (talk_base::TimeIsLater(deadline, talk_base::Time()))
      return false;
    talk_base::Thread::Current()->ProcessMessages(50);
  }
  return true;
}

SessionDescription* Offer(const std::string& text) {
  SessionDescription* desc = new SessionDescription();
  desc->AddContent("tunnel", NS_TUNNEL, new TextDescription(text));
  return desc;
}

// One signed-in client with a session manager and its task; accepts every
// offer and records how its sessions end.
class Peer : public sigslot::has_slots<> {
 public:
  Peer(const rktest::LocalService& service, const std::string& user,
       const std::string& resource)
      : manager_(new SessionManager(nullptr)) {
    settings_.set_user(user);
    settings_.set_host(service.domain());
    settings_.set_pass(talk_base::Secret(user + "-pass"));
    settings_.set_resource(resource);
    settings_.set_use_tls(buzz::TLS_OPTION_WHEN_OFFERED);
    settings_.set_allow_plain(true);
    settings_.set_server(talk_base::SocketAddress("127.0.0.1", service.port()));
    client_ = new buzz::XmppClient(&pump_);
    client_->SignalStateChange.connect(this, &Peer::OnClientState);
    client_->Connect(settings_, "", new XmppSocket(&settings_, buzz::TLS_OPTION_WHEN_OFFERED),
                     nullptr);
    client_->Start();
    manager_->AddClient(NS_TUNNEL, &tunnel_);
    manager_->SignalSessionCreate.connect(this, &Peer::OnCreate);
    manager_->SignalSessionDestroy.connect(this, &Peer::OnDestroy);
  }
  ~Peer() override {
    manager_->TerminateAll();
    RunUntil([this] { return live == 0; }, 3000);
    manager_.reset();
  }

  bool SignIn() {
    if (!RunUntil([this] { return open || closed; }) || !open)
      return false;
    task_ = new SessionManagerTask(client_, manager_.get());
    task_->EnableOutgoingMessages();
    task_->Start();
    return true;
  }
  std::string jid() const { return client_->jid().Str(); }
  SessionManager* manager() { return manager_.get(); }

  void OnClientState(buzz::XmppEngine::State state) {
    open = state == buzz::XmppEngine::ENGINE_STATE_OPEN;
    closed = state == buzz::XmppEngine::ENGINE_STATE_CLOSED;
  }
  void OnCreate(Session* session, bool) {
    ++live;
    session->set_current_protocol(SIGNALING_GINGLE);
    session->SignalState.connect(this, &Peer::OnState);
  }
  void OnDestroy(Session*) { --live; }
  void OnState(BaseSession* base, BaseSession::State state) {
    states.push_back(state);
    if (state == BaseSession::STATE_DEINIT)
      return;
    Session* session = static_cast<Session*>(base);
    if (state == BaseSession::STATE_RECEIVEDINITIATE ||
        state == BaseSession::STATE_RECEIVEDACCEPT)
      session->CreateChannel(CN_OTHER, "tcp");
    if (state == BaseSession::STATE_RECEIVEDINITIATE)
      session->Accept(Offer("s"));
    if (state == BaseSession::STATE_RECEIVEDTERMINATE && !session->GetTerminateInfo().empty())
      terminate_element = session->GetTerminateInfo()[0]->Str();
  }

  int live = 0;
  bool open = false;
  bool closed = false;
  std::vector<BaseSession::State> states;
  std::string terminate_element;

 private:
  buzz::XmppClientSettings settings_;
  talk_base::TestTaskPump pump_;  // owns the client once started
  buzz::XmppClient* client_;
  TestClient tunnel_;
  std::unique_ptr<SessionManager> manager_;
  SessionManagerTask* task_ = nullptr;
};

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
  int to_parent[2];
  ASSERT_EQ(0, pipe(to_parent));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Bob: accept the offer, then report the terminate's reason element.
    close(to_parent[0]);
    std::string report = "sign-in failed";
    {
      Peer bob(service_, "bob", "rk_peer");
      if (bob.SignIn()) {
        (void)!write(to_parent[1], "R", 1);
        if (RunUntil([&bob] {
              for (BaseSession::State s : bob.states)
                if (s == BaseSession::STATE_RECEIVEDTERMINATE)
                  return true;
              return false;
            }, 20000))
          report = bob.terminate_element;
        else
          report = "no terminate";
      }
    }
    report += "\n";
    (void)!write(to_parent[1], report.data(), report.size());
    _exit(0);
  }
  close(to_parent[1]);
  Peer alice(service_, "alice", "rk_main");
  ASSERT_TRUE(alice.SignIn());
  char ready = 0;
  ASSERT_EQ(1, read(to_parent[0], &ready, 1));  // bob is signed in
  ASSERT_EQ('R', ready);

  Session* session = alice.manager()->CreateSession(alice.jid(), NS_TUNNEL);
  const std::string bob_jid = "bob@" + service_.domain() + "/rk_peer";
  ASSERT_TRUE(session->Initiate(bob_jid, Offer("v")));
  ASSERT_TRUE(RunUntil([session] { return session->state() == BaseSession::STATE_INPROGRESS; }));
  const std::string reason = std::string("error xmlns=\"") + kRdcNs +
                             "\" extend=\"ViewerFrameClosed\" errorcode=\"0\" reason=\"\"";
  ASSERT_TRUE(session->TerminateWithReason(reason));
  ASSERT_TRUE(RunUntil([&alice] { return alice.live == 0; }));

  std::string report;
  char c;
  while (read(to_parent[0], &c, 1) == 1 && c != '\n')
    report += c;
  int status = 0;
  waitpid(child, &status, 0);
  close(to_parent[0]);
  // The reason element survived the server as one element with its attributes.
  std::unique_ptr<buzz::XmlElement> element(buzz::XmlElement::ForStr(report));
  ASSERT_TRUE(element) << report;
  EXPECT_EQ(buzz::QName(kRdcNs, "error"), element->Name());
  EXPECT_EQ("ViewerFrameClosed", element->Attr(buzz::QName("", "extend")));
  EXPECT_EQ("0", element->Attr(buzz::QName("", "errorcode")));
  EXPECT_TRUE(element->HasAttr(buzz::QName("", "reason")));
}

TEST_F(SessionRealPeer, InitiateToAnOfflineJidEndsThroughTheServerError) {
  Peer alice(service_, "alice", "rk_main");
  ASSERT_TRUE(alice.SignIn());
  Session* session = alice.manager()->CreateSession(alice.jid(), NS_TUNNEL);
  ASSERT_TRUE(session->Initiate("bob@" + service_.domain() + "/offline", Offer("v")));
  // Well before the send task's 15 s: the server's error reply ends it.
  ASSERT_TRUE(RunUntil([&alice] { return alice.live == 0; }, 10000));
  EXPECT_EQ(BaseSession::STATE_SENTTERMINATE, alice.states[alice.states.size() - 2]);
}

}  // namespace
}  // namespace cricket
