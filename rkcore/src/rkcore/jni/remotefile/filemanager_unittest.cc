// ctest-labels: core realpeer threads
// The controlled side's tunnel half over the product's tunnels (sessions
// negotiated on a stanza bus, pseudo-TCP over an in-process link): who gets
// an item, what an authorised peer may hold, and one session end to end,
// curl fetching and storing a file through the viewer's pipe and the item's
// own web server, until the viewer ends it and the item's server is gone.

#include "rkcore/src/rkcore/jni/remotefile/filemanager.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "rkcore/src/rkcore/jni/filemgr/machineroot_testutil.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_testutil.h"
#include "rkcore/src/rkcore/jni/src/authorizedjidgate.h"
#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/src/p2p/peerworkhub_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_curltest_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/socketaddress.h"
#include "talk/session/tunnel/tunneltest_testutil.h"
#include "testsupport/loopbacklistener.h"
#include "testsupport/ownnetwork.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace {

using sessionpipe::testing::PumpOnce;
using sessionpipe::testing::PumpUntil;
using sessionpipe::testing::TestRequestingPipe;

const char kControlled[] = "controlled@x.test/rk_c";
const char kViewer[] = "viewer@x.test/rk_v";
const char kStranger[] = "stranger@x.test/rk_s";

// Records the remote-file events, from any thread.
class RecordingServices : public ClientServices {
 public:
  struct Event {
    unsigned int id;
    std::string peer;
    int event;
    std::string text0;
  };
  int GenVNCTask() override { return 0; }
  void GetAuthCode(std::string& out) override { out.clear(); }
  int GetVNCSrvPort() override { return 0; }
  void OnXmppRequest(unsigned int, const char*, int, void*, void*) override {}
  int SendMessage(buzz::XmlElement*) override { return 0; }
  int SendMessage(const char*) override { return 0; }
  void OnXmppRemoteFile(unsigned int id, const char* uid, int event,
                        const char* text0, const char*) override {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(Event{id, uid, event, text0});
  }
  int DisconnectRemoteControl(unsigned int, bool) override { return 0; }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  // Each event as (id, peer, event).
  std::vector<std::tuple<unsigned int, std::string, int>> seen() {
    std::vector<std::tuple<unsigned int, std::string, int>> out;
    for (const Event& e : events()) out.emplace_back(e.id, e.peer, e.event);
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<Event> events_;
};

std::string SessionDescription(unsigned int id) {
  return "<filemanager xmlns=\"rk:filemanager\" id=\"" + std::to_string(id) +
         "\"><token>anything</token></filemanager>";
}

class FileManagerTest : public ::testing::Test {
 protected:
  FileManagerTest()
      : hub_(&services_),
        manager_(&hub_),
        controlled_(new cricket::testing::TunnelSide(&pump_, &bus_,
                                                     kControlled)) {
    manager_.InitFileManager(kControlled);
    manager_.SetAuthorizedGate(&gate_);
    controlled_->answer = [this](cricket::Session* session,
                                 const std::string& description) {
      claims_.push_back(manager_.OnIncomingTunnel(
          controlled_->tunnels.get(), buzz::Jid(session->remote_name()),
          description, session));
    };
  }

  ~FileManagerTest() override {
    pipes_.clear();
    manager_.UninitFileManager();
    streams_.clear();
    for (int i = 0; i < 20; ++i) PumpOnce();
    for (auto& side : viewers_) side->Shutdown();
    controlled_->Shutdown();
    for (int i = 0; i < 20; ++i) PumpOnce();
  }

  cricket::testing::TunnelSide* Side(const std::string& jid) {
    for (auto& side : viewers_)
      if (side->jid == jid) return side.get();
    viewers_.emplace_back(
        new cricket::testing::TunnelSide(&pump_, &bus_, jid));
    return viewers_.back().get();
  }

  // Opens a tunnel from jid with this description; the viewer's session,
  // once the controlled side has answered (accepted or declined), or null.
  cricket::Session* OpenFrom(const std::string& jid,
                             const std::string& description,
                             talk_base::StreamInterface** stream = nullptr) {
    size_t before = controlled_->incoming.size();
    cricket::TunnelSession* tunnel =
        Side(jid)->tunnels->CreateTunnelEx(buzz::Jid(kControlled), description);
    if (tunnel == nullptr) return nullptr;
    streams_.emplace_back(tunnel->GetStream());
    if (stream != nullptr) *stream = streams_.back().get();
    cricket::Session* session = tunnel->GetSession();
    if (!PumpUntil([&] { return controlled_->incoming.size() > before; }))
      return nullptr;
    for (int i = 0; i < 50; ++i) PumpOnce();
    return session;
  }

  // Opens a served session from kViewer with task id and joins a viewer's
  // pipe to it: the pipe, listening on its local port, or null. *session
  // receives the viewer's session.
  TestRequestingPipe* OpenServedSession(unsigned int id,
                                        cricket::Session** session) {
    talk_base::StreamInterface* stream = nullptr;
    *session = OpenFrom(kViewer, SessionDescription(id), &stream);
    if (*session == nullptr || LatestDeclined() ||
        manager_.FindManagerItemByTaskID(id) == nullptr)
      return nullptr;
    pipes_.emplace_back(new TestRequestingPipe());
    TestRequestingPipe* pipe = pipes_.back().get();
    pipe->OnTunnelCreate(stream, *session);
    if (!cricket::testing::JoinTunnel(*session,
                                      controlled_->incoming.back().session) ||
        !PumpUntil([&] { return pipe->ready > 0; }))
      return nullptr;
    return pipe;
  }

  // Whether the controlled side's session for the latest tunnel was
  // declined (it is gone, or rejected/terminated).
  bool LatestDeclined() {
    const std::string& sid = controlled_->incoming.back().sid;
    for (const std::string& gone : controlled_->destroyed_sids)
      if (gone == sid) return true;
    cricket::BaseSession::State state =
        controlled_->incoming.back().session->state();
    return state == cricket::BaseSession::STATE_SENTREJECT ||
           state == cricket::BaseSession::STATE_SENTTERMINATE ||
           state == cricket::BaseSession::STATE_DEINIT;
  }

  // First, before anything else is made: the viewers' pipes listen on random
  // ports from a range the machine's other connections share, and every
  // peer here (the items' web servers, curl) is one this test starts.
  bool own_network_ = rktest::EnterOwnNetwork();
  cricket::testing::ScopedLinkedChannelFactory factory_;
  buzz::testing::StanzaBus bus_;
  talk_base::TestTaskPump pump_;
  RecordingServices services_;
  FakePeerWorkHub hub_;
  AuthorizedJidGate gate_;
  FileManager manager_;
  std::unique_ptr<cricket::testing::TunnelSide> controlled_;
  std::vector<std::unique_ptr<cricket::testing::TunnelSide>> viewers_;
  std::vector<std::unique_ptr<talk_base::StreamInterface>> streams_;
  std::vector<std::unique_ptr<TestRequestingPipe>> pipes_;
  std::vector<int> claims_;
};

// A hostile service user knows the tunnel's format but was never answered
// "authorized": its tunnel is declined, as is any form but the session
// form, and another resource of an authorised account gains nothing.
TEST_F(FileManagerTest, DeclinesWhatTheGateDoesNotHold) {
  gate_.Authorize(kViewer);
  const std::string info =
      "<filemanager xmlns=\"rk:filemanager\" id=\"7\">"
      "<info>{\"type\":\"datachannel\"}</info></filemanager>";
  struct {
    const char* jid;
    std::string description;
  } cases[] = {
      {kStranger, SessionDescription(7)},
      {"viewer@x.test/rk_other", SessionDescription(7)},
      {kViewer, info},
      {kViewer, "<filemanager xmlns=\"rk:filemanager\" id=\"7\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jid + (" " + c.description));
    ASSERT_NE(nullptr, OpenFrom(c.jid, c.description));
    EXPECT_EQ(1, claims_.back());
    EXPECT_TRUE(LatestDeclined());
    EXPECT_EQ(0u, manager_.ItemCount());
  }
  // Once revoked (or timed out), the peer is a stranger again.
  gate_.Revoke(kViewer);
  ASSERT_NE(nullptr, OpenFrom(kViewer, SessionDescription(7)));
  EXPECT_TRUE(LatestDeclined());
  // Without a gate nobody gets in.
  gate_.Authorize(kViewer);
  manager_.SetAuthorizedGate(nullptr);
  ASSERT_NE(nullptr, OpenFrom(kViewer, SessionDescription(7)));
  EXPECT_TRUE(LatestDeclined());
  EXPECT_EQ(0u, manager_.ItemCount());
  // Another root is not this component's.
  EXPECT_EQ(0, manager_.OnIncomingTunnel(
                   nullptr, buzz::Jid(kViewer),
                   "<stream xmlns=\"rk:filemanager\"/>", nullptr));
  EXPECT_EQ(0, manager_.OnIncomingTunnel(nullptr, buzz::Jid(kViewer),
                                         "not xml <", nullptr));
}

// Each item is a web server with threads of its own: an authorised peer
// that opens tunnel after tunnel is held to its share.
TEST_F(FileManagerTest, CapsItemsPerPeer) {
  gate_.Authorize(kViewer);
  gate_.Authorize(kStranger);
  for (size_t i = 0; i < FileManager::kMaxItemsPerPeer; ++i) {
    ASSERT_NE(nullptr, OpenFrom(kViewer, SessionDescription(100 + i)));
    EXPECT_FALSE(LatestDeclined()) << i;
  }
  EXPECT_EQ(FileManager::kMaxItemsPerPeer, manager_.ItemCount());
  ASSERT_NE(nullptr, OpenFrom(kViewer, SessionDescription(200)));
  EXPECT_TRUE(LatestDeclined());
  EXPECT_EQ(FileManager::kMaxItemsPerPeer, manager_.ItemCount());
  // Another authorised peer still has its own share.
  ASSERT_NE(nullptr, OpenFrom(kStranger, SessionDescription(300)));
  EXPECT_FALSE(LatestDeclined());
  EXPECT_EQ(FileManager::kMaxItemsPerPeer + 1, manager_.ItemCount());
  for (size_t i = 0; i < FileManager::kMaxItemsPerPeer; ++i) {
    FileManagerItem* item = manager_.FindManagerItemByTaskID(100 + i);
    ASSERT_NE(nullptr, item);
    EXPECT_TRUE(item->WebSrvRunning());
  }
}

// Sessions that end with the sign-in (the stream dropped, a sign-out) are
// reported ended like one the viewer closed: event 9 for each.
TEST_F(FileManagerTest, ClearingReportsEverySessionEnded) {
  gate_.Authorize(kViewer);
  gate_.Authorize(kStranger);
  ASSERT_NE(nullptr, OpenFrom(kViewer, SessionDescription(51)));
  ASSERT_NE(nullptr, OpenFrom(kStranger, SessionDescription(52)));
  ASSERT_EQ(2u, manager_.ItemCount());
  manager_.UninitFileManager();
  EXPECT_EQ(0u, manager_.ItemCount());
  EXPECT_EQ((std::vector<std::tuple<unsigned int, std::string, int>>{
                {51u, kViewer, 9}, {52u, kStranger, 9}}),
            services_.seen());
}

// An upload over an existing file, cut when the viewer's session ends in the
// middle of it: the item's server stores nothing, the old file stays, no
// event 8 is raised, and the session's end is (event 9).
TEST_F(FileManagerTest, UploadCutByTheSessionEndLeavesTheOldFile) {
  rktest::TempFolder root("rk_fm_root");
  rktest::RootGuard guard(root.path());
  ASSERT_TRUE(webserver::WriteFile(root.path() + "up.bin", "old content"));

  gate_.Authorize(kViewer);
  cricket::Session* session = nullptr;
  TestRequestingPipe* pipe = OpenServedSession(43, &session);
  ASSERT_NE(nullptr, pipe);

  int fd = rktest::ConnectLoopback(static_cast<int>(pipe->InnerPort()), 10000);
  ASSERT_GE(fd, 0);
  const std::string part(60000, 'p');
  ASSERT_TRUE(webserver::SendAll(
      fd, "PUT /file/put?path=up.bin HTTP/1.1\r\n"
          "Content-Length: 10000000\r\n\r\n" + part));
  // Every byte sent has reached the item's server (it is in a file there).
  EXPECT_TRUE(PumpUntil(
      [&] {
        return webserver::LargestFileIn(root.path()) >=
               static_cast<int64_t>(part.size());
      },
      4000));

  session->Terminate();
  ASSERT_TRUE(PumpUntil([&] { return manager_.ItemCount() == 0; }));
  close(fd);
  EXPECT_EQ("old content", webserver::ReadFile(root.path() + "up.bin"));
  EXPECT_EQ(std::set<std::string>{"up.bin"},
            webserver::FolderEntries(root.path()));
  EXPECT_EQ((std::vector<std::tuple<unsigned int, std::string, int>>{
                {43u, kViewer, 9}}),
            services_.seen());
}

// The whole session: the viewer's pipe listens once the tunnel is open,
// curl gets and puts through it, the item's server reports events 7 and 8
// from its threads, and the viewer's end of the session deletes the item
// and stops its server (event 9).
TEST_F(FileManagerTest, ServesFilesThroughTheTunnelUntilTheViewerEnds) {
  RK_REQUIRE_PROGRAM("curl");
  rktest::TempFolder root("rk_fm_root");
  rktest::TempFolder local("rk_fm_local");
  rktest::RootGuard guard(root.path());
  const size_t kSize = 3u << 20;
  std::string name = sessionpipe::testing::WritePatternFile(root.path(), kSize);
  std::string upload =
      sessionpipe::testing::WritePatternFile(local.path(), kSize + 1);
  ASSERT_FALSE(name.empty());
  ASSERT_FALSE(upload.empty());

  gate_.Authorize(kViewer);
  cricket::Session* session = nullptr;
  TestRequestingPipe* pipe = OpenServedSession(42, &session);
  ASSERT_NE(nullptr, pipe);
  FileManagerItem* item = manager_.FindManagerItemByTaskID(42);
  ASSERT_NE(nullptr, item);
  EXPECT_EQ(kViewer, item->Jid());
  int server_port = item->WebSrvPort();
  EXPECT_TRUE(item->WebSrvRunning());
  int port = static_cast<int>(pipe->InnerPort());

  auto run = [&](const std::vector<std::string>& args) {
    rktest::PeerProcess curl;
    if (!curl.Start(args)) return -1;
    for (int i = 0; i < 60000 && curl.running(); ++i) PumpOnce(2);
    int status = curl.Wait(5000);
    if (status != 0) fprintf(stderr, "curl: %s\n", curl.Errors().c_str());
    return status;
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string fetched = local.path() + "fetched.bin";
  ASSERT_EQ(0, run({"curl", "-sS", "-f", "--max-time", "60", "-o", fetched,
                    base + "/file/get?path=" + name}));
  EXPECT_EQ(sessionpipe::testing::Sha256File(root.path() + name),
            sessionpipe::testing::Sha256File(fetched));
  ASSERT_EQ(0, run({"curl", "-sS", "-f", "--max-time", "60", "-T",
                    local.path() + upload,
                    base + "/file/put?path=stored.bin"}));
  EXPECT_EQ(sessionpipe::testing::Sha256File(local.path() + upload),
            sessionpipe::testing::Sha256File(root.path() + "stored.bin"));
  // A path out of the root is refused by the item's server.
  EXPECT_NE(0, run({"curl", "-sS", "-f", "--max-time", "20", "-o",
                    local.path() + "escape.bin",
                    base + "/file/get?path=../" + name}));

  EXPECT_EQ((std::vector<std::tuple<unsigned int, std::string, int>>{
                {42u, kViewer, 7}, {42u, kViewer, 8}}),
            services_.seen());

  // The viewer ends the session: the item goes on a later turn of the
  // login thread, and its web server with it.
  session->Terminate();
  ASSERT_TRUE(PumpUntil([&] { return manager_.ItemCount() == 0; }));
  auto events = services_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(9, events.back().event);
  EXPECT_EQ(42u, events.back().id);
  talk_base::PhysicalSocketServer sockets;
  std::unique_ptr<talk_base::Socket> probe(
      sockets.CreateSocket(SOCK_STREAM));
  EXPECT_NE(0, probe->Connect(talk_base::SocketAddress("127.0.0.1",
                                                       server_port)));
}

}  // namespace
