// ctest-labels: core realpeer threads
// The viewer half of the remote file manager against the controlled side of
// this system (its IQ half and tunnel half) over the product's tunnels: two
// signed-in sides on a stanza bus, pseudo-TCP over an in-process link. The
// application's codes in order, a file fetched through the local port by
// this process (as the application does), other local processes closed out
// of both local ports, and what a far side that lies, declines or stays
// silent leads to.

#include "rkcore/src/rkcore/jni/remoteftp/remoteftp.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rkcore/src/rkcore/jni/filemgr/machineroot_testutil.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_testutil.h"
#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/remotefile/filemanager.h"
#include "rkcore/src/rkcore/jni/remoteftp/remoteftpinstance.h"
#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/src/p2p/peerworkhub_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_curltest_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"
#include "talk/session/tunnel/tunneltest_testutil.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "testsupport/forkedpeer.h"
#include "testsupport/loopbacklistener.h"
#include "testsupport/ownnetwork.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace {

using sessionpipe::testing::PumpOnce;
using sessionpipe::testing::PumpUntil;

const char kControlled[] = "controlled@x.test/rk_c";
const char kViewer[] = "viewer@x.test/rk_v";
const char kSecret[] = "secret";

struct Code {
  std::string peer;
  unsigned int id;
  int code;
  int port;  // codes 100 and 10: the port; else 0
  std::string token;  // codes 0 and 101: the token text
};
std::vector<Code>* g_codes = nullptr;

void RecordCode(const char* peer, unsigned int id, int code, void* data) {
  if (g_codes == nullptr) return;
  int port = (code == 100 || code == 10) && data != nullptr
                 ? *static_cast<int*>(data)
                 : 0;
  std::string token = (code == 0 || code == 101) && data != nullptr
                          ? static_cast<const char*>(data)
                          : "";
  g_codes->push_back(
      Code{peer != nullptr ? peer : "", id, code, port, token});
}

class RecordingServices : public ClientServices {
 public:
  int GenVNCTask() override { return 0; }
  void GetAuthCode(std::string& out) override { out = MD5_32(kSecret); }
  int GetVNCSrvPort() override { return 0; }
  void OnXmppRequest(unsigned int, const char*, int, void*, void*) override {}
  int SendMessage(buzz::XmlElement*) override { return 0; }
  int SendMessage(const char*) override { return 0; }
  void OnXmppRemoteFile(unsigned int id, const char*, int event, const char*,
                        const char*) override {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(std::to_string(id) + ":" + std::to_string(event));
  }
  int DisconnectRemoteControl(unsigned int, bool) override { return 0; }
  std::mutex lock;
  std::vector<std::string> events;
};

class RemoteFtpViewerTest : public ::testing::Test {
 protected:
  RemoteFtpViewerTest()
      : viewer_(new cricket::testing::TunnelSide(&pump_, &bus_, kViewer)),
        controlled_(
            new cricket::testing::TunnelSide(&pump_, &bus_, kControlled)) {
    g_codes = &codes_;
    g_lpFuncOnRemoteFileCallback = &RecordCode;
    iq_ = new buzz::XmppIqTaskManager(viewer_->client);
    iq_->Start();
    viewer_hub_.reset(new FakePeerWorkHub(&viewer_services_, viewer_->tunnels.get(), iq_));
    controlled_hub_.reset(
        new FakePeerWorkHub(&controlled_services_, controlled_->tunnels.get(), nullptr));
    viewer_ftp_.reset(new RemoteFtp(viewer_hub_.get()));
    viewer_ftp_->SetIqTaskManager(iq_);
    viewer_ftp_->StartRemoteFtpMgr();
    // The controlled side's own code, checked by its hub; its answers go
    // out as its client sends them.
    RemoteFileRequestProcess::Hooks hooks;
    hooks.check_code = [this](const std::string& peer,
                              const std::string& code) {
      return controlled_hub_->CheckPeerCode(peer, code);
    };
    controlled_ftp_.reset(new RemoteFtp(
        controlled_hub_.get(), hooks, [this](const std::string& text) {
          std::unique_ptr<buzz::XmlElement> stanza(
              buzz::XmlElement::ForStr(text));
          if (stanza) controlled_->client->SendStanza(stanza.get());
          return 0;
        }));
    files_.reset(new FileManager(controlled_hub_.get()));
    files_->InitFileManager(kControlled);
    files_->SetAuthorizedGate(&controlled_ftp_->Gate());
    controlled_->answer = [this](cricket::Session* session,
                                 const std::string& description) {
      controlled_session_ = session;
      controlled_sid_ = session->id();
      files_->OnIncomingTunnel(controlled_->tunnels.get(),
                               buzz::Jid(session->remote_name()), description,
                               session);
    };
  }

  ~RemoteFtpViewerTest() override {
    viewer_ftp_->ClearInstance();
    files_->UninitFileManager();
    for (int i = 0; i < 20; ++i) PumpOnce();
    viewer_->Shutdown();
    controlled_->Shutdown();
    for (int i = 0; i < 20; ++i) PumpOnce();
    viewer_ftp_.reset();
    controlled_ftp_.reset();
    g_lpFuncOnRemoteFileCallback = nullptr;
    g_codes = nullptr;
  }

  // One turn: the controlled side's IQs go to its handler (the client
  // object's chain in the product), or to the test's stand-in for a far
  // side that answers by itself; tunnels are joined once both ends exist.
  void Turn() {
    PumpOnce(2);
    auto& unclaimed = controlled_->client->unclaimed;
    // Not through the process-wide chain: the viewer's registry is in it
    // too, as both sides live in one process here.
    for (auto& stanza : unclaimed) {
      if (far_side_)
        far_side_(stanza.get());
      else
        controlled_ftp_->Filter(stanza.get());
    }
    unclaimed.clear();
    RemoteFtpInstance* instance = viewer_ftp_->FindInstance(kTask);
    if (!joined_ && instance != nullptr && instance->Session() != nullptr &&
        ControlledSessionAlive())
      joined_ = cricket::testing::JoinTunnel(instance->Session(),
                                             controlled_session_);
  }

  // A declined session is gone by now: the test's pointer is stale then.
  bool ControlledSessionAlive() const {
    if (controlled_session_ == nullptr) return false;
    for (const std::string& sid : controlled_->destroyed_sids)
      if (sid == controlled_sid_) return false;
    return true;
  }

  // A turn waits at most 2 ms for work, so the default turns leave a minute
  // or more to what the sides' own threads do: a bound for a hung run only.
  bool TurnUntil(const std::function<bool()>& done, int turns = 30000) {
    for (int i = 0; i < turns && !done(); ++i) Turn();
    return done();
  }

  // An HTTP exchange through a local port made by this process, as the
  // application makes it, while the sides turn: the whole reply, "" when
  // none came in time.
  std::string FetchInProcess(int port, const std::string& request) {
    std::atomic<bool> done{false};
    std::string reply;
    std::thread client([&] {
      reply = webserver::Exchange(port, request, 60000);
      done = true;
    });
    TurnUntil([&] { return done.load(); }, 60000);
    client.join();
    return reply;
  }

  // Another local program sends request to the port from `from` and reads
  // what comes back until the connection ends: '0' closed with nothing
  // answered, 'R' answered, 'x' no connection, 'T' still open after 20 s.
  // The sides turn meanwhile.
  char OtherProcessTries(int port, const std::string& request,
                         const rktest::KeptConnection::Source& from) {
    rktest::ForkedPeer other;
    const char* text = request.data();
    const size_t length = request.size();
    // Only system calls in the child: it is forked from a threaded process.
    EXPECT_TRUE(other.Start([port, text, length, from](int to_test, int) {
      char verdict = 'x';
      int fd = rktest::ConnectLoopbackFrom(from, port, 20000);
      if (fd >= 0) {
        (void)!write(fd, text, length);
        verdict = '0';
        pollfd wait = {fd, POLLIN, 0};
        char buffer[4096];
        for (;;) {
          if (poll(&wait, 1, 20000) <= 0) {
            verdict = 'T';
            break;
          }
          ssize_t n = read(fd, buffer, sizeof(buffer));
          if (n <= 0) break;  // the end, or the connection reset
          verdict = 'R';
        }
      }
      if (fd >= 0) close(fd);
      return write(to_test, &verdict, 1) == 1 ? 0 : 1;
    }));
    int verdict = -1;
    // At least 120 s: the child's own 20 s, and its start from a large
    // sanitized process on a loaded machine.
    for (int i = 0; i < 24000 && verdict < 0; ++i) {
      Turn();
      verdict = other.ReadByte(5);
    }
    other.Stop();
    return verdict < 0 ? '?' : static_cast<char>(verdict);
  }

  std::vector<int> CodeList() const {
    std::vector<int> list;
    for (const Code& c : codes_) list.push_back(c.code);
    return list;
  }
  bool HasCode(int code) const {
    for (const Code& c : codes_)
      if (c.code == code) return true;
    return false;
  }

  static constexpr unsigned int kTask = 4711;

  // First, before anything else is made: the viewer's two local ports are
  // random ones from a range the machine's other connections share, and
  // every other process here is one this test starts.
  bool own_network_ = rktest::EnterOwnNetwork();
  cricket::testing::ScopedLinkedChannelFactory factory_;
  buzz::testing::StanzaBus bus_;
  talk_base::TestTaskPump pump_;
  std::unique_ptr<cricket::testing::TunnelSide> viewer_;
  std::unique_ptr<cricket::testing::TunnelSide> controlled_;
  buzz::XmppIqTaskManager* iq_ = nullptr;  // the viewer client's task tree
  RecordingServices viewer_services_;
  RecordingServices controlled_services_;
  std::unique_ptr<FakePeerWorkHub> viewer_hub_;
  std::unique_ptr<FakePeerWorkHub> controlled_hub_;
  std::unique_ptr<RemoteFtp> viewer_ftp_;
  std::unique_ptr<RemoteFtp> controlled_ftp_;
  std::unique_ptr<FileManager> files_;
  cricket::Session* controlled_session_ = nullptr;
  std::string controlled_sid_;
  bool joined_ = false;
  std::function<void(const buzz::XmlElement*)> far_side_;
  std::vector<Code> codes_;
};

// The whole session as the application sees it: code 0 with the token its
// requests must carry as "auth" (the far side answered an empty one, so it
// is the code's digest, which the far side compares), 3 when the tunnel's
// stream opens, 100 with the local port; this process fetches a file
// through that port; closing ends both sides (event 9 here and there,
// code 5) and the far side's item.
TEST_F(RemoteFtpViewerTest, OpensFetchesAndCloses) {
  rktest::TempFolder root("rk_rftp_root");
  rktest::TempFolder local("rk_rftp_local");
  rktest::RootGuard guard(root.path());
  std::string name =
      sessionpipe::testing::WritePatternFile(root.path(), 1u << 20);
  ASSERT_FALSE(name.empty());

  EXPECT_EQ(-1, viewer_ftp_->NewFtpInstance(kTask, kControlled, kSecret));
  ASSERT_TRUE(TurnUntil([this] { return HasCode(100) || HasCode(5); }));
  ASSERT_EQ((std::vector<int>{0, 3, 100}), CodeList());
  EXPECT_EQ(kControlled, codes_[0].peer);
  EXPECT_EQ(kTask, codes_[0].id);
  EXPECT_EQ(MD5_32(kSecret), codes_[0].token);
  int port = codes_[2].port;
  ASSERT_GT(port, 0);
  EXPECT_TRUE(controlled_ftp_->Gate().IsAuthorized(kViewer));
  ASSERT_NE(nullptr, files_->FindManagerItemByTaskID(kTask));
  std::string sid;
  EXPECT_TRUE(viewer_ftp_->FindSessionIdByTaskId(kTask, sid));
  EXPECT_FALSE(sid.empty());

  std::string reply = FetchInProcess(
      port, "GET /file/get?path=" + name + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(200, webserver::StatusOf(reply));
  std::string fetched = local.path() + "fetched.bin";
  ASSERT_TRUE(webserver::WriteFile(fetched, webserver::BodyOf(reply)));
  EXPECT_EQ(sessionpipe::testing::Sha256File(root.path() + name),
            sessionpipe::testing::Sha256File(fetched));

  EXPECT_EQ(0, viewer_ftp_->DeleteFtpInstance(kTask));
  EXPECT_EQ(0, viewer_ftp_->DeleteFtpInstance(kTask));  // nothing left
  ASSERT_TRUE(TurnUntil([this] {
    return viewer_ftp_->InstanceCount() == 0 && files_->ItemCount() == 0;
  }));
  EXPECT_EQ(5, codes_.back().code);
  std::lock_guard<std::mutex> hold(viewer_services_.lock);
  EXPECT_EQ(std::vector<std::string>{std::to_string(kTask) + ":9"},
            viewer_services_.events);
}

// Both local ports of a session reach the far folder without the code: the
// viewer's, which the application fetches through, and the far side's file
// server, which the far side's pipe connects to. Another local program that
// connects to either, to fetch or to store, is closed before anything is
// read or answered, and the session's own exchanges go on; so too when it
// connects from the address of one of this process's connections to
// elsewhere, which Linux lets another process's connect() share.
TEST_F(RemoteFtpViewerTest, OtherProcessesAreClosedOutOfBothPorts) {
  rktest::TempFolder root("rk_rftp_root");
  rktest::TempFolder local("rk_rftp_local");
  rktest::RootGuard guard(root.path());
  std::string name =
      sessionpipe::testing::WritePatternFile(root.path(), 256u * 1024);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(-1, viewer_ftp_->NewFtpInstance(kTask, kControlled, kSecret));
  ASSERT_TRUE(TurnUntil([this] { return HasCode(100) || HasCode(5); }));
  ASSERT_EQ((std::vector<int>{0, 3, 100}), CodeList());
  const int viewer_port = codes_[2].port;
  ASSERT_GT(viewer_port, 0);
  FileManagerItem* item = files_->FindManagerItemByTaskID(kTask);
  ASSERT_NE(nullptr, item);
  const int server_port = item->WebSrvPort();
  ASSERT_GT(server_port, 0);

  const std::string get = "GET /file/get?path=" + name + " HTTP/1.0\r\n\r\n";
  const std::string put =
      "PUT /file/put?path=intruder.bin HTTP/1.0\r\nContent-Length: 5\r\n\r\n"
      "hello";
  const std::string own = sessionpipe::testing::Sha256File(root.path() + name);
  rktest::KeptConnection kept;
  ASSERT_TRUE(kept.ok());
  struct Try {
    int port;
    const std::string* request;
    rktest::KeptConnection::Source from;
  };
  std::vector<Try> tries;
  for (int port : {viewer_port, server_port})
    for (const std::string* request : {&get, &put})
      for (const rktest::KeptConnection::Source& from : kept.RacerSources())
        tries.push_back({port, request, from});
  for (const Try& t : tries) {
    SCOPED_TRACE((t.port == viewer_port ? "viewer port " : "server port ") +
                 t.request->substr(0, 4) + "from " + t.from.name);
    EXPECT_EQ('0', OtherProcessTries(t.port, *t.request, t.from));
    struct stat st;
    EXPECT_NE(0, stat((root.path() + "intruder.bin").c_str(), &st));
    // The session carries on: this process still fetches through its port.
    std::string reply = FetchInProcess(viewer_port, get);
    EXPECT_EQ(200, webserver::StatusOf(reply));
    ASSERT_TRUE(webserver::WriteFile(local.path() + "fetched.bin",
                                     webserver::BodyOf(reply)));
    EXPECT_EQ(own,
              sessionpipe::testing::Sha256File(local.path() + "fetched.bin"));
  }
  // Only the session's own fetches reached the far side's file server.
  std::lock_guard<std::mutex> hold(controlled_services_.lock);
  EXPECT_EQ(
      std::vector<std::string>(tries.size(), std::to_string(kTask) + ":7"),
      controlled_services_.events);
}

// What the far side answers decides alone whether a tunnel is opened: a
// wrong code, an answer in another case, an empty or absent answer, an
// oversized token all end the session with their code and open nothing.
TEST_F(RemoteFtpViewerTest, AnswersThatOpenNothing) {
  struct {
    const char* code;
    std::string query;  // the far side's answer; "" = the real controlled side
    int want;
  } cases[] = {
      {"wrong", "", -2},
      {kSecret, "<query xmlns=\"rk:filemanager\" ret=\"Authorized\"/>", 103},
      {kSecret, "<query xmlns=\"rk:filemanager\"/>", 103},
      {kSecret, "", 0},  // placeholder replaced below
  };
  cases[3].query = "<query xmlns=\"rk:filemanager\" ret=\"authorized\"><token>" +
                   std::string(RemoteFtpInstance::kMaxTokenLength + 1, 'a') +
                   "</token></query>";
  cases[3].want = 103;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    codes_.clear();
    std::string answer = c.query;
    if (answer.empty()) {
      far_side_ = nullptr;
    } else {
      far_side_ = [this, answer](const buzz::XmlElement* stanza) {
        std::string text = "<iq xmlns=\"jabber:client\" type=\"result\" id=\"" +
                           stanza->Attr(buzz::QN_ID) + "\" to=\"" +
                           stanza->Attr(buzz::QN_FROM) + "\">" + answer +
                           "</iq>";
        std::unique_ptr<buzz::XmlElement> reply(buzz::XmlElement::ForStr(text));
        ASSERT_TRUE(reply != nullptr);
        controlled_->client->SendStanza(reply.get());
      };
    }
    viewer_ftp_->NewFtpInstance(kTask, kControlled, c.code);
    ASSERT_TRUE(TurnUntil([this] { return !codes_.empty(); }));
    ASSERT_TRUE(TurnUntil([this] { return viewer_ftp_->InstanceCount() == 0; }));
    for (int i = 0; i < 20; ++i) Turn();
    EXPECT_EQ(c.want, codes_.front().code);
    EXPECT_FALSE(HasCode(0));
    EXPECT_TRUE(controlled_->incoming.empty());
  }
}

// A far side that declines the tunnel (here: the gate forgot the viewer
// between the answer and the tunnel) ends the session with code 5; it is
// not left connecting.
TEST_F(RemoteFtpViewerTest, DeclinedTunnelEndsTheSession) {
  far_side_ = [this](const buzz::XmlElement* stanza) {
    controlled_ftp_->Filter(stanza);
    controlled_ftp_->Gate().Clear();
  };
  viewer_ftp_->NewFtpInstance(kTask, kControlled, kSecret);
  ASSERT_TRUE(TurnUntil([this] { return HasCode(5); }));
  EXPECT_EQ(0, codes_.front().code);
  EXPECT_FALSE(HasCode(100));
  ASSERT_TRUE(TurnUntil([this] { return viewer_ftp_->InstanceCount() == 0; }));
  EXPECT_EQ(0u, files_->ItemCount());
}

// The key forms, the description, and closing before any answer.
TEST_F(RemoteFtpViewerTest, KeysDescriptionAndEarlyClose) {
  const std::string digest = MD5_32("x");
  struct {
    const char* code;
    std::string key;
  } cases[] = {{"", ""}, {"secret", MD5_32("secret")}, {digest.c_str(), digest},
               {"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ",
                "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"}};
  for (const auto& c : cases) {
    RemoteFtpInstance instance(9, nullptr, nullptr);
    instance.InitFtpInstance(kControlled, c.code);
    EXPECT_EQ(c.key, instance.Key()) << c.code;
    EXPECT_EQ("<filemanager xmlns=\"rk:filemanager\" id=\"9\"><token" +
                  (c.key.empty() ? std::string("/>")
                                 : ">" + c.key + "</token>") +
                  "</filemanager>",
              instance.GetSessionDescription());
  }
  // No answer ever comes; the application closes: event 9, code 5.
  far_side_ = [](const buzz::XmlElement*) {};
  viewer_ftp_->NewFtpInstance(kTask, kControlled, kSecret);
  for (int i = 0; i < 20; ++i) Turn();
  EXPECT_TRUE(codes_.empty());
  EXPECT_EQ(-1, viewer_ftp_->SessionPipeOperate(kTask + 1, "terminate", "0", "0"));
  EXPECT_EQ(0, viewer_ftp_->SessionPipeOperate(kTask, "terminate", "1", "0"));
  viewer_ftp_->DeleteFtpInstance(kTask);
  ASSERT_TRUE(TurnUntil([this] { return viewer_ftp_->InstanceCount() == 0; }));
  for (int i = 0; i < 5; ++i) Turn();
  EXPECT_EQ(std::vector<int>{5}, CodeList());
  // Without a tunnel client nothing is opened and nothing reported.
  FakePeerWorkHub idle(&viewer_services_, nullptr, nullptr);
  RemoteFtp unready(&idle);
  EXPECT_EQ(-1, unready.NewFtpInstance(1, kControlled, kSecret));
  EXPECT_EQ(0u, unready.InstanceCount());
}

}  // namespace
