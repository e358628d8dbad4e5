// The stream proxy on both sides over in-process tunnels: two signed-in
// sides on a stanza bus with the product's tunnel session clients and
// pseudo-TCP over a linked datagram channel; the query and its answer are
// carried by hand between the two sides' handlers.
#include "rkcore/src/rkcore/jni/streamproxy/streamproxy.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/src/p2p/peerworkhub_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "rkcore/src/rkcore/jni/src/streamproxytask.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "rkcore/src/rkcore/jni/streamproxy/streamproxyclient.h"
#include "rkcore/src/rkcore/jni/streamproxy/streamproxyformat.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/session/tunnel/tunneltest_testutil.h"
#include "talk/xmllite/xmlelement.h"
#include "testsupport/loopbacklistener.h"
#include "testsupport/ownnetwork.h"

namespace {

using sessionpipe::testing::PumpOnce;
using sessionpipe::testing::PumpUntil;

// Each of the three JIDs names one TunnelSide on the shared stanza bus. Only kServing's side hands
// its incoming tunnels to the StreamProxy under test; the other two sides only open tunnels toward
// it.
const char kServing[] = "serving@x.test/rk_s";
const char kRequesting[] = "requesting@x.test/rk_r";
const char kOther[] = "other@x.test/rk_o";
// This is the code as a requester types it. The serving client stores MD5_32 of it, and the query
// built by StreamProxyClientTask carries NormalizeStreamProxyKey of it.
const char kCode[] = "123456";
// This key is not MD5_32 of kCode. The first test shows it is answered unauthorized, except when
// the serving side's own stored code is this same string.
const char kFixedKey[] = "d0a58e2c71f94b36e0d7a2c58f1b94";

// Every outgoing stanza is kept as its text in `sent`, so a test can compare the exact bytes of
// the latest answer. GetAuthCode hands out `code` unchanged, and that is the value the stream
// proxy compares keys with.
class FakeServices : public ClientServices {
 public:
  std::string code;  // as the client object stores it
  std::vector<std::string> sent;
  int GenVNCTask() override { return 0; }
  void GetAuthCode(std::string& out) override { out = code; }
  int GetVNCSrvPort() override { return 0; }
  void OnXmppRequest(unsigned int, const char*, int, void*, void*) override {}
  // Both SendMessage overloads store the text form, so sent.back() is the latest stanza whichever
  // overload the proxy used.
  int SendMessage(buzz::XmlElement* stanza) override {
    sent.push_back(stanza->Str());
    return 0;
  }
  int SendMessage(const char* xml) override {
    sent.push_back(xml);
    return 0;
  }
  void OnXmppRemoteFile(unsigned int, const char*, int, const char*,
                        const char*) override {}
  int DisconnectRemoteControl(unsigned int, bool) override { return 0; }
};

// The hub points at one TunnelSide's tunnel client. PeerJidForNumber returns its argument
// unchanged, so JIDs pass through as given. NetworkManagerUpdating only counts its calls in
// `updates`.
class FakeHub : public FakePeerWorkHub {
 public:
  FakeHub() : FakePeerWorkHub(&services) {}
  cricket::TunnelSessionClient* tunnels = nullptr;
  FakeServices services;
  int updates = 0;
  cricket::TunnelSessionClient* TunnelSessoinClient() override {
    return tunnels;
  }
  void NetworkManagerUpdating() override { ++updates; }
  std::string PeerJidForNumber(const std::string& uid) override { return uid; }
};

// One call of the stream proxy callback. The payload is decoded only for the codes whose data
// these tests read.
struct Event {
  std::string jid;
  unsigned int task;
  int code;
  std::string text;  // the token for 0 and 101
  int number;        // the port for 10, 100 and 102
};
// Null outside a fixture's lifetime, so a callback that arrives after teardown is dropped instead
// of written into a destroyed vector.
std::vector<Event>* g_events = nullptr;

void RecordEvent(const char* jid, unsigned int task, int code, void* data) {
  if (g_events == nullptr)
    return;
  Event e{jid != nullptr ? jid : "", task, code, "", 0};
  // For codes 0 and 101, data is read as a C string. For codes 10, 100 and 102, it is read as an
  // int pointer. For any other code, data is ignored, and text stays empty and number stays 0.
  if (data != nullptr && (code == 0 || code == 101))
    e.text = static_cast<const char*>(data);
  if (data != nullptr && (code == 10 || code == 100 || code == 102))
    e.number = *static_cast<int*>(data);
  g_events->push_back(e);
}

// `attrs` goes into the iq start tag, and `inner` must close the query element itself. For
// example, inner ` act="query"><key>k</key></query>` yields `<query xmlns="rk:streamproxy"
// act="query"><key>k</key></query></iq>`.
std::string Query(const std::string& attrs, const std::string& inner) {
  return "<iq xmlns=\"jabber:client\"" + attrs +
         " type=\"get\"><query xmlns=\"rk:streamproxy\"" + inner + "</iq>";
}

class StreamProxyTest : public ::testing::Test {
 protected:
  // The three sides share the pump and the bus. The serving hub gets the serving side's tunnel
  // client and MD5_32(kCode) as its stored code, and the requesting hub gets the requesting side's
  // client. Only then is the proxy made and InitStreamProxy run, which records the current thread
  // for posted deletions.
  StreamProxyTest()
      : requesting_side_(new cricket::testing::TunnelSide(&pump_, &bus_, kRequesting)),
        other_side_(new cricket::testing::TunnelSide(&pump_, &bus_, kOther)),
        serving_side_(new cricket::testing::TunnelSide(&pump_, &bus_, kServing)) {
    serving_hub_.tunnels = serving_side_->tunnels.get();
    serving_hub_.services.code = MD5_32(kCode);
    requesting_hub_.tunnels = requesting_side_->tunnels.get();
    proxy_.reset(new StreamProxy(&serving_hub_));
    proxy_->InitStreamProxy();
    // Every tunnel arriving at the serving side goes to OnIncomingTunnel. Its result (1 for
    // claimed, 0 for passed on) is appended to claimed_, which Open watches to know the serving
    // side has answered.
    serving_side_->answer = [this](cricket::Session* session,
                                   const std::string& description) {
      claimed_.push_back(proxy_->OnIncomingTunnel(
          serving_side_->tunnels.get(), buzz::Jid(session->remote_name()),
          description, session));
    };
    g_events = &events_;
    g_lpFuncOnStreamProxyCallback = &RecordEvent;
  }

  // The callback is unhooked first, so no event lands in events_ during destruction. The client
  // and the proxy go before the streams and the sides. The first 20 pump turns let posted
  // deletions and session teardown run before the sides shut down, and the last 20 finish what the
  // shutdown posted.
  ~StreamProxyTest() override {
    g_lpFuncOnStreamProxyCallback = nullptr;
    g_events = nullptr;
    client_.reset();
    proxy_.reset();
    streams_.clear();
    for (int i = 0; i < 20; ++i)
      PumpOnce();
    requesting_side_->Shutdown();
    other_side_->Shutdown();
    serving_side_->Shutdown();
    for (int i = 0; i < 20; ++i)
      PumpOnce();
  }

  // The serving side answers a query from `from` with `key`; the answer.
  std::string Ask(const std::string& from, const std::string& key) {
    // The query gets id 1 and the given sender. The sent count is taken before Filter, so an empty
    // string is returned when Filter sent nothing.
    std::unique_ptr<buzz::XmlElement> iq(buzz::XmlElement::ForStr(
        Query(" id=\"1\" from=\"" + from + "\"",
              " act=\"query\"><key>" + key + "</key></query>")));
    size_t before = serving_hub_.services.sent.size();
    // Every query form is consumed by the filter, whether or not the key matches.
    EXPECT_TRUE(proxy_->Filter(iq.get()));
    return serving_hub_.services.sent.size() > before
               ? serving_hub_.services.sent.back()
               : std::string();
  }

  // Opens a tunnel from `side` with `description`; its session state once
  // the serving side has answered (or not, after the pump rounds).
  cricket::BaseSession::State Open(cricket::testing::TunnelSide* side,
                                   const std::string& description) {
    // The serving side has answered once claimed_ grows past this size.
    size_t before = claimed_.size();
    cricket::TunnelSession* tunnel =
        side->tunnels->CreateTunnelEx(buzz::Jid(kServing), description);
    EXPECT_NE(nullptr, tunnel);
    if (tunnel == nullptr)
      return cricket::BaseSession::STATE_INIT;
    cricket::Session* session = tunnel->GetSession();
    // streams_ owns the tunnel's stream and keeps it alive until teardown clears it, after the
    // proxy is gone.
    streams_.emplace_back(tunnel->GetStream());
    std::string sid = session->id();
    // The wait stops at one of three points. The first is a claim of 0, since no later router
    // exists here to answer. The second is the session's id appearing among the side's destroyed
    // sessions, which is how a decline shows up. The third is the session reaching accept, reject
    // or in progress.
    PumpUntil([&] {
      if (claimed_.size() == before)
        return false;
      if (claimed_.back() == 0)
        return true;  // the hub's next router would answer it
      for (const std::string& gone : side->destroyed_sids)
        if (gone == sid)
          return true;
      return session->state() == cricket::BaseSession::STATE_RECEIVEDACCEPT ||
             session->state() == cricket::BaseSession::STATE_RECEIVEDREJECT ||
             session->state() == cricket::BaseSession::STATE_INPROGRESS;
    });
    // A session whose id is listed as destroyed is reported as STATE_DEINIT, and its state() is
    // not called.
    for (const std::string& gone : side->destroyed_sids)
      if (gone == sid)
        return cricket::BaseSession::STATE_DEINIT;
    return session->state();
  }

  // A client item for `task` asks for 127.0.0.1:`server_port` on the
  // serving side, is answered, opens its tunnel and listens; its listener
  // port, or 0 (with a test failure) when it gets no listener.
  int OpenClientListener(unsigned int task, int server_port,
                         StreamProxyClientItem** out) {
    // The client is made on the first call and reused by later calls in the same test.
    if (!client_) {
      client_.reset(new StreamProxyClient(&requesting_hub_));
      client_->StartProxyClient();
    }
    const std::string info = "{\"ip\":\"127.0.0.1\",\"port\":" +
                             std::to_string(server_port) + "}";
    EXPECT_EQ(-1, client_->NewProxyItem(task, kServing, kCode, info.c_str()));
    StreamProxyClientItem* item = client_->FindItem(task);
    EXPECT_NE(nullptr, item);
    if (item == nullptr)
      return 0;
    *out = item;
    // The query as the item's task writes it, carried to the serving side.
    buzz::StreamProxyClientTask task_iq(nullptr, kServing,
                                        NormalizeStreamProxyKey(kCode).c_str());
    task_iq.SetExtendInfo("127.0.0.1", server_port);
    std::unique_ptr<buzz::XmlElement> query(task_iq.QuerySendStanza());
    query->SetAttr(buzz::QName("", "from"), kRequesting);
    EXPECT_TRUE(proxy_->Filter(query.get()));
    std::unique_ptr<buzz::XmlElement> answer(
        buzz::XmlElement::ForStr(serving_hub_.services.sent.back()));
    EXPECT_NE(nullptr, answer);
    if (answer == nullptr)
      return 0;
    // The task parses the answer, then the item is told the request completed, which makes it open
    // its tunnel to the serving side.
    task_iq.OnIqResponse(answer.get());
    item->OnRequestComplete(&task_iq);
    // `servers` is one more serving item than exist now. The wait ends when both the client
    // session and the new serving item exist and each end has a tunnel channel.
    size_t servers = proxy_->ItemCount() + 1;
    bool up = PumpUntil([&] {
      return item->Session() != nullptr && proxy_->ItemCount() == servers &&
             !serving_side_->incoming.empty() &&
             cricket::testing::TunnelChannelOf(item->Session()) &&
             cricket::testing::TunnelChannelOf(
                 serving_side_->incoming.back().session);
    });
    EXPECT_TRUE(up);
    if (!up)
      return 0;
    // JoinTunnel links the two channels in-process. Until then, neither pipe can carry data.
    EXPECT_TRUE(cricket::testing::JoinTunnel(
        item->Session(), serving_side_->incoming.back().session));
    int port = 0;
    // The port is read from an event 100 for this task, whose number field holds the client's
    // listener port.
    EXPECT_TRUE(PumpUntil([&] {
      for (const Event& e : events_)
        if (e.code == 100 && e.task == task)
          port = e.number;
      return port != 0;
    }));
    return port;
  }

  // First, before anything else is made: the client items listen on random
  // ports from a range the machine's other connections share, and every
  // far endpoint here is one this test starts.
  bool own_network_ = rktest::EnterOwnNetwork();
  // The factory, bus and pump are declared before the sides, which take their addresses, so they
  // are built earlier and destroyed later than the sides.
  cricket::testing::ScopedLinkedChannelFactory factory_;
  buzz::testing::StanzaBus bus_;
  talk_base::TestTaskPump pump_;
  std::unique_ptr<cricket::testing::TunnelSide> requesting_side_;
  std::unique_ptr<cricket::testing::TunnelSide> other_side_;
  std::unique_ptr<cricket::testing::TunnelSide> serving_side_;
  FakeHub serving_hub_;
  FakeHub requesting_hub_;
  std::unique_ptr<StreamProxy> proxy_;
  std::unique_ptr<StreamProxyClient> client_;
  std::vector<std::unique_ptr<talk_base::StreamInterface>> streams_;
  // claimed_ holds one entry per tunnel that reached the serving side, in arrival order.
  std::vector<int> claimed_;
  std::vector<Event> events_;
};

// Only received accept and in progress count as accepted. Reject, DEINIT for a destroyed session,
// and no answer all count as declined.
bool Accepted(cricket::BaseSession::State s) {
  return s == cricket::BaseSession::STATE_RECEIVEDACCEPT ||
         s == cricket::BaseSession::STATE_INPROGRESS;
}

// The answer's bytes for each kind of key, and who ends up let in.
TEST_F(StreamProxyTest, AnswersQueriesAndLetsInOnlyTheOwnCode) {
  // `upper` is the stored code with its letters in capitals. The second case shows keys are
  // matched regardless of letter case.
  const std::string code = MD5_32(kCode);
  std::string upper = code;
  for (char& c : upper)
    c = static_cast<char>(toupper(c));
  // The authorized answer carries an empty token element, while the unauthorized answer has no
  // children.
  const std::string authorized =
      "<cli:iq id=\"1\" type=\"result\" to=\"requesting@x.test/rk_r\" "
      "xmlns:cli=\"jabber:client\"><query xmlns=\"rk:streamproxy\" "
      "ret=\"authorized\"><token/></query></cli:iq>";
  const std::string unauthorized =
      "<cli:iq id=\"1\" type=\"result\" to=\"requesting@x.test/rk_r\" "
      "xmlns:cli=\"jabber:client\"><query xmlns=\"rk:streamproxy\" "
      "ret=\"unauthorized\"/></cli:iq>";
  const struct {
    const char* name;
    std::string own;
    std::string key;
    const std::string& answer;
    bool let_in;
  } cases[] = {
      {"own code", code, code, authorized, true},
      {"own code in capitals", code, upper, authorized, true},
      {"another code", code, MD5_32("654321"), unauthorized, false},
      {"the fixed access key", code, kFixedKey, unauthorized, false},
      {"the fixed key as own code too", kFixedKey, kFixedKey, authorized, true},
      {"empty own code, empty key", "", "", unauthorized, false},
      {"empty own code, some key", "", code, unauthorized, false},
  };
  // The gate is cleared before each case, so one case's authorization cannot carry over. The own
  // code is set again every round, because GetAuthCode is read at each query.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->Gate().Clear();
    serving_hub_.services.code = c.own;
    EXPECT_EQ(c.answer, Ask(kRequesting, c.key));
    EXPECT_EQ(c.let_in, proxy_->Gate().IsAuthorized(kRequesting));
  }
}

// Query forms are consumed and answered even without id or from, in which case the answer has
// id="" and no `to`. Request forms are consumed with nothing sent. Other acts, a missing query
// element and other namespaces are passed on.
TEST_F(StreamProxyTest, ConsumesOnlyItsOwnForms) {
  const struct {
    const char* name;
    std::string stanza;
    bool consumed;
    const char* answer;  // null: nothing sent
  } cases[] = {
      {"no id, no from", Query("", " act=\"query\"><key>k</key></query>"), true,
       "<cli:iq id=\"\" type=\"result\" xmlns:cli=\"jabber:client\"><query "
       "xmlns=\"rk:streamproxy\" ret=\"unauthorized\"/></cli:iq>"},
      {"request form", Query(" id=\"4\" from=\"a@x/rk_a\"", " act=\"request\"/>"), true, nullptr},
      {"other act", Query(" id=\"4\"", " act=\"list\"/>"), false, nullptr},
      {"no query", "<iq xmlns=\"jabber:client\" id=\"4\" type=\"get\"/>", false, nullptr},
      {"other namespace",
       "<iq xmlns=\"jabber:client\" id=\"4\"><query xmlns=\"rk:filemanager\" act=\"query\"/></iq>",
       false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<buzz::XmlElement> iq(buzz::XmlElement::ForStr(c.stanza));
    size_t before = serving_hub_.services.sent.size();
    EXPECT_EQ(c.consumed, proxy_->Filter(iq.get()));
    if (c.answer == nullptr) {
      EXPECT_EQ(before, serving_hub_.services.sent.size());
    } else {
      ASSERT_EQ(before + 1, serving_hub_.services.sent.size());
      EXPECT_EQ(c.answer, serving_hub_.services.sent.back());
    }
  }
}

// Which tunnels the stream proxy claims, and which of those it accepts.
TEST_F(StreamProxyTest, RoutesAndDeclinesTunnels) {
  // Only the requesting side is authorized here. The other side never asks, so the gate never
  // holds its JID.
  ASSERT_NE(std::string::npos, Ask(kRequesting, MD5_32(kCode)).find("authorized"));
  const std::string good = WriteStreamProxyDescription(7, "t", "127.0.0.1", 9);
  const struct {
    const char* name;
    cricket::testing::TunnelSide* side;
    std::string description;
    int claimed;
    bool accepted;
  } cases[] = {
      {"authorized peer", requesting_side_.get(), good, 1, true},
      {"peer never authorized", other_side_.get(), good, 1, false},
      {"no token", requesting_side_.get(),
       "<streamproxy xmlns=\"rk:streamproxy\" id=\"7\"><info port=\"9\"/></streamproxy>", 1, false},
      {"id not a number", requesting_side_.get(),
       "<streamproxy xmlns=\"rk:streamproxy\" id=\"x7\"><token/><info port=\"9\"/></streamproxy>", 1,
       false},
      {"host name", requesting_side_.get(), WriteStreamProxyDescription(7, "t", "example", 9), 1,
       false},
      {"port out of range", requesting_side_.get(),
       WriteStreamProxyDescription(7, "t", "127.0.0.1", 70000), 1, false},
      {"no port", requesting_side_.get(), WriteStreamProxyDescription(7, "t", "127.0.0.1", -1), 1,
       false},
      {"streamproxy of another namespace", requesting_side_.get(),
       "<streamproxy xmlns=\"rk:other\" id=\"7\"><token/></streamproxy>", 0, false},
      {"plain text", requesting_side_.get(), "remotecontrol", 0, false},
  };
  // Each case records what was claimed: 1 with no acceptance means the stream proxy declined the
  // tunnel. A streamproxy element of another namespace and plain text are claimed 0 and left to
  // the hub. Port 70000 is above 65535, and -1 writes no usable port.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t items = proxy_->ItemCount();
    cricket::BaseSession::State state = Open(c.side, c.description);
    ASSERT_FALSE(claimed_.empty());
    EXPECT_EQ(c.claimed, claimed_.back());
    if (c.claimed == 0)
      continue;
    EXPECT_EQ(c.accepted, Accepted(state)) << state;
    // An accepted tunnel adds exactly one serving item, and a declined one adds none.
    EXPECT_EQ(items + (c.accepted ? 1 : 0), proxy_->ItemCount());
  }
  // The gate goes with the sign-in.
  proxy_->UninitStreamProxy();
  // UninitStreamProxy removes every item. The same description from the formerly authorized peer
  // is then declined, showing that the gate was emptied too.
  EXPECT_EQ(0u, proxy_->ItemCount());
  EXPECT_FALSE(Accepted(Open(requesting_side_.get(), good)));
}

// One authorised peer cannot make the serving side hold unbounded tunnels.
TEST_F(StreamProxyTest, CapsTunnelsPerPeer) {
  // Eight tunnels (kMaxItemsPerPeer) from one peer are accepted and the ninth is declined, leaving
  // eight items. A second authorized peer is still accepted, because the total stays below
  // kMaxItems (64).
  Ask(kRequesting, MD5_32(kCode));
  const std::string good = WriteStreamProxyDescription(7, "t", "127.0.0.1", 9);
  for (size_t i = 0; i < StreamProxy::kMaxItemsPerPeer; ++i)
    ASSERT_TRUE(Accepted(Open(requesting_side_.get(), good))) << i;
  EXPECT_FALSE(Accepted(Open(requesting_side_.get(), good)));
  EXPECT_EQ(StreamProxy::kMaxItemsPerPeer, proxy_->ItemCount());
  // Another authorised peer still gets in.
  Ask(kOther, MD5_32(kCode));
  EXPECT_TRUE(Accepted(Open(other_side_.get(), good)));
}

// Both sides end to end: the client's query is answered by the serving
// side, the tunnel opens, the client's listener carries a TCP connection to
// a server on the serving side, and closing the item ends both items.
TEST_F(StreamProxyTest, ClientReachesTheFarEndpointThroughTheTunnel) {
  // The listener is the far TCP endpoint on the serving side, and the serving item connects to it.
  rktest::LoopbackListener server;
  ASSERT_TRUE(server.ok());
  StreamProxyClientItem* item = nullptr;
  int port = OpenClientListener(77, server.port(), &item);
  ASSERT_GT(port, 0);
  ASSERT_FALSE(events_.empty());
  // The first event is code 0, whose text carries the item's token.
  EXPECT_EQ(0, events_[0].code);
  // The answer's token is empty: the key goes in its place.
  EXPECT_EQ(std::string(item->Token()), NormalizeStreamProxyKey(kCode));
  EXPECT_EQ(static_cast<int>(item->InnerPort()), port);

  // Bytes written here travel through the client listener, the tunnel, and the serving item's TCP
  // connection to `server`.
  int local = rktest::ConnectLoopback(port, 10000);
  ASSERT_GE(local, 0);
  const std::string ping = "ping through the stream proxy";
  ASSERT_EQ(static_cast<ssize_t>(ping.size()), send(local, ping.data(), ping.size(), 0));
  int far = -1;
  std::string got;
  // Each pump turn polls Accept(0) and reads with MSG_DONTWAIT, so the loop never blocks the
  // thread that moves the tunnel data.
  ASSERT_TRUE(PumpUntil([&] {
    if (far < 0)
      far = server.Accept(0);
    char buffer[256];
    ssize_t n = far >= 0 ? recv(far, buffer, sizeof(buffer), MSG_DONTWAIT) : -1;
    if (n > 0)
      got.append(buffer, static_cast<size_t>(n));
    return got.size() >= ping.size();
  }));
  EXPECT_EQ(ping, got);
  const std::string pong = "pong";
  // "pong" travels the reverse way, from the far endpoint back to the local connection.
  ASSERT_EQ(4, send(far, pong.data(), pong.size(), 0));
  std::string back;
  ASSERT_TRUE(PumpUntil([&] {
    char buffer[256];
    ssize_t n = recv(local, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0)
      back.append(buffer, static_cast<size_t>(n));
    return back.size() >= pong.size();
  }));
  EXPECT_EQ(pong, back);
  close(local);

  std::vector<int> codes;
  // Every event names the serving JID and task 77. The first four codes arrive in the order 0, 3,
  // 100, 104.
  for (const Event& e : events_) {
    codes.push_back(e.code);
    EXPECT_EQ(kServing, e.jid);
    EXPECT_EQ(77u, e.task);
  }
  ASSERT_GE(codes.size(), 4u);
  EXPECT_EQ((std::vector<int>{0, 3, 100, 104}),
            std::vector<int>(codes.begin(), codes.begin() + 4));

  // Deleting the same task a second time also returns 0.
  EXPECT_EQ(0, client_->DeleteProxyItem(77));
  EXPECT_EQ(0, client_->DeleteProxyItem(77));
  // Deletion is posted, so both counts reach zero only on later turns. Ending the client's tunnel
  // also ends the serving item, and the client's last event is 5.
  ASSERT_TRUE(PumpUntil([&] {
    return client_->ItemCount() == 0 && proxy_->ItemCount() == 0;
  }));
  EXPECT_EQ(5, events_.back().code);
}

// An item whose deletion is posted and has not run yet when the sign-in
// ends goes with the others: its listener is closed, the local program's
// connection through it is cut (reset, not a plain end of stream), and the
// application hears event 5.
TEST_F(StreamProxyTest, ItemAwaitingItsDeletionGoesAtSignOut) {
  rktest::LoopbackListener server;
  ASSERT_TRUE(server.ok());
  StreamProxyClientItem* item = nullptr;
  int port = OpenClientListener(79, server.port(), &item);
  ASSERT_GT(port, 0);
  int local = rktest::ConnectLoopback(port, 10000);
  ASSERT_GE(local, 0);
  // 104 is the event the previous test saw once a connection went through the listener.
  ASSERT_TRUE(PumpUntil([&] { return !events_.empty() && events_.back().code == 104; }));

  // Events are cleared so that only the sign-out's events are counted below.
  events_.clear();
  EXPECT_EQ(0, client_->DeleteProxyItem(79));
  // The item is unlisted at once, even though its deletion is still posted.
  EXPECT_EQ(0u, client_->ItemCount());
  // What the hub does at sign-out, before the thread's next turn.
  client_->ClearInstance();
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(5, events_[0].code);
  EXPECT_EQ(79u, events_[0].task);
  // The listener is closed, so a new connection to its port fails within 2000 ms.
  int again = rktest::ConnectLoopback(port, 2000);
  EXPECT_LT(again, 0);
  if (again >= 0)
    close(again);
  char byte;
  // The open connection ends in a reset: recv returns -1 with ECONNRESET rather than 0.
  ASSERT_TRUE(rktest::WaitReadable(local, 10000));
  EXPECT_EQ(-1, recv(local, &byte, 1, 0));
  EXPECT_EQ(ECONNRESET, errno);
  close(local);
}

// An endpoint the serving side refuses (no port in the extend info): the
// tunnel is declined, the client never listens.
TEST_F(StreamProxyTest, RefusedEndpointGivesTheClientNoListener) {
  client_.reset(new StreamProxyClient(&requesting_hub_));
  client_->StartProxyClient();
  // The info has no port, so the item's Port() is -1 and the query carries port -1.
  client_->NewProxyItem(78, kServing, kCode, "{\"ip\":\"127.0.0.1\"}");
  StreamProxyClientItem* item = client_->FindItem(78);
  ASSERT_NE(nullptr, item);
  EXPECT_EQ(-1, item->Port());
  buzz::StreamProxyClientTask task(nullptr, kServing,
                                   NormalizeStreamProxyKey(kCode).c_str());
  task.SetExtendInfo("127.0.0.1", item->Port());
  std::unique_ptr<buzz::XmlElement> query(task.QuerySendStanza());
  query->SetAttr(buzz::QName("", "from"), kRequesting);
  ASSERT_TRUE(proxy_->Filter(query.get()));
  std::unique_ptr<buzz::XmlElement> answer(
      buzz::XmlElement::ForStr(serving_hub_.services.sent.back()));
  task.OnIqResponse(answer.get());
  item->OnRequestComplete(&task);
  // The serving side claims the tunnel (1) yet declines it, because -1 is outside 1 to 65535. The
  // wait then ends at event 2 or 5. No serving item remains, and no event 100 (a listener port)
  // ever appears.
  ASSERT_TRUE(PumpUntil([&] { return claimed_.size() == 1; }));
  EXPECT_EQ(1, claimed_[0]);
  PumpUntil([&] {
    for (const Event& e : events_)
      if (e.code == 2 || e.code == 5)
        return true;
    return false;
  });
  EXPECT_EQ(0u, proxy_->ItemCount());
  for (const Event& e : events_)
    EXPECT_NE(100, e.code);
}

// The client's reactions to each answer, and to none.
TEST_F(StreamProxyTest, ClientMapsAnswersToEvents) {
  client_.reset(new StreamProxyClient(&requesting_hub_));
  client_->StartProxyClient();
  const struct {
    const char* name;
    const char* answer;  // null: the query timed out
    std::vector<int> codes;
  } cases[] = {
      {"unauthorized",
       "<iq xmlns=\"jabber:client\" id=\"1\" type=\"result\"><query "
       "xmlns=\"rk:streamproxy\" ret=\"unauthorized\"/></iq>",
       {-2, 5}},
      {"refused",
       "<iq xmlns=\"jabber:client\" id=\"1\" type=\"result\"><query "
       "xmlns=\"rk:streamproxy\" ret=\"refused\"/></iq>",
       {103, 5}},
      {"error without query", "<iq xmlns=\"jabber:client\" id=\"1\" type=\"error\"/>", {103, 5}},
      {"no answer", nullptr, {102, 5}},
  };
  // Task ids start at 101 and go up, so each case gets a fresh item.
  unsigned int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    client_->NewProxyItem(++id, kServing, kCode, "");
    StreamProxyClientItem* item = client_->FindItem(id);
    ASSERT_NE(nullptr, item);
    buzz::StreamProxyClientTask task(nullptr, kServing, "k");
    // An answer goes through the task and then OnRequestComplete. With no answer, the timeout path
    // is taken instead. Unauthorized gives -2 then 5, refused or an error gives 103 then 5, and a
    // timeout gives 102 then 5.
    if (c.answer != nullptr) {
      std::unique_ptr<buzz::XmlElement> answer(buzz::XmlElement::ForStr(c.answer));
      task.OnIqResponse(answer.get());
      item->OnRequestComplete(&task);
    } else {
      // The task must report a timeout with interval kQueryTimeoutMs before the item is told.
      EXPECT_TRUE(task.TimeoutCheck());
      EXPECT_EQ(buzz::StreamProxyClientTask::kQueryTimeoutMs, task.TimeoutInterval());
      item->OnRequestTimeout(&task);
    }
    // Unlisted at once, deleted (event 5) on a later turn.
    EXPECT_EQ(0u, client_->ItemCount());
    PumpUntil([&] { return !events_.empty() && events_.back().code == 5; });
    std::vector<int> codes;
    for (const Event& e : events_)
      codes.push_back(e.code);
    EXPECT_EQ(c.codes, codes);
  }
  // Deleted while the query is pending: event 5 only.
  events_.clear();
  // Deleting an item before any answer arrives yields event 5 alone.
  client_->NewProxyItem(500, kServing, "", "");
  client_->DeleteProxyItem(500);
  PumpUntil([&] { return !events_.empty(); });
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(5, events_[0].code);
}

TEST(StreamProxyClientTaskTest, WritesBothForms) {
  buzz::StreamProxyClientTask query(nullptr, "p@x/rk_p", std::string(32, 'a').c_str());
  query.SetExtendInfo(nullptr, -1);
  std::unique_ptr<buzz::XmlElement> q(query.QuerySendStanza());
  EXPECT_EQ(
      "<cli:iq to=\"p@x/rk_p\" id=\"\" type=\"get\" xmlns:cli=\"jabber:client\">"
      "<query xmlns=\"rk:streamproxy\" act=\"query\"><key>" +
          std::string(32, 'a') +
          "</key><info ip=\"127.0.0.1\" port=\"-1\"/></query></cli:iq>",
      q->Str());
  buzz::StreamProxyClientTask request(nullptr, "p@x/rk_p");
  std::unique_ptr<buzz::XmlElement> r(request.QuerySendStanza());
  EXPECT_EQ(
      "<cli:iq to=\"p@x/rk_p\" id=\"\" type=\"get\" xmlns:cli=\"jabber:client\">"
      "<query xmlns=\"rk:streamproxy\" act=\"request\"/></cli:iq>",
      r->Str());
}

// ret and token are read only from a query in rk:streamproxy. Missing attributes or children read
// as empty, and a query of another namespace is ignored entirely.
TEST(StreamProxyClientTaskTest, ReadsRetAndToken) {
  const struct {
    const char* answer;
    const char* ret;
    const char* token;
  } cases[] = {
      {"<query xmlns=\"rk:streamproxy\" ret=\"accept\"><token>abc</token></query>", "accept", "abc"},
      {"<query xmlns=\"rk:streamproxy\" ret=\"authorized\"><token/></query>", "authorized", ""},
      {"<query xmlns=\"rk:streamproxy\"/>", "", ""},
      {"<query xmlns=\"rk:other\" ret=\"accept\"><token>abc</token></query>", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::unique_ptr<buzz::XmlElement> iq(buzz::XmlElement::ForStr(
        std::string("<iq xmlns=\"jabber:client\" type=\"result\">") + c.answer + "</iq>"));
    buzz::StreamProxyClientTask task(nullptr, "p@x/rk_p", "k");
    task.OnIqResponse(iq.get());
    EXPECT_EQ(c.ret, task.GetRet());
    EXPECT_EQ(c.token, task.GetToken());
  }
}

}  // namespace
