// ctest-labels: remote
// The hub: its description texts (peer JIDs, code forms, the viewer's
// parameter list, code checks, the unauthorized reason on the wire), start
// and stop, the order in which the handler chain offers IQs, and the
// remote-control flow over a signed-in client on a fake socket: probe
// outcomes, the request the tunnel carries, and the far side's reject and
// terminate reasons as the viewer's error codes.

#include "rkcore/src/rkcore/jni/src/p2p/p2psessionmanager.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/src/codedoors_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrolitem.h"
#include "rkcore/src/rkcore/jni/src/rkiqfilter.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "rkcore/src/rkcore/jni/vnc/vnc_testutil.h"
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"
#include "rkcore/src/rkcore/jni/xmpphelp/xmpppump.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/client/sessionmessages.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmppclient_testutil.h"
#include "talk/xmpp/xmppstream_testutil.h"

namespace {

const std::string kHash32 = "0123456789abcdef0123456789abcdef";

TEST(P2PSessionManager, PeerJidCompletion) {
  struct {
    const char* uid;
    const char* jid;
  } cases[] = {{"20001", "20001@rokva.test"},
               {"20001@rokva.test", "20001@rokva.test"},
               {"20001@other.test/rk_x", "20001@other.test/rk_x"},
               {"20001@rokva.test/", "20001@rokva.test"}};
  for (const auto& c : cases)
    EXPECT_EQ(c.jid, P2PSessionManager::CompletePeerJid(c.uid, "rokva.test"))
        << c.uid;
}

TEST(P2PSessionManager, ViewerCodeForms) {
  const std::string marked = "!" + kHash32 + "!";
  const std::string long33 = kHash32 + "z";
  struct {
    std::string code;
    std::string form;
  } cases[] = {
      {kHash32, "!" + kHash32 + "!"},                     // a digest as is
      {kHash32.substr(1), "!" + MD5_32(kHash32.substr(1)) + "!"},
      {"", "!" + MD5_32("") + "!"},
      {"secret", "!" + MD5_32("secret") + "!"},
      {marked, marked},                                   // already wrapped
      {"!" + kHash32, "!" + kHash32},                     // marked, 33
      {long33, "!" + MD5_32(long33) + "!"},               // never in clear
      {"!abc", "!" + MD5_32("!abc") + "!"},               // short: hashed
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.form, P2PSessionManager::ViewerCodeForm(c.code)) << c.code;
}

TEST(P2PSessionManager, ViewerParameterList) {
  struct {
    const char* params;
    const char* pwd;
    const char* type;
  } cases[] = {
      {"pwd:abc", "abc", ""},
      {"type:request", "", "request"},
      {" pwd:abc ;\ttype:request\r\n", "abc", "request"},
      {"pwd :abc", "", ""},  // only the item's ends are trimmed
      {"pwd:a:b", "a:b", ""},
      {"pwd:first;pwd:second", "first", ""},
      {"pwd", "pwd", ""},  // no colon: key and value are the item
      {"PWD:x;Type:request", "", ""},
      {"", "", ""},
      {";; ;", "", ""},
      {"type:request;pwd:x", "x", "request"},
  };
  for (const auto& c : cases) {
    std::string pwd = "stale", type = "stale";
    P2PSessionManager::ParseViewerParams(c.params, &pwd, &type);
    EXPECT_EQ(c.pwd, pwd) << c.params;
    EXPECT_EQ(c.type, type) << c.params;
  }
}

TEST(P2PSessionManager, RequestCodesAndTheirCheck) {
  std::string upper = kHash32;
  for (char& ch : upper)
    ch = static_cast<char>(toupper(ch));
  struct {
    std::string pwd;
    std::string code;
  } forms[] = {{"", ""},
               {"secret", MD5_32("secret")},
               {"!" + upper + "!", upper},
               {"!short!", "!short!"},
               {"!" + kHash32, "!" + kHash32}};
  for (const auto& f : forms)
    EXPECT_EQ(f.code, P2PSessionManager::NormalizeRequestCode(f.pwd)) << f.pwd;

  struct {
    std::string local;
    std::string peer;
    bool match;
  } checks[] = {{kHash32, kHash32, true},
                {kHash32, upper, true},
                {kHash32, kHash32.substr(1), false},
                {"", "", false},
                // A cleared code is the digest of "": it admits nobody.
                {MD5_32(""), MD5_32(""), false},
                {MD5_32(""), "", false},
                {"!short!", "!short!", true}};
  for (const auto& c : checks)
    EXPECT_EQ(c.match, WrongCodeThrottle::CodeMatches(c.local, c.peer))
        << c.local << " / " << c.peer;

  EXPECT_EQ("IncomingTunnel ab", P2PSessionManager::Printable(
                                     "IncomingTunnel\r\n\x1b a\x7f" "b"));
}

// The reject reason reaches the wire byte for byte, inside the session's
// reject, and reads back as the reason the viewer maps to -2.
TEST(P2PSessionManager, UnauthorizedReasonOnTheWire) {
  const std::string element =
      "error xmlns=\"http://www.rokva.com/session/rdc\" extend=\"\" "
      "errorcode=\"0\" reason=\"unauthorized\"";
  EXPECT_EQ(element, P2PSessionManager::UnauthorizedReason());
  cricket::XmlElements elems;
  cricket::WriteSessionTerminate(
      cricket::SIGNALING_GINGLE,
      cricket::SessionTerminate(P2PSessionManager::UnauthorizedReason()),
      &elems);
  cricket::SessionMessage msg(cricket::SIGNALING_GINGLE,
                              cricket::ACTION_TYPE_REJECT, "7", "a@x/rk_a");
  buzz::XmlElement iq(buzz::QN_IQ);
  cricket::WriteSessionMessage(msg, elems, &iq);
  const std::string text = iq.Str();
  EXPECT_NE(std::string::npos, text.find("<" + element + "/>")) << text;
  std::unique_ptr<buzz::XmlElement> back(buzz::XmlElement::ForStr(text));
  ASSERT_NE(nullptr, back);
  const buzz::XmlElement* err =
      back->FirstElement()->FirstElement();
  ASSERT_NE(nullptr, err);
  EXPECT_EQ("unauthorized", err->Attr(buzz::QName("", "reason")));
  EXPECT_EQ("0", err->Attr(buzz::QName("", "errorcode")));
}

// A pump whose client is signed in on a fake socket, with its hub.
class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = new buzz::testing::FakeXmppSocket();
    pump_.reset(new XmppPump(nullptr));
    pump_->DoLogin(buzz::testing::AliceSettings(), socket_, nullptr);
    buzz::testing::PlaySignIn(socket_, &HubFixture::Run);
    ASSERT_EQ(buzz::XmppEngine::ENGINE_STATE_OPEN, pump_->client()->GetState());
    hub_.reset(new P2PSessionManager(pump_.get(), &services_));
    hub_->StartSessionManager();
    Run();
    socket_->TakeWritten();
  }
  void TearDown() override {
    hub_.reset();
    pump_.reset();
    Run();
    g_vncClientManager.ClearClients();
    // The tunnels' teardown posts more work; left queued, it ran inside the
    // next test's sign-in and now and then ended that client mid-login.
    talk_base::Message pending;
    for (int i = 0; i < 20 && talk_base::Thread::Current()->Peek(&pending, 0);
         ++i)
      Run();
  }

  // Counts the messages it serves: the hub's work on this thread.
  static void Run() { served_ += static_cast<size_t>(talk_base::RunPending()); }
  static inline size_t served_ = 0;
  // What the client wrote, gathered over turns of the thread until it holds
  // `needle` (a bounded number of turns).
  // Everything written over a few turns of the thread.
  std::string Settle() {
    std::string all;
    for (int i = 0; i < 5; ++i) {
      Run();
      all += socket_->TakeWritten();
    }
    return all;
  }
  // Turns the thread until the viewer of task reported state; the error
  // code that came with it, or 1 when none came.
  int StateError(vnctest::ViewerRecorder& recorder, int task, int state) {
    for (int i = 0; i < 50; ++i) {
      for (const vnctest::Event& e : recorder.events())
        if (e.id == task && e.msg == state)
          return e.second;
      Run();
    }
    return 1;
  }
  std::string Written(const std::string& needle) {
    std::string all;
    for (int i = 0; i < 50 && all.find(needle) == std::string::npos; ++i) {
      Run();
      all += socket_->TakeWritten();
    }
    return all;
  }
  P2PSessionManager* hub() { return hub_.get(); }
  // A peer's tunnel initiate with `description`, as the server hands it to
  // the client.
  void Initiate(const std::string& from, const std::string& sid,
                const std::string& description) {
    buzz::XmlElement type(buzz::QName(cricket::NS_TUNNEL, "type"));
    type.SetBodyText(description);
    socket_->Receive(
        "<iq type=\"set\" id=\"i" + sid + "\" from=\"" + from +
        "\" to=\"alice@rokva.test/rk_test\"><session xmlns=\"" +
        cricket::NS_GINGLE + "\" type=\"initiate\" id=\"" + sid +
        "\" initiator=\"" + from + "\"><description xmlns=\"" +
        cricket::NS_TUNNEL + "\">" + type.Str() +
        "</description></session></iq>");
  }

  vnctest::FakeClientServices services_;
  std::unique_ptr<XmppPump> pump_;
  // Made and started like the pump's own once the stream is open.
  std::unique_ptr<P2PSessionManager> hub_;
  buzz::testing::FakeXmppSocket* socket_ = nullptr;  // the client owns it
};

// Start and stop repeat safely; the forwarding entry points answer between
// and after; the chain offers IQs to the RKP2P, file-transfer, stream-proxy
// and remote-file handlers before the remote-control registry.
TEST_F(HubFixture, StartStopAndHandlerOrder) {
  P2PSessionManager* h = hub();
  ASSERT_NE(nullptr, h);
  EXPECT_TRUE(h->IsStarted());
  cricket::TunnelSessionClient* client = h->TunnelSessoinClient();
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(0, h->StartSessionManager());
  EXPECT_EQ(client, h->TunnelSessoinClient());
  EXPECT_EQ(6u, g_rkIQFilter.FilterCount());

  const char* earlier[] = {"rks:p2p", "rk:file", "rk:streamproxy",
                           "rk:filemanager"};
  const std::string invite =
      "<query xmlns=\"rk:p2p\" type=\"remotecontrol\">{\"act\":\"invite\","
      "\"sid\":\"s\"}</query>";
  for (const char* ns : earlier) {
    // Each handler's own element: an rks:p2p query is the sessions' only
    // with a session in it; the file manager and the stream proxy claim only
    // their queries.
    const std::string n = ns;
    const std::string child =
        n == "rk:file" ? "<rk xmlns=\"rk:file\"/>"
        : n == "rks:p2p"
            ? "<query xmlns=\"rks:p2p\"><session id=\"s\"/></query>"
        : n == "rk:filemanager" || n == "rk:streamproxy"
            ? "<query xmlns=\"" + n + "\" act=\"request\"/>"
            : "<x xmlns=\"" + n + "\"/>";
    std::unique_ptr<buzz::XmlElement> iq(buzz::XmlElement::ForStr(
        "<iq xmlns=\"jabber:client\" type=\"set\" "
        "from=\"b@rokva.test/rk_b\">" + child + invite + "</iq>"));
    EXPECT_TRUE(g_rkIQFilter.Filter(iq.get())) << ns;
    EXPECT_EQ(0u, h->GetRemoteControl()->PendingRequestCount()) << ns;
  }
  std::unique_ptr<buzz::XmlElement> alone(buzz::XmlElement::ForStr(
      "<iq xmlns=\"jabber:client\" type=\"set\" from=\"b@rokva.test/rk_b\">" +
      invite + "</iq>"));
  EXPECT_TRUE(g_rkIQFilter.Filter(alone.get()));
  EXPECT_EQ(1u, h->GetRemoteControl()->PendingRequestCount());

  h->StopSessionManager();
  EXPECT_FALSE(h->IsStarted());
  EXPECT_EQ(nullptr, h->TunnelSessoinClient());
  h->StopSessionManager();
  EXPECT_EQ(-1, h->QueryRemoteFtp(1, "b@rokva.test/rk_b", "pw"));
  EXPECT_EQ(0, h->DisconnectRemoteControl(1));
  EXPECT_EQ(-1, h->TerminteRemoteControl(12345, 0));
  EXPECT_EQ(-1, h->AcceptRemoteControl(12345));
  EXPECT_EQ(-1, h->GetFile(1, "b@rokva.test", "/tmp/a", "/b", 1, ""));
  h->SetSessionExtendConfig(9, 0, 1);
  h->SetSessionExtendConfig(10, 1, 1);
  EXPECT_TRUE(h->IsTaskTcpPrioritized(9));
  EXPECT_FALSE(h->IsTaskTcpPrioritized(10));
  hub_.reset();
  EXPECT_EQ(0u, g_rkIQFilter.FilterCount());
}

// The hub is the login thread's: an entry point called from another thread
// fails the test that does it, while the same call on the login thread is
// quiet.
TEST_F(HubFixture, CallFromAnotherThreadFailsTheTest) {
  EXPECT_EQ(-1, hub()->TerminteRemoteControl(12345, 0));
  int result = 0;
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        std::thread other(
            [&] { result = hub()->TerminteRemoteControl(12345, 0); });
        other.join();
      },
      "ASSERT FAILED: OnLoginThread()");
  EXPECT_EQ(-1, result);
}

// The probe's outcomes reach the viewer of the task: no answer in 3000 ms
// gives -4, an answer without a client resource -3; the item goes.
TEST_F(HubFixture, ProbeOutcomes) {
  talk_base::ScopedFakeClock clock;
  vnctest::ViewerRecorder recorder;
  int task = g_vncClientManager.QueryVNCClient();
  EXPECT_EQ(1, hub()->QueryRemoteControl(task, "20001", "secret", false, 0));
  std::string sent = Written("type=\"probe\"");
  EXPECT_NE(std::string::npos, sent.find("to=\"20001@rokva.test\""))
      << sent;
  EXPECT_NE(std::string::npos, sent.find("type=\"probe\"")) << sent;
  clock.AdvanceTime(3001);
  EXPECT_EQ(-4, StateError(recorder, task, JNI::E_VNC_STATE_TERMINATED));
  EXPECT_EQ((std::vector<int>{9}), recorder.states(task));
  Run();
  EXPECT_FALSE(
      hub()->GetRemoteControl()->FindRemoteControlItemByTaskID(task, nullptr));

  // An answer that names no client resource.
  int task2 = g_vncClientManager.QueryVNCClient();
  EXPECT_EQ(1, hub()->QueryRemoteControl(task2, "20002", "secret", false, 0));
  sent = Written("<u xmlns=\"ovra:probe\">");
  size_t u = sent.find("<u xmlns=\"ovra:probe\">");
  ASSERT_NE(std::string::npos, u) << sent;
  size_t start = sent.find('>', u) + 1;
  std::string id = sent.substr(start, sent.find('<', start) - start);
  socket_->Receive(
      "<presence from=\"20002@rokva.test\" type=\"probe\"><u xmlns=\"ovra:probe\">" +
      id +
      "</u><items xmlns=\"ovra:probe\"><item jid=\"20002@rokva.test/web_1\" "
      "app_ver=\"4.2\" app_type=\"w\"/></items></presence>");
  EXPECT_EQ(-3, StateError(recorder, task2, JNI::E_VNC_STATE_TERMINATED));
}

// A probe answer with a client resource opens the tunnel: the initiate
// carries the code's digest between "!" marks; the far side's reject or
// terminate attributes become the viewer's state and error code.
TEST_F(HubFixture, TunnelRequestAndFarSideReasons) {
  vnctest::ViewerRecorder recorder;
  struct {
    const char* action;
    const char* reason_element;  // inside the action
    int state;
    int error;
  } cases[] = {
      {"reject",
       "<error xmlns=\"http://www.rokva.com/session/rdc\" extend=\"\" "
       "errorcode=\"0\" reason=\"unauthorized\"/>",
       JNI::E_VNC_STATE_REJECTED, -2},
      {"reject",
       "<error xmlns=\"http://www.rokva.com/session/rdc\" extend=\"\" "
       "errorcode=\"\" reason=\"maxconnect\"/>",
       JNI::E_VNC_STATE_REJECTED, -17},
      {"terminate",
       "<error xmlns=\"http://www.rokva.com/session/rdc\" "
       "extend=\"ViewerFrameClosed\" errorcode=\"3\" reason=\"SessionEnd\"/>",
       JNI::E_VNC_STATE_TERMINATED, -24},
      // A plain terminate: the far side ended the session by its side.
      {"terminate", "<success/>", JNI::E_VNC_STATE_TERMINATED, -20},
      // Plain reasons travel as the element's name.
      {"reject", "<viewerrefused/>", JNI::E_VNC_STATE_REJECTED, -14},
      // The table knows "noanwser".
      {"reject", "<noanswer/>", JNI::E_VNC_STATE_REJECTED, -100},
  };
  for (const auto& c : cases) {
    int task = g_vncClientManager.QueryVNCClient();
    ASSERT_EQ(1, hub()->QueryRemoteControl(task, "20003", "secret", false, 0));
    std::string sent = Written("<u xmlns=\"ovra:probe\">");
    size_t u = sent.find("<u xmlns=\"ovra:probe\">");
    ASSERT_NE(std::string::npos, u) << sent;
    size_t start = sent.find('>', u) + 1;
    std::string id = sent.substr(start, sent.find('<', start) - start);
    socket_->Receive(
        "<presence from=\"20003@rokva.test\" type=\"probe\"><u "
        "xmlns=\"ovra:probe\">" +
        id +
        "</u><items xmlns=\"ovra:probe\"><item jid=\"20003@rokva.test/rk_b\" "
        "app_ver=\"4.2\" app_type=\"w\"/></items></presence>");
    sent = Written("type=\"initiate\"");
    EXPECT_NE(std::string::npos,
              sent.find("vpwd:!" + MD5_32("secret") + "!"))
        << sent;
    size_t sid_at = sent.find(" id=\"", sent.find("type=\"initiate\""));
    ASSERT_NE(std::string::npos, sid_at) << sent;
    sid_at += 5;
    std::string sid = sent.substr(sid_at, sent.find('"', sid_at) - sid_at);
    socket_->Receive(
        std::string("<iq type=\"set\" id=\"r1\" from=\"20003@rokva.test/rk_b\" "
                    "to=\"alice@rokva.test/rk_test\"><session xmlns=\"") +
        cricket::NS_GINGLE + "\" type=\"" + c.action + "\" id=\"" + sid +
        "\" initiator=\"alice@rokva.test/rk_test\">" + c.reason_element +
        "</session></iq>");
    EXPECT_EQ(c.error, StateError(recorder, task, c.state))
        << c.reason_element;
  }
}

// The three file requests describe the transfer as the far side reads it:
// what it does, from where to where, then size and token in each request's
// own order.
TEST_F(HubFixture, FileRequestDescriptions) {
  struct {
    const char* request;
    std::function<int(P2PSessionManager*)> call;
    std::string description;
  } rows[] = {
      {"SetFile",
       [](P2PSessionManager* h) {
         return h->SetFile(21, "b@rokva.test/rk_b", "/l/a.txt", "/r/a.txt", 5);
       },
       "<act>recv</act><src>/l/a.txt</src><dest>/r/a.txt</dest><size>5</size>"},
      {"SetFile2",
       [](P2PSessionManager* h) {
         return h->SetFile2(22, "b@rokva.test/rk_b", "/l/b", "/r/b", 6, "tk");
       },
       "<act>recv</act><src>/l/b</src><dest>/r/b</dest><token>tk</token>"
       "<size>6</size>"},
      {"GetFile",
       [](P2PSessionManager* h) {
         return h->GetFile(23, "b@rokva.test/rk_b", "/l/c", "/r/c", 7, "tk2");
       },
       "<act>send</act><src>/r/c</src><dest>/l/c</dest><size>7</size>"
       "<token>tk2</token>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    row.call(hub());
    std::string sent = Written("type=\"initiate\"");
    std::string plain;  // the description travels as escaped text
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sent.compare(i, 4, "&lt;") == 0) {
        plain += '<';
        i += 3;
      } else if (sent.compare(i, 4, "&gt;") == 0) {
        plain += '>';
        i += 3;
      } else if (sent.compare(i, 6, "&quot;") == 0) {
        plain += '"';
        i += 5;
      } else {
        plain += sent[i];
      }
    }
    EXPECT_NE(std::string::npos, plain.find(row.description)) << plain;
  }
}

// A request without a code asks the far side's user; an invitation to a
// full JID opens its tunnel at once, to a bare one after the probe.
TEST_F(HubFixture, RequestAndInvitationTexts) {
  int task = g_vncClientManager.QueryVNCClient();
  ASSERT_EQ(1, hub()->RequestRemoteControl(task, "20004", false, 0));
  std::string sent = Written("<u xmlns=\"ovra:probe\">");
  size_t u = sent.find("<u xmlns=\"ovra:probe\">");
  ASSERT_NE(std::string::npos, u) << sent;
  size_t start = sent.find('>', u) + 1;
  std::string id = sent.substr(start, sent.find('<', start) - start);
  socket_->Receive(
      "<presence from=\"20004@rokva.test\" type=\"probe\"><u "
      "xmlns=\"ovra:probe\">" + id +
      "</u><items xmlns=\"ovra:probe\"><item jid=\"20004@rokva.test/lup_1\"/>"
      "</items></presence>");
  sent = Written(">vtype:request<");
  EXPECT_NE(std::string::npos, sent.find(">vtype:request<")) << sent;
  EXPECT_NE(std::string::npos, sent.find("to=\"20004@rokva.test/lup_1\""))
      << sent;

  EXPECT_EQ(0, hub()->InviteRemoteControl(task + 1, "20005@rokva.test/rk_c",
                                          false));
  sent = Written(">sRequestRemoteControl<");
  EXPECT_NE(std::string::npos, sent.find(">sRequestRemoteControl<")) << sent;
  EXPECT_EQ(std::string::npos, sent.find("type=\"probe\"")) << sent;
  EXPECT_EQ(1, hub()->InviteRemoteControl(task + 2, "20006", false));
  sent = Written("type=\"probe\"");
  EXPECT_NE(std::string::npos, sent.find("to=\"20006@rokva.test\"")) << sent;
  EXPECT_NE(std::string::npos, sent.find("type=\"probe\"")) << sent;
}

std::vector<int> g_request_types;
std::vector<std::string> g_request_peers;
void RecordRequest(unsigned int, const char* uid, int type, void*, void*) {
  g_request_types.push_back(type);
  g_request_peers.push_back(uid != nullptr ? uid : "");
}

// Incoming tunnels by their description, with a local code set: who takes
// them and what goes back to the peer.
TEST_F(HubFixture, IncomingTunnelRouting) {
  vnctest::FakeClientServices& client = services_;
  client.SetAuthCode("right");
  g_request_types.clear();
  g_lpFuncOnRequestCallback = &RecordRequest;

  const std::string right = MD5_32("right");
  std::string upper = right;
  for (char& ch : upper)
    ch = static_cast<char>(toupper(ch));
  const std::string unauthorized =
      "<error xmlns=\"http://www.rokva.com/session/rdc\" extend=\"\" "
      "errorcode=\"0\" reason=\"unauthorized\"/>";
  enum Answer { kNone, kAccept, kReject, kTerminate, kRequest };
  struct {
    std::string description;
    Answer answer;
    const char* detail;  // a text the answer must hold
  } cases[] = {
      {"vpwd:!" + right + "!", kAccept, ">s<"},
      {"vpwd:!" + upper + "!", kAccept, ">s<"},
      {"vpwd:right", kAccept, ">s<"},  // a plain code is hashed first
      {"v pwd:!" + right + "! ;x:y", kAccept, ">s<"},
      {"vpwd:!" + right, kReject, unauthorized.c_str()},  // marked, not 34
      {"vpwd:!wrong!", kReject, unauthorized.c_str()},
      {"vpwd :!" + right + "!", kTerminate, nullptr},  // no "pwd" key
      {"v", kTerminate, nullptr},
      {"vpwd:", kTerminate, nullptr},
      {"vtype:other;pwd:right", kTerminate, nullptr},
      {"vtype:request;pwd:!x!", kRequest, nullptr},
      {"sRequestRemoteControl", kAccept, ">v<"},
      {"sRequestRemoteControlX", kNone, nullptr},
      {"SRequestRemoteControl", kNone, nullptr},
      {"x", kNone, nullptr},
      {"<filetrans xmlns=\"rks:tamo:filetrans\"><act>recv</act><src>a</src>"
       "<dest>b</dest><size>1</size></filetrans>",
       kNone, nullptr},  // no token
      {"<filetrans xmlns=\"rks:tamo:filetrans\"><act>copy</act><src>a</src>"
       "<dest>b</dest><size>1</size><token>t</token></filetrans>",
       kNone, nullptr},
      {"<filetrans xmlns=\"rks:tamo:filetrans\"><act>recv</act><src>a</src>"
       "<dest>b</dest><size>1</size><token>t</token></filetrans>",
       kTerminate, "Token-no-found"},
      {"<other xmlns=\"x:y\"/>", kTerminate, "Undefined"},
      {std::string(P2PSessionManager::kMaxDescriptionLength + 1, 'v'),
       kTerminate, "Undefined"},
  };
  // The trace of incoming tunnels on standard output shows no digest.
  testing::internal::CaptureStdout();
  int n = 0;
  for (const auto& c : cases) {
    g_request_types.clear();
    Initiate("20009@rokva.test/rk_z", "9" + std::to_string(++n), c.description);
    std::string sent = Settle();
    const std::string label = c.description.substr(0, 60);
    bool accept = sent.find("type=\"accept\"") != std::string::npos;
    bool reject = sent.find("type=\"reject\"") != std::string::npos;
    bool terminate = sent.find("type=\"terminate\"") != std::string::npos;
    EXPECT_EQ(c.answer == kAccept, accept) << label << "\n" << sent;
    EXPECT_EQ(c.answer == kReject, reject) << label << "\n" << sent;
    EXPECT_EQ(c.answer == kTerminate, terminate) << label << "\n" << sent;
    EXPECT_EQ(c.answer == kRequest ? 1u : 0u, g_request_types.size()) << label;
    if (c.answer == kRequest && !g_request_types.empty()) {
      EXPECT_EQ(10, g_request_types[0]);
      EXPECT_EQ("20009@rokva.test/rk_z", g_request_peers[0]);
    }
    if (c.detail != nullptr) {
      EXPECT_NE(std::string::npos, sent.find(c.detail)) << label << "\n" << sent;
    }
  }

  const std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, trace.find("IncomingTunnel from")) << trace;
  EXPECT_EQ(std::string::npos, trace.find(right)) << trace;

  // A cleared code (the digest of "") admits nobody, an empty code included.
  client.SetAuthCode("");
  Initiate("20009@rokva.test/rk_z", "777", "vpwd:!" + MD5_32("") + "!");
  std::string sent = Written(unauthorized);
  EXPECT_NE(std::string::npos, sent.find(unauthorized)) << sent;

  hub_.reset();
  g_lpFuncOnRequestCallback = nullptr;
}


// Counts the session actions of one type in what the client wrote.
size_t CountActions(const std::string& written, const std::string& type) {
  size_t n = 0;
  const std::string needle = "type=\"" + type + "\"";
  for (size_t at = written.find(needle); at != std::string::npos;
       at = written.find(needle, at + 1))
    ++n;
  return n;
}

// Hostile accounts of the same service: one floods invitations, one
// requests, one guesses codes. Each gets at most kMaxSessionsPerPeer tasks
// (the rest declined with nothing opened) and at most that many questions
// to the user; the guesser's codes stop being compared after a few wrong
// ones, so its right code is refused too, while another account's right
// code opens and the invitations of another account are taken.
//
// Nor does the flood slow the hub, counted in messages served rather than
// in time: a flooding session costs the hub no more than a well-behaved
// session on a fresh hub, and a well-behaved session after the flood costs
// no more than before it, but for the sessions the caps let each account
// keep (every live session adds to the cost of the next).
TEST_F(HubFixture, HostilePeersAreCappedAndSlowedPerAccount) {
  // Time stands still from here, so that no wait runs out during the flood
  // however slow the machine.
  talk_base::ScopedFakeClock clock(talk_base::Time());
  services_.SetAuthCode("right");
  g_request_types.clear();
  g_lpFuncOnRequestCallback = &RecordRequest;
  const std::string unauthorized = "reason=\"unauthorized\"";
  const size_t cap = P2PSessionManager::kMaxSessionsPerPeer;
  size_t mark = served_;
  auto cost = [&mark] {
    const size_t work = served_ - mark;
    mark = served_;
    return work;
  };

  Initiate("carol@rokva.test/rk_c", "c-right", "vpwd:right");
  std::string sent = Settle();
  ASSERT_EQ(1u, CountActions(sent, "accept")) << sent;
  const size_t fresh = cost();
  const size_t items_before = hub()->GetRemoteControl()->ItemCount();

  // The cost of each batch of a flood. A flood of n sessions costs no more
  // than n well-behaved ones, and its later batches no more than its second
  // (the first has the sessions the caps let in): what a session costs does
  // not grow with the sessions before it. The tenth is room for a socket
  // event that comes a turn later; a step that grows with the flood soon
  // takes more.
  std::vector<size_t> batches;
  auto batch = [&] {
    sent += Settle();
    batches.push_back(cost());
  };
  auto expect_bounded = [&batches, fresh](size_t sessions) {
    size_t flood = 0;
    for (size_t b : batches) flood += b;
    EXPECT_LE(flood, sessions * fresh);
    for (size_t i = 2; i < batches.size(); ++i)
      EXPECT_LE(batches[i], batches[1] + batches[1] / 10) << "batch " << i;
    batches.clear();
  };

  // 400 invitations from resources of one account.
  sent.clear();
  for (int i = 0; i < 400; ++i) {
    Initiate("mallory@rokva.test/rk_" + std::to_string(i % 7), "m" + std::to_string(i),
             "sRequestRemoteControl");
    if (i % 50 == 49)
      batch();
  }
  expect_bounded(400);
  EXPECT_EQ(cap, CountActions(sent, "accept"));
  EXPECT_EQ(400 - cap, CountActions(sent, "reject"));
  EXPECT_NE(std::string::npos, sent.find("<decline/>")) << sent;
  EXPECT_EQ(items_before + cap, hub()->GetRemoteControl()->ItemCount());
  Initiate("20009@rokva.test/rk_z", "other", "sRequestRemoteControl");
  sent = Settle();
  EXPECT_EQ(1u, CountActions(sent, "accept")) << sent;
  cost();

  // 200 requests: the user hears of a bounded number.
  sent.clear();
  for (int i = 0; i < 200; ++i) {
    Initiate("trudy@rokva.test/rk_t", "t" + std::to_string(i), "vtype:request;pwd:!x!");
    if (i % 50 == 49)
      batch();
  }
  expect_bounded(200);
  EXPECT_EQ(cap, g_request_types.size());
  EXPECT_EQ(200 - cap, CountActions(sent, "reject"));

  // 2,000 wrong codes, then the right one, from one account.
  const size_t items = hub()->GetRemoteControl()->ItemCount();
  sent.clear();
  for (int i = 0; i < 2000; ++i) {
    Initiate("eve@rokva.test/rk_e", "e" + std::to_string(i),
             "vpwd:!" + MD5_32("guess" + std::to_string(i)) + "!");
    if (i % 100 == 99)
      batch();
  }
  expect_bounded(2000);
  EXPECT_EQ(2000u, CountActions(sent, "reject"));
  EXPECT_EQ(0u, CountActions(sent, "accept"));
  // Only the codes compared made an item (gone half a second after its
  // session, which on the stopped clock has not come): the free ones and
  // the one that started the wait.
  EXPECT_EQ(items + WrongCodeThrottle::kFreeFailures + 1,
            hub()->GetRemoteControl()->ItemCount());
  Initiate("eve@rokva.test/rk_other", "e-right", "vpwd:right");
  sent = Settle();
  EXPECT_NE(std::string::npos, sent.find(unauthorized)) << sent;
  EXPECT_EQ(0u, CountActions(sent, "accept"));
  cost();
  Initiate("dave@rokva.test/rk_d", "d-right", "vpwd:right");
  sent = Settle();
  EXPECT_EQ(1u, CountActions(sent, "accept")) << sent;
  // What may still stand: carol's and 20009's sessions and at most cap of
  // each hostile account's.
  EXPECT_LE(cost(), fresh + 2 + 3 * cap);

  hub_.reset();
  g_lpFuncOnRequestCallback = nullptr;
}

// The four doors that let a peer in by the code, each knocked on as a peer
// does: the three IQ doors (the file manager's query, a file-manager
// request's "auth", the stream proxy's query) and, as door kRemoteControl,
// a remote-control tunnel. True when the door's own answer lets the peer
// in; every knock must get the door's answer.
class DoorFixture : public HubFixture {
 protected:
  static constexpr int kRemoteControl = 3;
  static constexpr int kDoors[] = {codedoors::kFileQuery,
                                   codedoors::kFileRequest,
                                   codedoors::kProxyQuery, kRemoteControl};

  bool Knock(int door, const std::string& from, const std::string& code) {
    const std::string n = std::to_string(++knocks_);
    if (door == kRemoteControl) {
      Initiate(from, "k" + n, "vpwd:!" + code + "!");
      const std::string sent = Settle();
      const size_t accepted = CountActions(sent, "accept");
      EXPECT_EQ(1u, accepted + CountActions(sent, "reject")) << sent;
      if (accepted == 0) {
        EXPECT_NE(std::string::npos, sent.find("reason=\"unauthorized\""));
      }
      return accepted == 1;
    }
    const codedoors::Door iq_door = static_cast<codedoors::Door>(door);
    std::unique_ptr<buzz::XmlElement> iq(buzz::XmlElement::ForStr(
        "<iq xmlns=\"jabber:client\" type=\"get\" id=\"" + n + "\" from=\"" +
        from + "\">" + codedoors::QueryFor(iq_door, code) + "</iq>"));
    EXPECT_TRUE(g_rkIQFilter.Filter(iq.get()));
    std::vector<std::string> texts = services_.TakeTexts();
    EXPECT_EQ(1u, texts.size());
    if (texts.size() != 1)
      return false;
    const codedoors::Answer answer = codedoors::Read(iq_door, texts[0]);
    EXPECT_NE(codedoors::kNone, answer) << texts[0];
    return answer == codedoors::kIn;
  }

  int knocks_ = 0;
};

// One throttle behind every door: a viewer that types the right code is let
// in at each; wrong codes count together whichever door they come through;
// 300 wrong codes through each door, sent at a thousand a second on the test
// clock, have a handful compared, and the right code then is refused at
// every door, with the door's usual refusal, until the wait has passed.
TEST_F(DoorFixture, EveryDoorSharesOneCodeThrottle) {
  talk_base::ScopedFakeClock clock(talk_base::Time());
  services_.SetAuthCode("123456");
  const std::string right = MD5_32("123456");
  const std::string upper = "E10ADC3949BA59ABBE56E057F20F883E";
  const WrongCodeThrottle& throttle = hub()->CodeThrottle();

  for (int door : kDoors) {
    EXPECT_TRUE(Knock(door, "carol@rokva.test/rk_c", right)) << door;
    EXPECT_TRUE(Knock(door, "carol@rokva.test/rk_c", upper)) << door;
  }

  // One wrong code at each of three doors uses up the free ones; the fourth
  // at the last door starts the wait, and the right code is refused at all.
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(Knock(kDoors[i], "eve@rokva.test/rk_" + std::to_string(i),
                       MD5_32("guess" + std::to_string(i))));
  for (int door : kDoors)
    EXPECT_FALSE(Knock(door, "eve@rokva.test/rk_e", right)) << door;
  clock.AdvanceTime(WrongCodeThrottle::kFirstDelayMs);
  EXPECT_TRUE(Knock(codedoors::kProxyQuery, "eve@rokva.test/rk_e", right));

  const size_t compared_before = throttle.compared();
  const uint32 started = talk_base::Time();
  for (int i = 0; i < 300; ++i) {
    for (int door : kDoors) {
      EXPECT_FALSE(Knock(door, "mallory@rokva.test/rk_m",
                         MD5_32("m" + std::to_string(i * 4 + door))));
      clock.AdvanceTime(1);
    }
  }
  // 1,200 codes in 1.2 s of the test clock: the free ones, the one that
  // started the wait and the one after it.
  const size_t compared = throttle.compared() - compared_before;
  const int elapsed_ms = talk_base::TimeDiff(talk_base::Time(), started);
  EXPECT_LE(compared, static_cast<size_t>(WrongCodeThrottle::kFreeFailures + 2));
  EXPECT_LT(compared * 1000, 20u * elapsed_ms);
  for (int door : kDoors)
    EXPECT_FALSE(Knock(door, "mallory@rokva.test/rk_other", right)) << door;
  // Others are not held up meanwhile.
  for (int door : kDoors)
    EXPECT_TRUE(Knock(door, "carol@rokva.test/rk_c", right)) << door;

  clock.AdvanceTime(WrongCodeThrottle::kMaxDelayMs);
  for (int door : kDoors)
    EXPECT_TRUE(Knock(door, "mallory@rokva.test/rk_m", right)) << door;
  hub_.reset();
}

// A crowd of 2,000 accounts, each past its free codes through the doors in
// turn, locks out no account that never sent a code: a newcomer's right code
// is let in at once at every door, while each account of the crowd still
// waits and is refused, the right code too, at every door.
TEST_F(DoorFixture, ACrowdOfFailedAccountsLocksNoNewcomerOut) {
  talk_base::ScopedFakeClock clock(talk_base::Time());  // no wait runs out
  services_.SetAuthCode("123456");
  const std::string right = MD5_32("123456");
  const WrongCodeThrottle& throttle = hub()->CodeThrottle();
  const int accounts = 2000;
  const int doors = static_cast<int>(sizeof(kDoors) / sizeof(kDoors[0]));
  auto crowd = [](int a) { return "c" + std::to_string(a) + "@rokva.test"; };
  for (int a = 0; a < accounts; ++a) {
    // Every tenth account through all four doors, the rest through the
    // three IQ doors, which cost the test less than a session each.
    const int through = a % 10 == 0 ? doors : doors - 1;
    for (int k = 0; k <= WrongCodeThrottle::kFreeFailures; ++k) {
      ASSERT_FALSE(Knock(kDoors[(a + k) % through], crowd(a) + "/rk_1",
                         MD5_32("guess" + std::to_string(a * 10 + k))))
          << a << " " << k;
    }
  }
  for (int door : kDoors)
    EXPECT_TRUE(Knock(door, "newcomer@rokva.test/rk_n", right)) << door;

  const size_t compared = throttle.compared();
  int refused = 0;
  for (int a = 0; a < accounts; ++a)
    refused += !Knock(codedoors::kProxyQuery, crowd(a) + "/rk_2", right);
  EXPECT_EQ(accounts, refused);
  EXPECT_EQ(compared, throttle.compared());  // none of them even compared
  for (int a : {0, 1023, 1024, 1999}) {
    for (int door : kDoors)
      EXPECT_FALSE(Knock(door, crowd(a) + "/rk_2", right)) << a << " " << door;
  }
  hub_.reset();
}

// A crowd that fills the throttle's table with one wrong code per account
// (free: none of it waits) gains nothing for one more account: that
// account's first code is compared, and after it its right code is refused
// uncompared at every door until the wait has passed, while a newcomer is
// let in at every door.
TEST_F(DoorFixture, OneAccountMoreThanTheTableHoldsWaitsAtEveryDoor) {
  talk_base::ScopedFakeClock clock(talk_base::Time());  // no wait runs out
  services_.SetAuthCode("123456");
  const std::string right = MD5_32("123456");
  const WrongCodeThrottle& throttle = hub()->CodeThrottle();
  const int iq_doors = 3;  // cheaper than a session each
  for (size_t a = 0; a < WrongCodeThrottle::kMaxPeers; ++a) {
    ASSERT_FALSE(Knock(kDoors[a % iq_doors],
                       "f" + std::to_string(a) + "@rokva.test/rk_1",
                       MD5_32("guess" + std::to_string(a))))
        << a;
  }
  ASSERT_EQ(WrongCodeThrottle::kMaxPeers, throttle.size());

  const size_t compared = throttle.compared();
  EXPECT_FALSE(
      Knock(codedoors::kProxyQuery, "extra@rokva.test/rk_x", MD5_32("guess")));
  EXPECT_EQ(compared + 1, throttle.compared());
  for (int door : kDoors)
    EXPECT_FALSE(Knock(door, "extra@rokva.test/rk_y", right)) << door;
  EXPECT_EQ(compared + 1, throttle.compared());
  for (int door : kDoors)
    EXPECT_TRUE(Knock(door, "newcomer@rokva.test/rk_n", right)) << door;

  clock.AdvanceTime(WrongCodeThrottle::kFirstDelayMs);
  EXPECT_TRUE(Knock(kRemoteControl, "extra@rokva.test/rk_y", right));
  hub_.reset();
}

// A cleared code (stored as the digest of the empty text) opens no door.
TEST_F(DoorFixture, ClearedCodeOpensNoDoor) {
  services_.SetAuthCode("");
  for (int door : kDoors) {
    EXPECT_FALSE(Knock(door, "carol@rokva.test/rk_c", MD5_32(""))) << door;
    EXPECT_FALSE(Knock(door, "carol@rokva.test/rk_c", "")) << door;
  }
  hub_.reset();
}

}  // namespace
