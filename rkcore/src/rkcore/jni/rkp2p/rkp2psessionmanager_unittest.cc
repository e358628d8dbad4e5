// ctest-labels: threads
#include "rkcore/src/rkcore/jni/rkp2p/rkp2psessionmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rkcore/src/rkcore/jni/rkp2p/rkp2pchannelmanager.h"
#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/stunserver_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace RKP2P {
namespace {

using cricket::testing::ScriptedStunServer;

TEST(RKP2PBodies, AcceptAndExchannel) {
  EXPECT_EQ("{\"act\":\"accept\",\"type\":\"remotecontrol\"}\n",
            GenAccept("remotecontrol"));
  EXPECT_EQ(40u, GenAccept("remotecontrol").size());
  EXPECT_EQ("{\"act\":\"accept\",\"token\":\"T\",\"type\":\"Y\"}\n",
            GenAccept("Y", "T"));
  EXPECT_EQ(
      "{\"act\":\"exchannel\",\"channels\":[{\"addr\":\"10.0.0.5:40123\","
      "\"cid\":\"abcdefghijklmnop\",\"type\":\"local\"}]}",
      GenExchannel("local", "abcdefghijklmnop", "10.0.0.5", 40123));
}

// Only well-shaped stun and local entries come out of a peer's body.
TEST(RKP2PBodies, ExchannelShapes) {
  struct Row {
    const char* body;
    size_t entries;
  } rows[] = {
      {"viewerticks", 0},
      {"[]", 0},
      {"{\"act\":1,\"channels\":[]}", 0},
      {"{\"act\":\"other\",\"channels\":[{\"type\":\"stun\"}]}", 0},
      {"{\"act\":\"exchannel\",\"channels\":{}}", 0},
      {"{\"act\":\"exchannel\",\"channels\":[1,\"x\",null]}", 0},
      {"{\"act\":\"exchannel\",\"channels\":[{\"type\":\"tcp\",\"cid\":\"a\"},"
       "{\"type\":\"local\",\"cid\":\"b\",\"addr\":\"1.2.3.4:5\"}]}",
       1},
      {"{\"act\":\"exchannel\",\"channels\":[{\"type\":\"stun\",\"cid\":7}]}",
       0},
      {"{\"act\":\"exchannel\",\"channels\":[{\"type\":\"stun\"}]}", 1},
      {"{\"act\":\"exchannel\",\"channels\":[{\"type\":[]}]}", 0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.entries, ParseExchannel(row.body, 8).size()) << row.body;
  std::string many = "{\"act\":\"exchannel\",\"channels\":[";
  for (int i = 0; i < 100; ++i)
    many += std::string(i ? "," : "") + "{\"type\":\"local\"}";
  many += "]}";
  EXPECT_EQ(8u, ParseExchannel(many, 8).size());
}

// Stanzas handed to the sender, for the filter table.
class FilterTest : public ::testing::Test, public sigslot::has_slots<> {
 public:
  FilterTest()
      : thread_(*talk_base::ThreadManager::Instance()->WrapCurrentThread()),
        manager_([this](const buzz::XmlElement& e) {
          sent_.push_back(e.Str());
          return true;
        }) {
    manager_.SignalSessionTunnelRequest.connect(this, &FilterTest::OnRequest);
    manager_.SignalSessionTunnelAccept.connect(this, &FilterTest::OnAccept);
  }
  void OnRequest(RKP2PSessionTunnel*, const buzz::XmlElement*) {
    events_.push_back("request");
  }
  void OnAccept(RKP2PSessionTunnel*, const buzz::XmlElement*) {
    events_.push_back("accept");
  }
  bool Offer(const std::string& xml) {
    std::unique_ptr<buzz::XmlElement> e(buzz::XmlElement::ForStr(xml));
    return manager_.Filter(e.get());
  }
  static std::string Iq(const std::string& from, const std::string& type,
                        const std::string& session) {
    return "<iq xmlns=\"jabber:client\" from=\"" + from + "\" type=\"" + type +
           "\"><query xmlns=\"rks:p2p\">" + session + "</query></iq>";
  }

  talk_base::Thread& thread_;
  RKP2PSessionManager manager_;
  std::vector<std::string> sent_;
  std::vector<std::string> events_;
};

TEST_F(FilterTest, ClaimAndDispatch) {
  const std::string peer = "a@rk/rk_1";
  // No session child: not claimed.
  EXPECT_FALSE(Offer(Iq(peer, "set", "")));
  EXPECT_FALSE(Offer("<iq xmlns=\"jabber:client\"><query xmlns=\"other\">"
                     "<session id=\"s\"/></query></iq>"));
  // A request makes a tunnel in state 1.
  EXPECT_TRUE(Offer(Iq(peer, "set", "<session id=\"s1\"><request>{}</request>"
                                    "</session>")));
  ASSERT_NE(nullptr, manager_.FindSessionTunnel("s1"));
  EXPECT_EQ(RKP2PSessionTunnel::E_ST_REQUEST_RECEIVED,
            manager_.FindSessionTunnel("s1")->GetSessionTunnelState());
  // Accept and request together: accept only; type "error" alike.
  EXPECT_TRUE(Offer(Iq(peer, "error",
                       "<session id=\"s1\"><request/><accept/></session>")));
  EXPECT_EQ((std::vector<std::string>{"request", "accept"}), events_);
  // Another sender cannot move the session; a duplicate sid is ignored.
  EXPECT_TRUE(Offer(Iq("evil@rk/rk_2", "set",
                       "<session id=\"s1\"><terminate/></session>")));
  EXPECT_TRUE(Offer(Iq("evil@rk/rk_2", "set",
                       "<session id=\"s1\"><request/></session>")));
  EXPECT_EQ(peer, manager_.FindSessionTunnel("s1")->GetJID());
  EXPECT_EQ(2u, events_.size());
  // Unknown sids are claimed and dropped.
  EXPECT_TRUE(Offer(Iq(peer, "result", "<session id=\"zz\"><info>x</info>"
                                       "</session>")));
  EXPECT_TRUE(sent_.empty());
  // Terminating an accepted-but-streamless request answers reject.
  EXPECT_EQ(0, manager_.TerminateSession("s1", "why"));
  ASSERT_EQ(1u, sent_.size());
  EXPECT_NE(std::string::npos, sent_[0].find("<reject>why</reject>"));
  EXPECT_NE(std::string::npos, sent_[0].find("id=\""));
  EXPECT_EQ(-1, manager_.TerminateSession("nope", ""));
  EXPECT_EQ(-1, manager_.AcceptSession("nope"));
  cricket::testing::RunDue(&thread_);
  EXPECT_EQ(nullptr, manager_.FindSessionTunnel("s1"));
}

// A peer flooding requests gets the first few pending and the rest refused;
// without a listener every request is refused.
TEST_F(FilterTest, PendingRequestsCapped) {
  const std::string peer = "a@rk/rk_1";
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(Offer(Iq(peer, "set", "<session id=\"p" + std::to_string(i) +
                                          "\"><request/></session>")));
  EXPECT_EQ(RKP2PSessionManager::kMaxPendingPerPeer, manager_.TunnelCount());
  EXPECT_EQ(20u - RKP2PSessionManager::kMaxPendingPerPeer, sent_.size());
  EXPECT_NE(std::string::npos, sent_[0].find("<reject>refused</reject>"));
  manager_.SignalSessionTunnelRequest.disconnect_all();
  EXPECT_TRUE(Offer(Iq("b@rk/rk_1", "set",
                       "<session id=\"q\"><request/></session>")));
  EXPECT_EQ(nullptr, manager_.FindSessionTunnel("q"));
}

// Two clients in one process: stanzas travel through the thread's queue to
// the other manager with the sender's JID. A session is requested, accepted,
// finds a channel, carries bytes both ways and ends with one terminate.
class Client : public talk_base::MessageHandler, public sigslot::has_slots<> {
 public:
  Client(const std::string& jid, talk_base::Thread* thread)
      : jid_(jid),
        thread_(thread),
        manager_([this](const buzz::XmlElement& e) {
          if (e.FirstNamed(QN_RKSP2P_QUERY) &&
              e.FirstNamed(QN_RKSP2P_QUERY)->FirstNamed(QN_RKSP2P_SESSION) &&
              e.FirstNamed(QN_RKSP2P_QUERY)
                  ->FirstNamed(QN_RKSP2P_SESSION)
                  ->FirstNamed(QN_RKSP2P_TERMINATE))
            ++terminates_sent;
          buzz::XmlElement* copy = new buzz::XmlElement(e);
          copy->SetAttr(buzz::QN_FROM, jid_);
          thread_->Post(peer_, 0,
                        new talk_base::ScopedMessageData<buzz::XmlElement>(copy));
          return true;
        }) {
    manager_.SignalSessionTunnelRequest.connect(this, &Client::OnRequest);
    manager_.SignalSessionTunnelAccept.connect(this, &Client::OnAccept);
  }
  void OnMessage(talk_base::Message* msg) override {
    std::unique_ptr<talk_base::ScopedMessageData<buzz::XmlElement>> data(
        static_cast<talk_base::ScopedMessageData<buzz::XmlElement>*>(
            msg->pdata));
    msg->pdata = nullptr;
    manager_.Filter(data->data().get());
  }
  void OnRequest(RKP2PSessionTunnel* tunnel, const buzz::XmlElement* e) {
    if (e != nullptr)
      manager_.AcceptSession(tunnel->GetSID());
  }
  void OnAccept(RKP2PSessionTunnel* tunnel, const buzz::XmlElement* e) {
    stream = e == nullptr
                 ? tunnel->AcceptTunnel(GenAccept("remotecontrol"))
                 : tunnel->OnTunnelAccept();
    stream->SignalStreamRead.connect(this, &Client::OnRead);
    stream->Connect();
  }
  void OnRead(const char* data, int length) { got.append(data, length); }

  std::string jid_;
  talk_base::Thread* thread_;
  Client* peer_ = nullptr;
  RKP2PSessionManager manager_;
  RKP2PStream* stream = nullptr;
  std::string got;
  int terminates_sent = 0;
};

// Two clients in one process over loopback channels (a scripted STUN
// server, 127.0.0.1 the only local address), as far as an established
// stream on each side.
class LoopbackPair {
 public:
  LoopbackPair()
      : thread(*talk_base::ThreadManager::Instance()->WrapCurrentThread()),
        factory_(thread.socketserver()),
        server_(&factory_, ScriptedStunServer::kBoth),
        viewer("v@rk/rk_v", &thread),
        host("h@rk/rk_h", &thread) {
    std::string s = server_.address().ToString();
    setenv("RK_CORE_STUN_HOST", s.substr(0, s.rfind(':')).c_str(), 1);
    setenv("RK_CORE_STUN_IP", s.substr(0, s.rfind(':')).c_str(), 1);
    setenv("RK_CORE_STUN_PORT", s.substr(s.rfind(':') + 1).c_str(), 1);
    RKP2PChannelManager::SetLocalIPsForTesting(&ips_);
    viewer.peer_ = &host;
    host.peer_ = &viewer;
  }
  ~LoopbackPair() { RKP2PChannelManager::SetLocalIPsForTesting(nullptr); }

  // The viewer asks, the host accepts, and each stream gets a channel.
  ::testing::AssertionResult Establish() {
    RKP2PSessionTunnel* tunnel = viewer.manager_.CreateSessionTunnel(
        "h@rk/rk_h", "{\"act\":\"query\",\"type\":\"remotecontrol\"}");
    if (!tunnel->GetSession()->SendQuery())
      return ::testing::AssertionFailure() << "query not sent";
    viewer.manager_.OnSessionTunnelRequest(tunnel, nullptr);
    if (tunnel->GetSessionTunnelState() !=
        RKP2PSessionTunnel::E_ST_REQUEST_SENT)
      return ::testing::AssertionFailure() << "request not sent";
    if (!cricket::testing::ServeUntil(
            &thread,
            [&] {
              return viewer.stream && host.stream &&
                     viewer.stream->GetStreamState() ==
                         RKP2PStream::E_STATE_ESTABISH &&
                     host.stream->GetStreamState() ==
                         RKP2PStream::E_STATE_ESTABISH;
            },
            6000))
      return ::testing::AssertionFailure() << "no stream established";
    return ::testing::AssertionSuccess();
  }
  // Serves until both sides let their tunnels go.
  bool ServeUntilReleased() {
    return cricket::testing::ServeUntil(
        &thread,
        [&] {
          return viewer.manager_.TunnelCount() == 0 &&
                 host.manager_.TunnelCount() == 0;
        },
        6000);
  }

  talk_base::Thread& thread;

 private:
  talk_base::BasicPacketSocketFactory factory_;
  ScriptedStunServer server_;
  std::vector<std::string> ips_{"127.0.0.1"};

 public:
  Client viewer;
  Client host;
};

TEST(RKP2PSessions, EndToEndOnLoopback) {
  LoopbackPair pair;
  Client& viewer = pair.viewer;
  Client& host = pair.host;
  ASSERT_TRUE(pair.Establish());
  std::string payload(1500000, '\0');
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i * 31 + (i >> 9));
  EXPECT_EQ(static_cast<int>(payload.size()),
            viewer.stream->Write(payload.data(),
                                 static_cast<int>(payload.size())));
  EXPECT_EQ(4, host.stream->Write("pong", 4));
  ASSERT_TRUE(cricket::testing::ServeUntil(
      &pair.thread,
      [&] { return host.got.size() == payload.size() && viewer.got == "pong"; },
      6000));
  EXPECT_TRUE(host.got == payload);
  // The viewer closes: one terminate with the empty reason, both tunnels go.
  viewer.stream->Close();
  ASSERT_TRUE(pair.ServeUntilReleased());
  EXPECT_EQ(1, viewer.terminates_sent);
  // The host's channel may report the close before the terminate arrives;
  // its stream then ends the session from its side too, once.
  EXPECT_LE(host.terminates_sent, 1);
}

// Writes may come from any thread while the stream's own thread closes it:
// a write under way inside the selected channel keeps the channel manager,
// its channels and their ports alive until it returns, and a write after
// the close is refused. Each round closes an established stream while
// writers are inside its channel (ThreadSanitizer and AddressSanitizer
// watch the teardown).
TEST(RKP2PStream, WriteFromAnotherThreadWhileClosing) {
  const int kRounds = 10;
  const int kWriters = 2;
  // Rounds in which a write that began before Close returned after Close
  // had begun.
  int overlapped_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    LoopbackPair pair;
    ASSERT_TRUE(pair.Establish());
    RKP2PStream* stream = pair.viewer.stream;
    std::atomic<bool> closing(false);
    std::atomic<bool> closed(false);
    std::atomic<int> inside(0);
    std::atomic<int> taken(0);
    std::atomic<int> overlapped(0);
    std::atomic<int> after_close[kWriters];
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      after_close[w].store(0);
      writers.emplace_back([&, w] {
        const std::string chunk(8192, static_cast<char>('a' + w));
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
          bool was_closed = closed.load();
          bool before_close = !closing.load();
          inside.fetch_add(1);
          int result =
              stream->Write(chunk.data(), static_cast<int>(chunk.size()));
          inside.fetch_sub(1);
          if (result > 0)
            taken.fetch_add(1);
          if (before_close && closing.load())
            overlapped.fetch_add(1);
          if (was_closed) {
            after_close[w].store(result);
            return;
          }
        }
      });
    }
    // The channel takes their bytes, and a write is under way in it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((taken.load() < 2 * kWriters || inside.load() == 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_GE(taken.load(), 2 * kWriters);
    closing.store(true);
    stream->Close();
    closed.store(true);
    for (std::thread& t : writers)
      t.join();
    if (overlapped.load() > 0)
      ++overlapped_rounds;
    EXPECT_EQ(RKP2PStream::E_STATE_CLOSE, stream->GetStreamState());
    for (int w = 0; w < kWriters; ++w)
      EXPECT_EQ(-101, after_close[w].load());
    EXPECT_TRUE(pair.ServeUntilReleased());
  }
  EXPECT_GT(overlapped_rounds, 0);
}

}  // namespace
}  // namespace RKP2P
