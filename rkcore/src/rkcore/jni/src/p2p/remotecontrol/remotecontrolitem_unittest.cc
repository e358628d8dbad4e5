// ctest-labels: remote
// The remote-control item in both roles, with a scriptable tunnel stream on
// one side and real loopback TCP connections on the other, and a real session
// (session manager on the test thread) for the stanzas it sends. Time runs on
// the test clock; socket I/O is real and waited for in bounded rounds.
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrolitem.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/vnc/vnc_testutil.h"
#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "talk/base/asyncsocket.h"
#include "talk/base/helpers.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/socketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/client/session.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/p2p/client/sessiontest_testutil.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "testsupport/expectedassert.h"
#include "testsupport/forkedpeer.h"
#include "testsupport/loopbacklistener.h"
#include "testsupport/ownnetwork.h"

namespace {

// The item's states by name, for the recorded sequences below.
constexpr int kInit = RemoteControlItem::E_STATE_INIT;
constexpr int kConnecting = RemoteControlItem::E_STATE_CONNECTING;
constexpr int kEstablished = RemoteControlItem::E_STATE_ESTABISHED;
constexpr int kDisconnect = RemoteControlItem::E_STATE_DISCONNECT;
constexpr int kReject = RemoteControlItem::E_STATE_REJECT;
constexpr int kPeerGone = RemoteControlItem::kStatePeerGone;

using sessionpipe::testing::TestTunnelStream;
using talk_base::AsyncSocket;
using talk_base::SocketAddress;
using talk_base::Thread;

const char kMe[] = "me@x.test/rk_a";
const char kPeer[] = "peer@x.test/rk_b";
const uint32 kTask = 4711;

struct AppEvent {
  int id;
  int event;
  int code;
  std::string peer;
  std::string text;
  bool text_null;
};
std::vector<AppEvent>* g_events = nullptr;

void RecordEvent(int id, int event, int code, void* p0, void* p1) {
  if (g_events == nullptr) return;
  g_events->push_back({id, event, code,
                       p0 ? static_cast<const char*>(p0) : "<null>",
                       p1 ? static_cast<const char*>(p1) : "", p1 == nullptr});
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

// One round of the test thread: real socket I/O for at most 10 ms, then every
// message that is due on the test clock.
void Round() {
  Thread::Current()->socketserver()->Wait(10, true);
  talk_base::RunPending();
}

bool RunUntil(const std::function<bool()>& done, int rounds = 500) {
  for (int i = 0; i < rounds && !done(); ++i) Round();
  return done();
}

// The local TCP side of an item: the viewer that connects to the item's
// listener, or the VNC server that the item connects to. Reads everything
// that arrives unless paused.
class LocalPeer : public sigslot::has_slots<> {
 public:
  ~LocalPeer() {
    if (socket_) socket_->SignalCloseEvent.disconnect(this);
  }

  // Server: listens on 127.0.0.1:0 and returns the port; with a small
  // receive buffer (the accepted connection has it from the listener) the
  // kernel holds little for a paused peer.
  int Listen(int rcvbuf = 0) {
    listener_.reset(Factory()->CreateAsyncSocket(SOCK_STREAM));
    if (rcvbuf > 0)
      listener_->SetOption(talk_base::Socket::OPT_RCVBUF, rcvbuf);
    if (listener_->Bind(SocketAddress("127.0.0.1", 0)) != 0) return 0;
    if (listener_->Listen(5) != 0) return 0;
    listener_->SignalReadEvent.connect(this, &LocalPeer::OnAccept);
    return listener_->GetLocalAddress().port();
  }

  // Client: connects to 127.0.0.1:port; with a small receive buffer the
  // kernel holds little for a paused peer.
  bool Connect(int port, int rcvbuf = 0) {
    socket_.reset(Factory()->CreateAsyncSocket(SOCK_STREAM));
    if (rcvbuf > 0) socket_->SetOption(talk_base::Socket::OPT_RCVBUF, rcvbuf);
    Attach();
    if (socket_->Connect(SocketAddress("127.0.0.1", port)) != 0 &&
        !socket_->IsBlocking())
      return false;
    return RunUntil([&] {
      return socket_->GetState() == talk_base::Socket::CS_CONNECTED ||
             closed_;
    }) && !closed_;
  }

  bool connected() const { return socket_ != nullptr; }

  // Sends what the kernel takes now from data at *offset; advances it.
  void SendSome(const std::string& data, size_t* offset) {
    for (int i = 0; i < 64 && *offset < data.size(); ++i) {
      int n = socket_->Send(data.data() + *offset, data.size() - *offset);
      if (n <= 0) break;
      *offset += static_cast<size_t>(n);
    }
  }

  // Sends all of data, serving the test thread while the kernel is full.
  bool Send(const std::string& data) {
    size_t done = 0;
    for (int i = 0; i < 2000 && done < data.size(); ++i) {
      int n = socket_->Send(data.data() + done, data.size() - done);
      if (n > 0)
        done += static_cast<size_t>(n);
      else
        Round();
    }
    return done == data.size();
  }

  void Pause() { paused_ = true; }
  // Reads again, what the kernel holds now and all that comes.
  void Resume() {
    paused_ = false;
    Drain();
  }
  // Reads what the kernel holds now; returns the bytes read.
  size_t Drain() {
    size_t before = received.size();
    if (!socket_) return 0;
    char buf[65536];
    for (int i = 0; i < 4096; ++i) {
      int n = socket_->Recv(buf, sizeof(buf));
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    return received.size() - before;
  }

  std::string received;
  bool closed_ = false;

 private:
  static talk_base::SocketFactory* Factory() {
    return Thread::Current()->socketserver();
  }
  void Attach() {
    socket_->SignalReadEvent.connect(this, &LocalPeer::OnRead);
    socket_->SignalCloseEvent.connect(this, &LocalPeer::OnClose);
  }
  void OnAccept(AsyncSocket* listener) {
    socket_.reset(listener->Accept(nullptr));
    if (socket_) Attach();
  }
  void OnRead(AsyncSocket*) {
    if (!paused_) Drain();
  }
  // A close event comes only once nothing is left to read; reading again
  // would only re-arm it.
  void OnClose(AsyncSocket* socket, int) {
    closed_ = true;
    socket->Close();
  }

  std::unique_ptr<AsyncSocket> listener_;
  std::unique_ptr<AsyncSocket> socket_;
  bool paused_ = false;
};

class RemoteControlItemTest : public testing::Test,
                              public sigslot::has_slots<> {
 protected:
  RemoteControlItemTest() : manager_(nullptr) {
    // The viewer item's listener takes a random port from a range the
    // machine's other connections share; every peer here is this process
    // or a child it forks later, so a network of its own is enough.
    rktest::EnterOwnNetwork();
    prev_callback_ = g_lpFuncOnVNCEventCallback;
    g_lpFuncOnVNCEventCallback = &RecordEvent;
    g_events = &events_;
    manager_.AddClient(cricket::NS_TUNNEL, &client_);
    manager_.SignalOutgoingMessage.connect(this,
                                           &RemoteControlItemTest::OnOutgoing);
    manager_.SignalRequestSignaling.connect(
        &manager_, &cricket::SessionManager::OnSignalingReady);
    manager_.SignalSessionCreate.connect(this,
                                         &RemoteControlItemTest::OnCreate);
    manager_.SignalSessionDestroy.connect(this,
                                          &RemoteControlItemTest::OnDestroy);
  }
  ~RemoteControlItemTest() override {
    // Items first: they hold sessions and sockets, never the other way.
    items_.clear();
    // Only live sessions are listed (a terminated one goes by itself).
    std::vector<cricket::Session*> live = client_.created;
    for (cricket::Session* s : live) manager_.DestroySession(s);
    g_events = nullptr;
    g_lpFuncOnVNCEventCallback = prev_callback_;
  }

  RemoteControlItem* NewItem(bool server, const char* code = "secret") {
    RemoteControlItem* item = new RemoteControlItem(nullptr, &jni_);
    if (server)
      item->InitRemoteControlServer(kTask, kPeer, code);
    else
      item->InitRemoteControl(kTask, kPeer, code, false);
    item->SignalState.connect(this, &RemoteControlItemTest::OnState);
    items_.emplace_back(item);
    return item;
  }

  // A viewer item on an open stream whose listener is bound (state 1).
  RemoteControlItem* ListeningViewer(TestTunnelStream* stream) {
    RemoteControlItem* item = NewItem(false);
    stream->SetOpen();
    EXPECT_EQ(0, item->ProcessStream(stream));
    talk_base::RunPending();
    EXPECT_EQ(RemoteControlItem::E_STATE_INIT, item->GetState());
    return item;
  }

  // ... with the local viewer connected (state 5).
  RemoteControlItem* ConnectedViewer(TestTunnelStream* stream,
                                     LocalPeer* viewer, int rcvbuf = 0) {
    RemoteControlItem* item = ListeningViewer(stream);
    EXPECT_TRUE(viewer->Connect(static_cast<int>(item->GetListenPort()),
                                rcvbuf));
    EXPECT_TRUE(RunUntil([&] {
      return item->GetState() == RemoteControlItem::E_STATE_ESTABISHED;
    }));
    return item;
  }

  // A session the peer initiated, waiting for our answer.
  cricket::Session* IncomingSession() {
    std::string sid = "sid" + std::to_string(++sessions_);
    std::string text =
        "<iq xmlns=\"jabber:client\" type=\"set\" id=\"i" + sid +
        "\" from=\"" + kPeer + "\" to=\"" + kMe + "\"><session xmlns=\"" +
        cricket::NS_GINGLE + "\" type=\"initiate\" id=\"" + sid +
        "\" initiator=\"" + kPeer + "\"><description xmlns=\"" +
        cricket::NS_TUNNEL + "\">v</description></session></iq>";
    std::unique_ptr<buzz::XmlElement> stanza(buzz::XmlElement::ForStr(text));
    size_t before = client_.created.size();
    manager_.OnIncomingMessage(stanza.get());
    EXPECT_EQ(before + 1, client_.created.size());
    cricket::Session* s = client_.created.back();
    EXPECT_EQ(cricket::BaseSession::STATE_RECEIVEDINITIATE, s->state());
    sent_.clear();
    return s;
  }

  // Session actions sent so far, re-read from their printed text (a reason
  // is written as a start tag).
  std::vector<std::unique_ptr<buzz::XmlElement>> SentActions(
      const std::string& type) {
    std::vector<std::unique_ptr<buzz::XmlElement>> out;
    for (const auto& stanza : sent_) {
      std::unique_ptr<buzz::XmlElement> copy(
          buzz::XmlElement::ForStr(stanza->Str()));
      if (!copy) continue;
      const buzz::XmlElement* action = copy->FirstNamed(cricket::QN_GINGLE_SESSION);
      if (action == nullptr || action->Attr(buzz::QN_TYPE) != type) continue;
      out.emplace_back(new buzz::XmlElement(*action));
    }
    return out;
  }

  // Texts of the "vncmsg" elements of the session-info actions sent.
  std::vector<std::string> InfoTexts() {
    std::vector<std::string> out;
    for (const auto& action : SentActions("info"))
      for (const buzz::XmlElement* e = action->FirstNamed(tamo::QN_VNC_MSG);
           e != nullptr; e = e->NextNamed(tamo::QN_VNC_MSG))
        out.push_back(e->BodyText());
    return out;
  }
  size_t Ticks() {
    size_t n = 0;
    for (const std::string& t : InfoTexts()) n += t == "viewerticks";
    return n;
  }

  // Rounds in which the test clock moves 10 ms each, for data that may wait
  // on a 100 ms retry when a kernel buffer was full for a moment.
  bool Flow(const std::function<bool()>& done, int rounds = 1000) {
    for (int i = 0; i < rounds && !done(); ++i) {
      clock_.AdvanceTime(10);
      Round();
    }
    return done();
  }

  // Feeds the stream in 256 KB chunks until the local side's kernel is
  // full and the item's buffer too, so that it leaves the stream unread (at
  // most 64 MB); what was fed.
  std::string FeedUntilHeld(TestTunnelStream* stream, int seed) {
    std::string fed;
    for (int i = 0; i < 256 && stream->readable() == 0; ++i) {
      std::string chunk = Pattern(256 * 1024, seed + i);
      fed += chunk;
      stream->Feed(chunk);
      for (int j = 0; j < 3; ++j) Round();
    }
    return fed;
  }

  TestTunnelStream* NewStream() {
    streams_.emplace_back(new TestTunnelStream());
    return streams_.back().get();
  }

  // A controlled-side item whose incoming session's stream is open and
  // bridged to the VNC server the test listens as.
  void StartControlledSide(LocalPeer* server, RemoteControlItem** item,
                           cricket::Session** session, TestTunnelStream** stream) {
    int port = server->Listen();
    ASSERT_NE(0, port);
    jni_.SetVNCSrvPort(port);
    *item = NewItem(true);
    *session = IncomingSession();
    (*item)->SetSession(*session);
    *stream = NewStream();
    (*stream)->SetOpen();
    ASSERT_EQ(0, (*item)->ProcessStream(*stream));
    ASSERT_TRUE(RunUntil([&] { return server->connected(); }));
  }

  void Advance(uint32 ms) {
    clock_.AdvanceTime(ms);
    talk_base::RunPending();
  }

  void OnState(RemoteControlItem*, int state) { states_.push_back(state); }
  void OnOutgoing(cricket::SessionManager*, const buzz::XmlElement* stanza) {
    sent_.emplace_back(new buzz::XmlElement(*stanza));
  }
  void OnCreate(cricket::Session* session, bool) {
    session->set_current_protocol(cricket::SIGNALING_GINGLE);
  }
  void OnDestroy(cricket::Session* session) {
    auto& created = client_.created;
    created.erase(std::remove(created.begin(), created.end(), session),
                  created.end());
  }

  talk_base::ScopedFakeClock clock_;
  vnctest::FakeClientServices jni_;
  cricket::TestClient client_;
  cricket::SessionManager manager_;
  std::vector<std::unique_ptr<buzz::XmlElement>> sent_;
  std::vector<int> states_;
  std::vector<AppEvent> events_;
  int sessions_ = 0;
  int infos_ = 0;
  // Streams outlive the items that bridge them.
  std::vector<std::unique_ptr<TestTunnelStream>> streams_;
  std::vector<std::unique_ptr<RemoteControlItem>> items_;

 private:
  LPFuncOnVNCEventCallback prev_callback_;
};

// Viewer role end to end: the stream opens, the item listens (state 1 with
// the port), the far server's first bytes wait in the item until the viewer
// connects and then reach it even though the stream has nothing new; after
// that bytes flow both ways unchanged.
TEST_F(RemoteControlItemTest, ViewerFlushesEarlyBytesAtAcceptAndBridges) {
  TestTunnelStream& stream = *NewStream();
  RemoteControlItem* item = NewItem(false);
  EXPECT_EQ(0, item->ProcessStream(&stream));
  EXPECT_EQ(std::vector<int>({kConnecting}), states_);
  stream.Open();
  talk_base::RunPending();
  EXPECT_EQ(std::vector<int>({kConnecting, kInit}), states_);
  uint32 port = item->GetListenPort();
  EXPECT_GE(port, 21900u);
  EXPECT_LE(port, 41899u);

  stream.Feed("RFB 003.008\n");
  talk_base::RunPending();
  EXPECT_EQ(0u, stream.readable());

  LocalPeer viewer;
  ASSERT_TRUE(viewer.Connect(static_cast<int>(port)));
  EXPECT_TRUE(RunUntil([&] { return viewer.received == "RFB 003.008\n"; }))
      << viewer.received.size();
  EXPECT_EQ(std::vector<int>({kConnecting, kInit, kEstablished}), states_);

  std::string up = Pattern(300000, 1), down = Pattern(250000, 2);
  stream.Feed(down);
  size_t offset = 0;
  ASSERT_TRUE(Flow([&] {
    viewer.SendSome(up, &offset);
    return offset == up.size();
  }));
  EXPECT_TRUE(Flow([&] {
    return stream.written.size() >= up.size() &&
           viewer.received.size() >= 12 + down.size();
  }));
  EXPECT_TRUE(stream.written == up);
  EXPECT_TRUE(viewer.received == "RFB 003.008\n" + down);
  EXPECT_TRUE(events_.empty());  // the viewer role reports no events
}

// More stream bytes than the 64 KB buffer arrive before the viewer: the item
// stops reading the stream when the buffer is full, and once the viewer is
// there everything follows in order.
TEST_F(RemoteControlItemTest, StreamBytesBeyondTheBufferWaitForTheViewer) {
  TestTunnelStream& stream = *NewStream();
  RemoteControlItem* item = ListeningViewer(&stream);
  std::string early = Pattern(150000, 3);
  stream.Feed(early);
  for (int i = 0; i < 5; ++i) talk_base::RunPending();
  EXPECT_EQ(early.size() - RemoteControlItem::kBufferSize, stream.readable());

  LocalPeer viewer;
  ASSERT_TRUE(viewer.Connect(static_cast<int>(item->GetListenPort())));
  EXPECT_TRUE(Flow([&] { return viewer.received.size() >= early.size(); }));
  EXPECT_TRUE(viewer.received == early);
  EXPECT_EQ(0u, stream.readable());
}

// A tunnel that takes only part of a write: the rest stays in the item, the
// viewer's socket is throttled, SE_WRITE changes nothing, and the rest goes
// out on the 100 ms retry; then the held-back viewer bytes follow in order.
TEST_F(RemoteControlItemTest, BlockedTunnelThrottlesTheViewerUntilTheRetry) {
  talk_base::LogCapture log(talk_base::LS_WARNING);
  TestTunnelStream& stream = *NewStream();
  LocalPeer viewer;
  ConnectedViewer(&stream, &viewer);
  stream.write_room = 90;
  std::string first = Pattern(100, 4), second = Pattern(50, 5);
  ASSERT_TRUE(viewer.Send(first));
  ASSERT_TRUE(RunUntil([&] { return stream.written.size() == 90; }));
  EXPECT_NE(std::string::npos,
            log.text().find("write blocked write buf len = 10"));
  ASSERT_TRUE(viewer.Send(second));
  for (int i = 0; i < 10; ++i) Round();
  EXPECT_EQ(90u, stream.written.size());

  stream.write_room = SIZE_MAX;
  stream.GrantWriteRoom(0);  // posts the SE_WRITE
  for (int i = 0; i < 5; ++i) Round();
  EXPECT_EQ(90u, stream.written.size()) << "SE_WRITE must not write";
  Advance(99);
  EXPECT_EQ(90u, stream.written.size());
  Advance(1);
  EXPECT_TRUE(RunUntil([&] { return stream.written.size() == 150; }));
  EXPECT_TRUE(stream.written == first + second);
}

// A megabyte from the viewer through a tunnel that takes 100 KB per 100 ms:
// nothing lost, reordered or repeated, and the item never holds more than its
// 64 KB buffer (the rest waits in the kernel).
TEST_F(RemoteControlItemTest, SlowTunnelCarriesALargeUploadInOrder) {
  TestTunnelStream& stream = *NewStream();
  LocalPeer viewer;
  ConnectedViewer(&stream, &viewer);
  stream.write_room = 0;
  std::string up = Pattern(1 << 20, 6);
  size_t sent = 0;
  for (int round = 0; round < 400 && stream.written.size() < up.size();
       ++round) {
    viewer.SendSome(up, &sent);
    Round();
    stream.write_room = 100000;
    Advance(100);
    Round();
  }
  EXPECT_EQ(up.size(), stream.written.size());
  EXPECT_TRUE(stream.written == up);
}

// A viewer that does not read: once the kernel is full the item keeps the
// rest in its buffer, stops reading the stream, and retries the viewer every
// 100 ms on the test clock; when the viewer reads again all bytes arrive.
TEST_F(RemoteControlItemTest, BlockedViewerHoldsStreamReadsAndRetries) {
  TestTunnelStream& stream = *NewStream();
  LocalPeer viewer;
  viewer.Pause();
  ConnectedViewer(&stream, &viewer, 4096);
  std::string down = FeedUntilHeld(&stream, 10);
  ASSERT_GT(stream.readable(), 0u) << "the viewer's kernel never filled";

  // Settle: what the kernels hold reaches the viewer; the item sends no
  // more until its retry is due.
  for (int quiet = 0, i = 0; quiet < 3 && i < 500; ++i) {
    Round();
    quiet = viewer.Drain() == 0 ? quiet + 1 : 0;
  }
  size_t settled = viewer.received.size();
  ASSERT_LT(settled, down.size());
  clock_.AdvanceTime(99);
  for (int i = 0; i < 5; ++i) {
    Round();
    viewer.Drain();
  }
  EXPECT_EQ(settled, viewer.received.size()) << "sent before the retry";
  Advance(1);
  for (int i = 0; i < 5; ++i) {
    Round();
    viewer.Drain();
  }
  EXPECT_GT(viewer.received.size(), settled);

  for (int i = 0; i < 3000 && viewer.received.size() < down.size(); ++i) {
    Advance(100);
    Round();
    viewer.Drain();
  }
  EXPECT_EQ(down.size(), viewer.received.size());
  EXPECT_TRUE(viewer.received == down);
}

// The listener takes a port in 21900..41899 drawn at random, tries three
// ports at most, and after three failed binds gives up: no state 1, no
// listener, one log line per port.
TEST_F(RemoteControlItemTest, ListensOnARandomPortAndGivesUpAfterThreeBinds) {
  talk_base::SetRandomTestMode(true);
  std::vector<int> draws;
  for (int i = 0; i < 3; ++i)
    draws.push_back(static_cast<int>(talk_base::CreateRandomNonZeroId() %
                                     20000) + 21900);
  ASSERT_EQ(3u, std::set<int>(draws.begin(), draws.end()).size());
  for (int blocked = 0; blocked <= 3; ++blocked) {
    SCOPED_TRACE("blocked ports: " + std::to_string(blocked));
    std::vector<std::unique_ptr<AsyncSocket>> blockers;
    for (int i = 0; i < blocked; ++i) {
      blockers.emplace_back(
          Thread::Current()->socketserver()->CreateAsyncSocket(SOCK_STREAM));
      // A port someone else holds is blocked just as well.
      if (blockers.back()->Bind(SocketAddress("127.0.0.1", draws[i])) == 0)
        blockers.back()->Listen(1);
    }
    talk_base::LogCapture log(talk_base::LS_INFO);
    talk_base::SetRandomTestMode(true);
    states_.clear();
    TestTunnelStream& stream = *NewStream();
    stream.SetOpen();
    RemoteControlItem* item = NewItem(false);
    EXPECT_EQ(0, item->ProcessStream(&stream));
    talk_base::RunPending();
    for (int i = 0; i < blocked; ++i)
      EXPECT_NE(std::string::npos,
                log.text().find("bind to 127.0.0.1:" +
                                std::to_string(draws[i]) + " failed"));
    if (blocked < 3) {
      EXPECT_EQ(std::vector<int>({kConnecting, kInit}), states_);
      EXPECT_EQ(static_cast<uint32>(draws[blocked]), item->GetListenPort());
    } else {
      EXPECT_EQ(std::vector<int>({kConnecting}), states_);
      EXPECT_EQ(0u, item->GetListenPort());
    }
    items_.clear();
  }
  talk_base::SetRandomTestMode(false);
}

// One viewer per task: a second connection to the port is never accepted,
// so its bytes never reach the tunnel and the tunnel's bytes go to the first.
TEST_F(RemoteControlItemTest, SecondViewerIsNeverAccepted) {
  TestTunnelStream& stream = *NewStream();
  LocalPeer first, second;
  RemoteControlItem* item = ConnectedViewer(&stream, &first);
  ASSERT_TRUE(second.Connect(static_cast<int>(item->GetListenPort())));
  ASSERT_TRUE(second.Send("intruder"));
  ASSERT_TRUE(first.Send("viewer"));
  stream.Feed("server");
  EXPECT_TRUE(Flow([&] {
    return stream.written == "viewer" && first.received == "server";
  }));
  for (int i = 0; i < 5; ++i) Round();
  EXPECT_EQ("viewer", stream.written);
  EXPECT_EQ("", second.received);
}

// Another local process that races the viewer to the item's loopback port
// gets nothing of the far desktop: its connection is closed without a byte
// although the far server's greeting is waiting, the item keeps listening,
// and the viewer of this process that comes after it is bridged. So too when
// the racer connects from the address of one of this process's connections
// to elsewhere, which Linux lets another process's connect() share.
TEST_F(RemoteControlItemTest, LocalRacerIsClosedAndTheViewerBridged) {
  TestTunnelStream& stream = *NewStream();
  RemoteControlItem* item = ListeningViewer(&stream);
  stream.Feed("RFB 003.008\n");
  talk_base::RunPending();
  talk_base::LogCapture log(talk_base::LS_WARNING);
  rktest::KeptConnection kept;
  ASSERT_TRUE(kept.ok());

  const int port = static_cast<int>(item->GetListenPort());
  for (const rktest::KeptConnection::Source& source : kept.RacerSources()) {
    SCOPED_TRACE(source.name);
    // The racer tells the test 'c' once connected, then 'e' when its
    // connection ends without a byte, 'b' when bytes came, 't' after 30 s.
    rktest::ForkedPeer racer;
    ASSERT_TRUE(racer.Start([source, port](int to_test, int) {
      int fd = rktest::ConnectLoopbackFrom(source, port, 30000);
      if (fd < 0) return write(to_test, "x", 1) == 1 ? 1 : 2;
      if (write(to_test, "c", 1) != 1) return 2;
      pollfd p = {fd, POLLIN, 0};
      char report = 't';
      if (poll(&p, 1, 30000) == 1) {
        char byte;
        report = recv(fd, &byte, 1, 0) > 0 ? 'b' : 'e';
      }
      return write(to_test, &report, 1) == 1 ? 0 : 2;
    }));
    ASSERT_EQ('c', racer.ReadByte(60000));
    int report = -1;
    for (int i = 0; i < 3000 && report < 0; ++i) {
      Round();
      report = racer.ReadByte(10);
    }
    EXPECT_EQ('e', report);
    EXPECT_EQ(RemoteControlItem::E_STATE_INIT, item->GetState());
    racer.Stop();
  }
  EXPECT_NE(std::string::npos,
            log.text().find("refusing a local connection from another process"))
      << log.text();

  LocalPeer viewer;
  ASSERT_TRUE(viewer.Connect(port));
  EXPECT_TRUE(RunUntil([&] { return viewer.received == "RFB 003.008\n"; }))
      << viewer.received.size();
  EXPECT_EQ(RemoteControlItem::E_STATE_ESTABISHED, item->GetState());
  ASSERT_TRUE(viewer.Send("RFB 003.008\n"));
  EXPECT_TRUE(Flow([&] { return stream.written == "RFB 003.008\n"; }));
}

// Ending a session by code: which session call and which reason text goes
// out. Negative codes count as large ones ("success"); the error reasons are
// elements of the remote-desktop namespace with their attributes.
TEST_F(RemoteControlItemTest, TerminateCodesSendTheirReasons) {
  struct Row {
    int code;
    const char* action;
    const char* reason;  // local name of the reason element
    const char* extend;  // error element only
    const char* error_reason;
  };
  const Row rows[] = {
      {0, "terminate", "success", nullptr, nullptr},
      {4, "terminate", "success", nullptr, nullptr},
      {7, "terminate", "success", nullptr, nullptr},
      {-1, "terminate", "success", nullptr, nullptr},
      {1, "reject", "viewerrefused", nullptr, nullptr},
      {2, "reject", "noanswer", nullptr, nullptr},
      {3, "terminate", "error", "ViewerFrameClosed", ""},
      {5, "reject", "error", "", "refuse"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("code " + std::to_string(row.code));
    RemoteControlItem* item = NewItem(false);
    item->TerminateRemoteControl(row.code);  // no session: nothing
    EXPECT_TRUE(sent_.empty());
    cricket::Session* session = IncomingSession();
    item->SetSession(session);
    item->TerminateRemoteControl(row.code);
    auto actions = SentActions(row.action);
    ASSERT_EQ(1u, actions.size()) << (sent_.empty() ? "" : sent_[0]->Str());
    const buzz::XmlElement* reason = actions[0]->FirstElement();
    ASSERT_NE(nullptr, reason);
    EXPECT_EQ(row.reason, reason->Name().LocalPart());
    if (row.extend != nullptr) {
      EXPECT_EQ(tamo::NS_OVRA_VNC, reason->Name().Namespace());
      EXPECT_EQ(row.extend, reason->Attr(tamo::QN_VNC_EXT));
      EXPECT_EQ("0", reason->Attr(tamo::QN_VNC_ER_CODE));
      EXPECT_EQ(row.error_reason, reason->Attr(tamo::QN_VNC_REASON));
    } else {
      EXPECT_EQ(cricket::NS_GINGLE, reason->Name().Namespace());
    }
    // A session no longer waiting for its answer takes no reject.
    sent_.clear();
    item->TerminateRemoteControl(1);
    EXPECT_TRUE(sent_.empty());
  }
}

// A peer's reason becomes the last error through the fixed table, compared
// exactly; a reject ends in state 8, a terminate in 9. A viewer told of a
// plain terminate (no reason, or "success") learns -20, the far side's end;
// the controlled side keeps the table's -100 for it.
TEST_F(RemoteControlItemTest, PeerReasonsBecomeErrorCodes) {
  struct Row {
    const char* reason;
    int code;
  };
  const Row rows[] = {
      {"unauthorized", -2}, {"unspecifyuser", -10}, {"forbidvisit", -11},
      {"serverlocked", -12}, {"viewerlocked", -13}, {"viewerrefused", -14},
      {"refuse", -15}, {"maxconnect_refuse", -16}, {"maxconnect", -17},
      {"servertimeout", -18}, {"noanwser", -19},
      {"ServerSelfDisconnect", -20}, {"SrvRDPExists", -21},
      {"NoConsoleSession", -22}, {"SessionZeroDisconnect", -23},
      {"SessionEnd", -24}, {"SessionError", -25},
      // What this side itself sends for "no answer" is not in the table.
      {"noanswer", -100}, {"", -100}, {"Unauthorized", -100},
      {"maxconnect ", -100}, {"success", -100},
  };
  for (const Row& row : rows) {
    for (bool rejected : {false, true}) {
      SCOPED_TRACE(std::string(row.reason) + (rejected ? " reject" : ""));
      RemoteControlItem* item = NewItem(false);
      states_.clear();
      item->OnPeerTerminate(nullptr, row.reason, "ext", 3, rejected);
      // A plain terminate is the far side ending the session by its side.
      const std::string text = row.reason;
      bool plain = !rejected && (text.empty() || text == "success");
      EXPECT_EQ(plain ? -20 : row.code, item->GetLastError());
      EXPECT_EQ(std::vector<int>({rejected ? kReject : kPeerGone}), states_);
      EXPECT_EQ(row.reason, item->GetReason());
      EXPECT_EQ("ext", item->GetExtend());
      EXPECT_EQ(3, item->GetErrorCode());
      EXPECT_EQ(rejected, item->IsRejected());
    }
  }
  for (const char* plain : {"", "success"}) {
    RemoteControlItem* server = NewItem(true);
    server->OnPeerTerminate(nullptr, plain, "", 0, false);
    EXPECT_EQ(-100, server->GetLastError()) << plain;
  }
  events_.clear();
  // Through the posted form as well.
  RemoteControlItem* item = NewItem(false);
  item->PostPeerTerminate(nullptr, "maxconnect", "", 0, true);
  talk_base::RunPending();
  EXPECT_EQ(-17, item->GetLastError());
  EXPECT_EQ(RemoteControlItem::E_STATE_REJECT, item->GetState());
  EXPECT_TRUE(events_.empty());
}

// A failed probe for the far client: -4 when it timed out, -3 when no
// usable resource answered; both end in state 9.
TEST_F(RemoteControlItemTest, PeerUnavailableCodes) {
  for (bool timed_out : {true, false}) {
    RemoteControlItem* item = NewItem(false);
    states_.clear();
    item->OnPeerUnavailable(timed_out);
    EXPECT_EQ(timed_out ? -4 : -3, item->GetLastError());
    EXPECT_EQ(std::vector<int>({kPeerGone}), states_);
  }
}

// The controlled side connects to the local VNC server when the tunnel
// opens, bridges it both ways, stays in state 3, sends no keep-alive, and
// tells the application 54 (accepted), 55 (connecting), 56 (peer ended,
// with its reason) and 57 (peer rejected).
TEST_F(RemoteControlItemTest, ControlledSideBridgesAndReportsEvents) {
  LocalPeer server;
  int port = server.Listen();
  ASSERT_NE(0, port);
  jni_.SetVNCSrvPort(port);
  RemoteControlItem* item = NewItem(true);
  cricket::Session* session = IncomingSession();
  item->SetSession(session);
  item->OnPeerAccept(session);
  TestTunnelStream& stream = *NewStream();
  stream.SetOpen();
  EXPECT_EQ(0, item->ProcessStream(&stream));
  EXPECT_EQ(static_cast<uint32>(port), item->GetListenPort());
  ASSERT_EQ(2u, events_.size());
  EXPECT_EQ(54, events_[0].code);
  EXPECT_EQ(55, events_[1].code);
  for (const AppEvent& e : events_) {
    EXPECT_EQ(static_cast<int>(kTask), e.id);
    EXPECT_EQ(0, e.event);
    EXPECT_EQ(kPeer, e.peer);
    EXPECT_TRUE(e.text_null);
  }

  ASSERT_TRUE(RunUntil([&] { return server.connected(); }));
  ASSERT_TRUE(server.Send("RFB 003.008\n"));
  stream.Feed("RFB 003.008\n");
  EXPECT_TRUE(Flow([&] {
    return stream.written == "RFB 003.008\n" &&
           server.received == "RFB 003.008\n";
  }));
  // Two keep-alive periods (a third without the viewer's would end it).
  Advance(20000);
  EXPECT_EQ(0u, Ticks());
  EXPECT_EQ(RemoteControlItem::E_STATE_CONNECTING, item->GetState());

  item->OnPeerTerminate(session, "SessionEnd", "", 0, false);
  item->OnPeerTerminate(session, "maxconnect", "", 0, true);
  ASSERT_EQ(4u, events_.size());
  EXPECT_EQ(56, events_[2].code);
  EXPECT_EQ("SessionEnd", events_[2].text);
  EXPECT_EQ(57, events_[3].code);
  EXPECT_EQ("maxconnect", events_[3].text);
}

// A destroyed session reports 56 with an empty reason only while the
// controlled item has not ended (state below 6); the viewer role never.
TEST_F(RemoteControlItemTest, SessionDestroyReports56OnlyBeforeTheEnd) {
  struct Row {
    bool server;
    bool ended;
    bool reported;
  };
  const Row rows[] = {
      {true, false, true}, {true, true, false}, {false, false, false}};
  for (const Row& row : rows) {
    events_.clear();
    states_.clear();
    RemoteControlItem* item = NewItem(row.server);
    cricket::Session* session = IncomingSession();
    if (row.server) {
      item->SetSession(session);
    } else {
      // The invited viewer's incoming session: its own state, not notified.
      item->OnSessionIncomming(session);
      EXPECT_EQ(RemoteControlItem::kStateIncoming, item->GetState());
      EXPECT_TRUE(states_.empty());
    }
    if (row.ended) item->Cleanup();
    item->OnSessionDestroy(session);
    EXPECT_EQ(nullptr, item->GetSession());
    if (row.reported) {
      ASSERT_EQ(1u, events_.size());
      EXPECT_EQ(56, events_[0].code);
      EXPECT_EQ("", events_[0].text);
      EXPECT_FALSE(events_[0].text_null);
    } else {
      EXPECT_TRUE(events_.empty());
    }
  }
}

// A VNC server that refuses at once leaves the controlled item in state 3;
// stream bytes wait in its buffer.
TEST_F(RemoteControlItemTest, RefusedVncServerKeepsTheItemWaiting) {
  std::unique_ptr<LocalPeer> gone(new LocalPeer());
  int port = gone->Listen();
  ASSERT_NE(0, port);
  gone.reset();  // closes the listener: nothing answers there now
  jni_.SetVNCSrvPort(port);
  TestTunnelStream& stream = *NewStream();
  stream.SetOpen();
  RemoteControlItem* item = NewItem(true);
  EXPECT_EQ(0, item->ProcessStream(&stream));
  stream.Feed("hello");
  for (int i = 0; i < 20; ++i) Round();
  EXPECT_EQ(RemoteControlItem::E_STATE_CONNECTING, item->GetState());
  EXPECT_EQ(0u, stream.readable());
}

// With a session, a VNC server that refuses, or one that drops the
// connection, ends the session with the server's own disconnect reason:
// the viewer must not wait for a desktop that never comes.
TEST_F(RemoteControlItemTest, LostVncServerEndsTheSession) {
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "dropped");
    sent_.clear();
    std::unique_ptr<LocalPeer> server(new LocalPeer());
    int port = server->Listen();
    ASSERT_NE(0, port);
    if (refused) server.reset();  // nothing answers there now
    jni_.SetVNCSrvPort(port);
    RemoteControlItem* item = NewItem(true);
    item->SetSession(IncomingSession());
    TestTunnelStream& stream = *NewStream();
    stream.SetOpen();
    EXPECT_EQ(0, item->ProcessStream(&stream));
    if (!refused) {
      ASSERT_TRUE(RunUntil([&] { return server->connected(); }));
      for (int i = 0; i < 20; ++i) Round();
      EXPECT_TRUE(SentActions("terminate").empty());  // up: nothing ends
      server.reset();
    }
    ASSERT_TRUE(RunUntil([&] { return !SentActions("terminate").empty(); }));
    auto actions = SentActions("terminate");
    ASSERT_EQ(1u, actions.size());
    const buzz::XmlElement* reason = actions[0]->FirstElement();
    ASSERT_NE(nullptr, reason);
    EXPECT_EQ(tamo::QN_VNC_ERROR, reason->Name());
    EXPECT_EQ("ServerSelfDisconnect", reason->Attr(tamo::QN_VNC_REASON));
  }
}

// Keep-alives: the first "viewerticks" goes out when the port is bound and
// then every 10 s; the viewer's connection sends one at once and restarts
// the period, so it stays one per period. The chain dies with the item.
TEST_F(RemoteControlItemTest, KeepAliveChainsOnTheTestClock) {
  RemoteControlItem* item = NewItem(false);
  item->SetSession(IncomingSession());
  TestTunnelStream& stream = *NewStream();
  stream.SetOpen();
  ASSERT_EQ(0, item->ProcessStream(&stream));
  talk_base::RunPending();
  EXPECT_EQ(1u, Ticks());
  Advance(9999);
  EXPECT_EQ(1u, Ticks());
  Advance(1);
  EXPECT_EQ(2u, Ticks());
  Advance(4000);
  LocalPeer viewer;
  ASSERT_TRUE(viewer.Connect(static_cast<int>(item->GetListenPort())));
  ASSERT_TRUE(RunUntil([&] { return Ticks() == 3; }));
  Advance(9999);
  EXPECT_EQ(3u, Ticks());
  Advance(1);
  EXPECT_EQ(4u, Ticks());
  for (int period = 1; period <= 3; ++period) {
    Advance(10000);
    EXPECT_EQ(4u + period, Ticks());
  }
  items_.clear();
  Advance(30000);
  EXPECT_EQ(7u, Ticks());
}

// A viewer's connection accepted just before the item ended: its message
// comes after the end that was queued first (the tunnel's close, or a
// clean-up). The item stays ended: it neither reports itself established
// again nor sends a keep-alive for the late viewer.
TEST_F(RemoteControlItemTest, LateViewerConnectionLeavesAnEndedItemEnded) {
  struct Row {
    const char* name;
    std::function<void(RemoteControlItem*, TestTunnelStream*)> end;
    int state;
  };
  const Row rows[] = {
      {"the far side closed the tunnel",
       [](RemoteControlItem*, TestTunnelStream* s) { s->CloseWithError(0); },
       kPeerGone},
      {"the tunnel failed",
       [](RemoteControlItem*, TestTunnelStream* s) {
         s->CloseWithError(ECONNRESET);
       },
       kDisconnect},
      {"clean-up",
       [](RemoteControlItem* item, TestTunnelStream*) { item->PostCleanup(); },
       kDisconnect},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestTunnelStream* stream = NewStream();
    RemoteControlItem* item = ListeningViewer(stream);
    item->SetSession(IncomingSession());
    states_.clear();
    row.end(item, stream);
    item->OnClientConnect(0);
    talk_base::RunPending();
    EXPECT_EQ(std::vector<int>({row.state}), states_);
    EXPECT_EQ(row.state, item->GetState());
    EXPECT_EQ(0u, Ticks());
    items_.clear();
  }
}

// The controlled side counts the viewer's keep-alives from the tunnel's
// open on: while they come (late ones too) the session stays; once they
// stop for 25 s it ends the session with "servertimeout", tells the
// application (56) and closes its connection to the VNC server within the
// next 5 s. Other info texts do not
// count as keep-alives.
TEST_F(RemoteControlItemTest, ControlledSideEndsWhenViewerTicksStop) {
  LocalPeer server;
  RemoteControlItem* item = nullptr;
  cricket::Session* session = nullptr;
  TestTunnelStream* open = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartControlledSide(&server, &item, &session, &open));
  TestTunnelStream& stream = *open;
  auto info = [&](const char* text) {
    std::string stanza =
        std::string("<iq xmlns=\"jabber:client\" type=\"set\" id=\"t") +
        std::to_string(++infos_) + "\" from=\"" + kPeer + "\" to=\"" + kMe +
        "\"><session xmlns=\"" + cricket::NS_GINGLE +
        "\" type=\"info\" id=\"" + session->id() + "\" initiator=\"" +
        kPeer + "\"><vncmsg xmlns=\"" + tamo::NS_OVRA_VNC + "\">" + text +
        "</vncmsg></session></iq>";
    std::unique_ptr<buzz::XmlElement> e(buzz::XmlElement::ForStr(stanza));
    manager_.OnIncomingMessage(e.get());
  };
  // Ticks 10 s apart, one of them 14 s late: nothing ends in two minutes.
  for (uint32 gap : {10000u, 10000u, 24000u, 6000u, 10000u, 10000u, 10000u,
                     10000u, 10000u, 10000u, 10000u, 10000u}) {
    Advance(gap);
    info("viewerticks");
  }
  Round();
  EXPECT_TRUE(SentActions("terminate").empty());
  EXPECT_FALSE(server.closed_);
  EXPECT_EQ(RemoteControlItem::E_STATE_CONNECTING, item->GetState());

  // Silence but for other texts.
  for (int i = 0; i < 4; ++i) {
    Advance(6000);
    info("<command id=\"capturealpha\" param0=\"1\"></command>");
  }
  EXPECT_TRUE(SentActions("terminate").empty());
  events_.clear();
  Advance(5000);  // 29 s since the last tick
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(56, events_[0].code);
  EXPECT_EQ("", events_[0].text);
  auto actions = SentActions("terminate");
  ASSERT_EQ(1u, actions.size());
  const buzz::XmlElement* reason = actions[0]->FirstElement();
  ASSERT_NE(nullptr, reason);
  EXPECT_EQ(tamo::QN_VNC_ERROR, reason->Name());
  EXPECT_EQ("servertimeout", reason->Attr(tamo::QN_VNC_REASON));
  EXPECT_EQ(RemoteControlItem::E_STATE_DISCONNECT, item->GetState());
  EXPECT_TRUE(RunUntil([&] { return server.closed_; }));
  EXPECT_EQ(talk_base::SS_CLOSED, stream.GetState());
  Advance(60000);
  EXPECT_EQ(1u, SentActions("terminate").size());
}

// Signs that the viewer may still be there though no keep-alive came: its
// bytes on the tunnel (a viewer whose network was gone for a while sends its
// stream again before its keep-alives get out of its signalling socket), and
// a sign-in connection that lags behind a burst of stanzas (another account
// flooding this computer: the keep-alives wait behind the burst). While
// either lasts, for a minute, the session stands; 25 s after the last one it
// ends as above.
TEST_F(RemoteControlItemTest, ControlledSideWaitsWhileTheViewerMayBeThere) {
  struct Case {
    const char* name;
    std::function<void(TestTunnelStream*)> sign;
  };
  const Case cases[] = {
      {"the viewer's bytes", [](TestTunnelStream* s) { s->Feed("x"); }},
      {"a lagging sign-in connection",
       [this](TestTunnelStream*) { jni_.Backlog(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalPeer server;
    RemoteControlItem* item = nullptr;
    cricket::Session* session = nullptr;
    TestTunnelStream* stream = nullptr;
    ASSERT_NO_FATAL_FAILURE(
        StartControlledSide(&server, &item, &session, &stream));
    const size_t ended = SentActions("terminate").size();
    for (int i = 0; i < 12; ++i) {
      Advance(5000);
      c.sign(stream);
      Round();
    }
    Advance(20000);
    EXPECT_EQ(ended, SentActions("terminate").size());
    EXPECT_EQ(RemoteControlItem::E_STATE_CONNECTING, item->GetState());
    Advance(10000);
    EXPECT_EQ(ended + 1, SentActions("terminate").size());
    EXPECT_EQ(RemoteControlItem::E_STATE_DISCONNECT, item->GetState());
    EXPECT_TRUE(RunUntil([&] { return server.closed_; }));
  }
}

// A sign-in lost under a running task: the viewer role ends in state 9 with
// -18 (the connection timed out), the controlled role reports event 56 with
// "servertimeout"; once ended, neither hears it again.
TEST_F(RemoteControlItemTest, SignInLostGivesTheConnectionsEnd) {
  RemoteControlItem* viewer = NewItem(false);
  states_.clear();
  viewer->OnSignInLost();
  EXPECT_EQ(std::vector<int>({kPeerGone}), states_);
  EXPECT_EQ(-18, viewer->GetLastError());
  RemoteControlItem* server = NewItem(true);
  events_.clear();
  server->OnSignInLost();
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(56, events_[0].code);
  EXPECT_EQ("servertimeout", events_[0].text);
  server->Cleanup();
  viewer->Cleanup();
  states_.clear();
  events_.clear();
  server->OnSignInLost();
  viewer->OnSignInLost();
  EXPECT_TRUE(states_.empty());
  EXPECT_TRUE(events_.empty());
}

// The capture-alpha command travels as the text of a "vncmsg" session-info
// element; once the session is gone nothing is sent.
TEST_F(RemoteControlItemTest, CaptureAlphaNeedsTheSession) {
  RemoteControlItem* item = NewItem(false);
  cricket::Session* session = IncomingSession();
  item->SetSession(session);
  item->CaptureAlpha(true);
  item->CaptureAlpha(false);
  EXPECT_TRUE(InfoTexts().empty());  // posted, not sent inside the call
  talk_base::RunPending();
  EXPECT_EQ(std::vector<std::string>(
                {"<command id=\"capturealpha\" param0=\"1\"></command>",
                 "<command id=\"capturealpha\" param0=\"0\"></command>"}),
            InfoTexts());
  sent_.clear();
  item->OnSessionDestroy(session);
  item->CaptureAlpha(true);
  talk_base::RunPending();
  EXPECT_TRUE(sent_.empty());
}

// How the tunnel ends: a close with an error marks the disconnect exception
// (the registry then reports "SessionError") and ends in state 6; a normal
// close that this side did not ask for is the far side's end, state 9 with
// -20 (viewer role; the controlled side ends in 6); after this side's own
// terminate it is a plain end in 6. In every case the closed stream is let
// go at once. A stream closed or missing at hand-over fails at once.
TEST_F(RemoteControlItemTest, TunnelEndsAndFailedHandOvers) {
  for (int error : {0, ECONNRESET, ECONNABORTED}) {
    SCOPED_TRACE(error);
    TestTunnelStream& stream = *NewStream();
    LocalPeer viewer;
    RemoteControlItem* item = ConnectedViewer(&stream, &viewer);
    states_.clear();
    stream.CloseWithError(error);
    talk_base::RunPending();
    if (error == 0) {
      EXPECT_EQ(std::vector<int>({kPeerGone}), states_);
      EXPECT_EQ(-20, item->GetLastError());
    } else {
      EXPECT_EQ(std::vector<int>({kDisconnect}), states_);
    }
    EXPECT_EQ(error != 0, item->IsDisconnectException());
    // A stream that can carry nothing more is let go at once: the item
    // closes it, which releases its tunnel, and the tunnel then ends the
    // session, whose end ends the task.
    EXPECT_EQ(1, stream.closes);
    EXPECT_EQ(nullptr, item->GetStream());
    items_.clear();
  }
  {
    SCOPED_TRACE("this side's own end");
    TestTunnelStream& stream = *NewStream();
    LocalPeer viewer;
    RemoteControlItem* item = ConnectedViewer(&stream, &viewer);
    item->SetSession(IncomingSession());
    item->TerminateRemoteControl(0);
    states_.clear();
    stream.CloseWithError(0);
    talk_base::RunPending();
    EXPECT_EQ(std::vector<int>({kDisconnect}), states_);
    EXPECT_EQ(0, item->GetLastError());
    items_.clear();
  }
  for (int error : {0, ECONNABORTED}) {
    SCOPED_TRACE("controlled side " + std::to_string(error));
    TestTunnelStream& stream = *NewStream();
    stream.SetOpen();
    RemoteControlItem* item = NewItem(true);
    ASSERT_EQ(0, item->ProcessStream(&stream));
    states_.clear();
    stream.CloseWithError(error);
    talk_base::RunPending();
    EXPECT_EQ(std::vector<int>({kDisconnect}), states_);
    EXPECT_EQ(error != 0, item->IsDisconnectException());
    EXPECT_EQ(1, stream.closes);
    EXPECT_EQ(nullptr, item->GetStream());
    items_.clear();
  }
  TestTunnelStream& closed = *NewStream();
  closed.CloseWithError(0);
  states_.clear();
  EXPECT_EQ(-1, NewItem(false)->ProcessStream(&closed));
  EXPECT_EQ(std::vector<int>({kConnecting, kDisconnect}), states_);
  states_.clear();
  rktest::ExpectedAssert no_stream("stream_ != NULL");
  EXPECT_EQ(-1, NewItem(true)->ProcessStream(nullptr));
  EXPECT_EQ(std::vector<int>({kConnecting, kDisconnect}), states_);
}

// The tunnel's last bytes reach a local program that is backed up when the
// tunnel delivers them and closes (on the controlled side the viewer's last
// input: a lost key release leaves the key held on this desktop): they wait
// for it after the close, and also once the item is gone (the registry
// deletes it soon after the session's end), and the connection then ends
// in order. The item never waits for the program: one that takes nothing
// more is reset after the bounded wait, on the test clock. What the closed
// tunnel still held unread is not asked for (a closed pseudo-TCP stream
// gives nothing more).
TEST_F(RemoteControlItemTest, TunnelsLastBytesReachABackedUpLocalProgram) {
  struct Row {
    const char* name;
    bool server;
    bool delete_item;  // the item goes before the program reads again
    bool reads_again;
  };
  const Row rows[] = {
      {"viewer, item kept", false, false, true},
      {"viewer, item deleted", false, true, true},
      {"controlled side, item deleted", true, true, true},
      {"controlled side, program takes nothing", true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    talk_base::LogCapture log(talk_base::LS_INFO);
    TestTunnelStream& stream = *NewStream();
    LocalPeer local;
    local.Pause();
    RemoteControlItem* item = nullptr;
    if (row.server) {
      int port = local.Listen(4096);
      ASSERT_NE(0, port);
      jni_.SetVNCSrvPort(port);
      item = NewItem(true);
      stream.SetOpen();
      ASSERT_EQ(0, item->ProcessStream(&stream));
      ASSERT_TRUE(RunUntil([&] { return local.connected(); }));
    } else {
      item = ConnectedViewer(&stream, &local, 4096);
    }
    std::string down = FeedUntilHeld(&stream, 40);
    ASSERT_GT(stream.readable(), 0u) << "the program's kernel never filled";
    stream.CloseWithError(0);
    talk_base::RunPending();
    ASSERT_EQ(1, stream.closes) << "the closed stream was not let go";
    const std::string owed = down.substr(0, down.size() - stream.readable());
    if (row.delete_item) items_.clear();
    Advance(1000);
    Round();

    if (!row.reads_again) {
      // Not even a read: on loopback one read lets the sender's kernel
      // hand over all it holds, and the item's rest would follow.
      Advance(28000);
      EXPECT_EQ(std::string::npos, log.text().find("resetting"));
      for (int i = 0; i < 20; ++i) Advance(100);
      // The kernel may have grown the connection's send buffer by the
      // teardown and taken all of the item's last bytes (a loaded machine
      // gives it time to): nothing was owed then, and the connection must
      // have ended in order at once. Else the bounded wait is over now.
      const bool owed_at_teardown =
          log.text().find("Local connection ends once it took its last") !=
          std::string::npos;
      const bool reset =
          log.text().find("Local program took no more of its last bytes; "
                          "resetting its connection") != std::string::npos;
      EXPECT_EQ(owed_at_teardown, reset) << log.text();
      local.Resume();
      if (!owed_at_teardown) {
        EXPECT_TRUE(Flow([&] { return local.received.size() >= owed.size(); }))
            << local.received.size() << " of " << owed.size();
        EXPECT_TRUE(local.received == owed);
      }
      EXPECT_TRUE(RunUntil([&] { return local.closed_; }));
      items_.clear();
      continue;
    }
    // Whether the program's kernel still had room for the item's last
    // bytes at the close depends on its send buffer, which the kernel grows
    // as it likes (a loaded machine gives it time to): they then went at
    // once, else after the program read again. Either way every byte must
    // come, which a close that drops them fails.
    local.Resume();
    EXPECT_TRUE(Flow([&] { return local.received.size() >= owed.size(); }))
        << local.received.size() << " of " << owed.size();
    EXPECT_EQ(owed.size(), local.received.size());
    EXPECT_TRUE(local.received == owed);
    if (row.delete_item)
      EXPECT_TRUE(RunUntil([&] { return local.closed_; }));
    else
      EXPECT_EQ(RemoteControlItem::kStatePeerGone, item->GetState());
    items_.clear();
    for (int i = 0; i < 3; ++i) Round();
  }
}

// After the tunnel refused a write with end of stream, the bytes stay, the
// viewer is throttled, no retry runs, and later local bytes are dropped with
// a log instead of overrunning the buffer.
TEST_F(RemoteControlItemTest, EndOfStreamDropsLaterLocalBytes) {
  talk_base::LogCapture log(talk_base::LS_WARNING);
  TestTunnelStream& stream = *NewStream();
  LocalPeer viewer;
  RemoteControlItem* item = ConnectedViewer(&stream, &viewer);
  stream.write_failure = talk_base::SR_EOS;
  ASSERT_TRUE(viewer.Send("abc"));
  for (int i = 0; i < 10; ++i) Round();
  item->OnClientBufferReceive("more", 4);
  talk_base::RunPending();
  Advance(1000);
  EXPECT_EQ("", stream.written);
  EXPECT_NE(std::string::npos,
            log.text().find("Tunnel gone, dropping 4 local bytes"));
}

// Clean-up closes the stream and both local sockets and ends in state 6; a
// closing viewer alone ends nothing (the task ends through its session).
// PostDelete removes the item with its pending keep-alives.
TEST_F(RemoteControlItemTest, CleanupAndDeletion) {
  talk_base::LogCapture log(talk_base::LS_INFO);
  TestTunnelStream& stream = *NewStream();
  LocalPeer viewer;
  RemoteControlItem* item = ConnectedViewer(&stream, &viewer);
  item->SetSession(IncomingSession());
  uint32 port = item->GetListenPort();
  {
    LocalPeer other;
    ASSERT_TRUE(other.Connect(static_cast<int>(port)));
  }
  item->UninitRemoteControl();
  EXPECT_EQ(talk_base::SS_CLOSED, stream.GetState());
  EXPECT_EQ(RemoteControlItem::E_STATE_DISCONNECT, item->GetState());
  EXPECT_TRUE(RunUntil([&] { return viewer.closed_; }));
  LocalPeer late;
  EXPECT_FALSE(late.Connect(static_cast<int>(port)));
  EXPECT_EQ(-1, item->WriteToSocket());
  stream.Feed("late");  // a stream event after clean-up is ignored
  talk_base::RunPending();
  items_.clear();  // its keep-alives run until the item goes

  TestTunnelStream& stream2 = *NewStream();
  std::unique_ptr<LocalPeer> viewer2(new LocalPeer());
  RemoteControlItem* second = ConnectedViewer(&stream2, viewer2.get());
  second->SetSession(IncomingSession());
  viewer2.reset();  // the viewer goes away
  EXPECT_TRUE(RunUntil([&] {
    return log.text().find("SOCKET CLOSED!") != std::string::npos;
  }));
  EXPECT_EQ(RemoteControlItem::E_STATE_ESTABISHED, second->GetState());

  bool destroyed = false;
  struct Watch : public sigslot::has_slots<> {
    bool* flag;
    void On(RemoteControlItem*) { *flag = true; }
  } watch;
  watch.flag = &destroyed;
  second->SignalDestroyed.connect(&watch, &Watch::On);
  for (auto& p : items_)
    if (p.get() == second) p.release();
  second->PostDelete();
  EXPECT_FALSE(destroyed);
  talk_base::RunPending();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(talk_base::SS_CLOSED, stream2.GetState());
  size_t ticks = Ticks();
  Advance(30000);
  EXPECT_EQ(ticks, Ticks());
}

}  // namespace
