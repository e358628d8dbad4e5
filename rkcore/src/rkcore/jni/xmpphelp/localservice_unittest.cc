// ctest-labels: realpeer
// The XMPP client against the local service (prosody on loopback, started by
// the project's script for each test and stopped afterwards).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/xmpphelp/jingleinfotask.h"
#include "rkcore/src/rkcore/jni/xmpphelp/xmppsocket.h"
#include "talk/base/cryptstring_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/rk_extend/rk_extend_vars.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmppclient.h"
#include "talk/xmpp/xmppstream_testutil.h"
#include "testsupport/localservice.h"

namespace buzz {
namespace {

using rktest::LocalService;

// Waits for the service catch a hung run only: a sanitizer build on a
// loaded machine signs in slowly.
const int kServiceWaitMs = 120000;
using talk_base::RunUntil;

// One signed-in (or failing) client of the local service on this thread.
class Account : public sigslot::has_slots<> {
 public:
  // The constructor only starts the sign-in; the outcome arrives later through OnState, so callers
  // wait with WaitOpenOrClosed. Both signals are connected before Connect and Start so the first
  // state change is recorded.
  Account(const LocalService& service, const std::string& user,
          const std::string& password, const std::string& resource,
          talk_base::ProxyType proxy = talk_base::PROXY_NONE,
          int proxy_port = 0) {
    // The proxy host is always loopback. With the default PROXY_NONE, port 0 is stored but the
    // proxy type says no proxy is used.
    settings_.set_proxy(proxy);
    settings_.set_proxy_host("127.0.0.1");
    settings_.set_proxy_port(proxy_port);
    settings_.set_user(user);
    settings_.set_host(service.domain());
    settings_.set_pass(talk_base::Secret(password));
    settings_.set_resource(resource);
    // TLS is used only when offered, and plain authentication is allowed, so the sign-in works
    // whether or not the service offers TLS.
    settings_.set_use_tls(TLS_OPTION_WHEN_OFFERED);
    settings_.set_allow_plain(true);
    // The connection goes to the service's loopback port; the domain set as host above is what the
    // JID carries.
    settings_.set_server(talk_base::SocketAddress("127.0.0.1", service.port()));
    client_ = new XmppClient(&pump_);
    client_->SignalStateChange.connect(this, &Account::OnState);
    // The socket keeps a pointer to settings_, which is declared first and so outlives the pump
    // that owns the client and its socket.
    socket_ = new XmppSocket(&settings_, TLS_OPTION_WHEN_OFFERED);
    socket_->SignalCloseEvent.connect(this, &Account::OnCloseEvent);
    client_->Connect(settings_, "", socket_, nullptr);
    client_->Start();
  }

  // Returns true when either final state is reached within kServiceWaitMs and false only on
  // timeout, so callers must still check open(), since a failed sign-in also returns true.
  bool WaitOpenOrClosed() {
    return RunUntil([this] { return open() || closed(); }, kServiceWaitMs);
  }
  // Both open() and closed() look only at the last recorded state, so after Disconnect open()
  // turns false.
  bool open() const {
    return !states.empty() && states.back() == XmppEngine::ENGINE_STATE_OPEN;
  }
  bool closed() const {
    return !states.empty() && states.back() == XmppEngine::ENGINE_STATE_CLOSED;
  }
  XmppClient* client() { return client_; }

  // Keeps every engine state in order. On the closed state it stores the client's error so a
  // failed assertion can print why; the error stays -1 if the client never closed.
  void OnState(XmppEngine::State state) {
    states.push_back(state);
    if (state == XmppEngine::ENGINE_STATE_CLOSED)
      error_at_close = client_->GetError(nullptr);
  }
  // Socket close events are recorded apart from engine states because a dropped connection reaches
  // only the socket.
  void OnCloseEvent(int error) { close_events.push_back(error); }

  std::vector<int> states;
  std::vector<int> close_events;
  int error_at_close = -1;

 private:
  XmppClientSettings settings_;
  talk_base::TestTaskPump pump_;  // owns the client once started
  XmppClient* client_;
  XmppSocket* socket_;  // owned by the client
};

// Takes every stanza of one name offered at the general level.
class Catcher : public XmppTask {
 public:
  // Registered at the general handler level, so it sees stanzas that no earlier handler claimed.
  Catcher(XmppTaskParentInterface* parent, const StaticQName& name)
      : XmppTask(parent, XmppEngine::HANDLER_GENERAL), name_(name) {}
  // Blocking at start keeps the task alive, waiting for stanzas, instead of finishing.
  int ProcessStart() override { return STATE_BLOCKED; }
  // Other names return false and stay available to other handlers. A matching stanza is claimed
  // and stored as a string, which tests parse back with XmlElement::ForStr.
  bool HandleStanza(const XmlElement* stanza) override {
    if (stanza->Name() != name_) return false;
    caught.push_back(stanza->Str());
    return true;
  }
  std::vector<std::string> caught;

 private:
  QName name_;
};

// service_ starts with the fixture, before SetUp. SetUp fails with the service's log when the
// service is not running.
class LocalServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RK_REQUIRE_LOCAL_SERVICE();
    ASSERT_TRUE(service_.running()) << service_.log();
  }
  LocalService service_;
};

// Sign-in with an explicit resource must bind exactly that resource. Disconnect must add one
// closed state with no error.
TEST_F(LocalServiceTest, SignInBindsTheChosenResource) {
  Account alice(service_, "alice", "alice-pass", "rk_test");
  ASSERT_TRUE(alice.WaitOpenOrClosed());
  ASSERT_TRUE(alice.open()) << alice.error_at_close;
  EXPECT_EQ("alice@rokva.test/rk_test", alice.client()->jid().Str());
  // The exact list fails on any extra state recorded before the stream opened.
  EXPECT_EQ((std::vector<int>{2, 3}), alice.states);
  EXPECT_EQ(ENGINE_RESULT_OK, alice.client()->Disconnect());
  // Checked right after Disconnect returns, so the closed state must be signalled synchronously
  // inside Disconnect.
  EXPECT_EQ((std::vector<int>{2, 3, 4}), alice.states);
  EXPECT_EQ(XmppEngine::ENGINE_ERROR_NONE, alice.error_at_close);
}

// A rejected password ends in the closed state without ever recording the open one.
TEST_F(LocalServiceTest, WrongPasswordEndsUnauthorized) {
  Account alice(service_, "alice", "not-the-password", "rk_test");
  ASSERT_TRUE(alice.WaitOpenOrClosed());
  EXPECT_EQ((std::vector<int>{2, 4}), alice.states);
  EXPECT_EQ(XmppEngine::ENGINE_ERROR_UNAUTHORIZED, alice.error_at_close);
}

// Both clients run on this thread, each on its own pump. The message goes through the server from
// alice to bob.
TEST_F(LocalServiceTest, TwoClientsExchangeAMessage) {
  Account alice(service_, "alice", "alice-pass", "rk_a");
  Account bob(service_, "bob", "bob-pass", "rk_b");
  ASSERT_TRUE(alice.WaitOpenOrClosed() && alice.open());
  ASSERT_TRUE(bob.WaitOpenOrClosed() && bob.open());
  // Started only after both are open, so it sees only stanzas sent after sign-in.
  Catcher* inbox = new Catcher(bob.client(), QN_MESSAGE);
  inbox->Start();

  XmlElement message(QN_MESSAGE);
  message.AddAttr(QN_TO, bob.client()->jid().Str());
  message.AddAttr(QN_TYPE, "chat");
  message.AddElement(new XmlElement(QN_BODY));
  // The text goes into the body child, as TextNamed checks below. It mixes non-ASCII and
  // XML-special characters so UTF-8 and escaping must survive the trip through the server.
  message.AddText("你好, bob <&>", 1);
  ASSERT_EQ(ENGINE_RESULT_OK, alice.client()->SendStanza(&message));
  ASSERT_TRUE(RunUntil([&] { return !inbox->caught.empty(); }, kServiceWaitMs));
  std::unique_ptr<XmlElement> got(XmlElement::ForStr(inbox->caught[0]));
  ASSERT_TRUE(got);
  // The server stamps the sender's full JID, including alice's resource.
  EXPECT_EQ("alice@rokva.test/rk_a", got->Attr(QN_FROM));
  EXPECT_EQ("你好, bob <&>", got->TextNamed(QN_BODY));
}

// An IQ request that no task of the receiver claims comes back as 501.
TEST_F(LocalServiceTest, UnclaimedIqGetIsAnsweredNotImplemented) {
  Account alice(service_, "alice", "alice-pass", "rk_a");
  Account bob(service_, "bob", "bob-pass", "rk_b");
  ASSERT_TRUE(alice.WaitOpenOrClosed() && alice.open());
  ASSERT_TRUE(bob.WaitOpenOrClosed() && bob.open());
  // The catcher is on alice's client to take the error reply. Bob runs no task that claims the
  // unknown namespace.
  Catcher* replies = new Catcher(alice.client(), QN_IQ);
  replies->Start();

  std::unique_ptr<XmlElement> iq(
      XmppTask::MakeIq("get", bob.client()->jid(), "probe1"));
  iq->AddElement(new XmlElement(QName("rk:unknown", "query"), true));
  ASSERT_EQ(ENGINE_RESULT_OK, alice.client()->SendStanza(iq.get()));
  ASSERT_TRUE(RunUntil([&] { return !replies->caught.empty(); }, kServiceWaitMs));
  std::unique_ptr<XmlElement> reply(XmlElement::ForStr(replies->caught[0]));
  ASSERT_TRUE(reply);
  EXPECT_EQ("error", reply->Attr(QN_TYPE));
  EXPECT_EQ("probe1", reply->Attr(QN_ID));
  // The reply comes from bob's client, not from the server.
  EXPECT_EQ("bob@rokva.test/rk_b", reply->Attr(QN_FROM));
  const XmlElement* error = reply->FirstNamed(QN_ERROR);
  ASSERT_NE(nullptr, error);
  // Both the legacy numeric code and the stanza error condition must be present.
  EXPECT_EQ("501", error->Attr(QN_CODE));
  EXPECT_NE(nullptr, error->FirstNamed(QN_STANZA_FEATURE_NOT_IMPLEMENTED));
}

// A dropped connection reaches only the socket's close event; the client
// core then signs out, which gives exactly one closed state.
TEST_F(LocalServiceTest, ServerDropReachesTheSocketCloseEvent) {
  Account alice(service_, "alice", "alice-pass", "rk_test");
  ASSERT_TRUE(alice.WaitOpenOrClosed() && alice.open());
  // Killing the service drops the open connection without any sign-out exchange.
  service_.Kill();
  ASSERT_TRUE(RunUntil([&] { return !alice.close_events.empty(); }, kServiceWaitMs));
  // The engine records no closed state on its own after the drop; only the socket event arrived.
  EXPECT_EQ((std::vector<int>{2, 3}), alice.states);
  EXPECT_EQ(ENGINE_RESULT_OK, alice.client()->Disconnect());
  // Runs the thread for 200 ms so any late signal would show up in the checks below.
  talk_base::Thread::Current()->ProcessMessages(200);  // anything late
  EXPECT_EQ((std::vector<int>{2, 3, 4}), alice.states);
  EXPECT_EQ(1u, alice.close_events.size());
}

// The sign-in goes through a SOCKS5 or an HTTP CONNECT proxy when the
// settings name one.
TEST_F(LocalServiceTest, SignsInThroughAProxy) {
  // Each row pairs a proxy program with the proxy type the settings use for it.
  struct Row {
    const char* program;
    talk_base::ProxyType type;
  } rows[] = {{"microsocks", talk_base::PROXY_SOCKS},
              {"tinyproxy", talk_base::PROXY_HTTPS}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    // A row whose program HaveProgram does not find is skipped, so the test passes with neither
    // proxy installed.
    if (!talk_base::HaveProgram(row.program)) continue;
    talk_base::PeerProcess proxy;
    // A returned port of 0 means the proxy did not start.
    int port = talk_base::StartProxyPeer(&proxy, row.program, {});
    ASSERT_NE(0, port) << proxy.Errors();
    Account alice(service_, "alice", "alice-pass", "rk_proxy", row.type, port);
    ASSERT_TRUE(alice.WaitOpenOrClosed());
    EXPECT_TRUE(alice.open()) << alice.error_at_close;
    EXPECT_EQ("alice@rokva.test/rk_proxy", alice.client()->jid().Str());
  }
}

// The module answers the STUN and relay information query with the
// service's records: the STUN list goes out in the signal and every record
// is kept in order.
TEST(LocalServiceRecords, StunAndRelayQueryIsAnsweredByTheModule) {
  // This test uses its own service, not the fixture's, because the service needs the STUN and
  // relay ports passed as settings.
  RK_REQUIRE_LOCAL_SERVICE();
  LocalService service(
      {"RK_SERVICE_STUN_PORT=34780", "RK_SERVICE_RELAY_UDP_PORT=34781"});
  ASSERT_TRUE(service.running()) << service.log();
  Account alice(service, "alice", "alice-pass", "rk_test");
  ASSERT_TRUE(alice.WaitOpenOrClosed() && alice.open());

  class Receiver : public sigslot::has_slots<> {
   public:
    // Only the STUN list is used. Each call is counted so the wait below ends on the first answer.
    void OnInfo(const std::string&, const std::vector<std::string>&,
                const std::vector<talk_base::SocketAddress>& stun) {
      ++calls;
      for (const auto& address : stun) hosts.push_back(address.ToString());
    }
    int calls = 0;
    std::vector<std::string> hosts;
  } receiver;
  // Resets the global records, so port_info holds only what this query stores.
  g_rk_extend_vars = rk_extend_vars();
  JingleInfoTask* task = new JingleInfoTask(alice.client());
  task->SignalJingleInfo.connect(&receiver, &Receiver::OnInfo);
  task->Start();
  // Asks at once rather than waiting for a scheduled refresh.
  task->RefreshJingleInfoNow();
  ASSERT_TRUE(RunUntil([&] { return receiver.calls > 0; }, kServiceWaitMs));
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1:34780"}), receiver.hosts);
  // The STUN port and the relay UDP port follow the values given to the service above. The other
  // relay fields are what the service reports.
  EXPECT_EQ((std::vector<std::string>{
                "stun.ip=127.0.0.1,stun.port=34780",
                "relay.ip=127.0.0.1,relay.udp_port=34781,relay.tcp_port=3478,"
                "relay.ssltcp_port=3479,username=rokva,password=rokva-relay"}),
            g_rk_extend_vars.port_info());
}

}  // namespace
}  // namespace buzz
