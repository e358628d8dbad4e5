// The request items and the manager over a signed-in client on a fake
// socket: offers, answers, probes, tokens, the IQ handler's table, the
// registries, the per-peer cap on offers and which incoming tunnel a
// request may serve.
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransmanager.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filerequestitem.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetrans_testutil.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"
#include "talk/base/thread.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/xmppclient_testutil.h"
#include "testsupport/tempfolder.h"

namespace {

using buzz::XmlElement;
using filetranstest::RecordingClient;

const char kMe[] = "alice@rokva.test/rk_test";
const char kBob[] = "bob@rokva.test/rk_b";

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.SignIn();
    iq_ = new buzz::XmppIqTaskManager(fixture_.client);
    iq_->Start();
    manager_.reset(new FileTransManager(nullptr, nullptr));
    manager_->SetClient(&client_);
    manager_->SetP2PSessionManager(nullptr);
    manager_->SetIqTaskManager(iq_);
    Pump();
    fixture_.socket->TakeWritten();
  }
  void TearDown() override { manager_.reset(); }
  void Pump() {
    for (int i = 0; i < 5; ++i)
      talk_base::Thread::Current()->ProcessMessages(10);
  }
  std::string Written() {
    Pump();
    return fixture_.socket->TakeWritten();
  }
  // An iq as the server hands it over, offered to the manager's handler.
  bool Offer(const std::string& iq) {
    std::unique_ptr<XmlElement> stanza(XmlElement::ForStr(iq));
    EXPECT_TRUE(stanza) << iq;
    return stanza && manager_->Filter(stanza.get());
  }
  static std::string OfferIq(const std::string& from, const std::string& id,
                             const std::string& src = "C:\\x\\f.txt",
                             const std::string& size = "10") {
    return "<iq xmlns='jabber:client' type='set' id='o" + id + "' from='" +
           from + "'><rk xmlns='rk:file' act='send' type='file' id='" + id +
           "'><name>f.txt</name><src>" + src + "</src><size>" + size +
           "</size></rk></iq>";
  }
  static std::string IdOf(const std::string& sent) {
    return filetranstest::LastIqId(sent);
  }

  buzz::testing::FakeClientFixture fixture_;
  buzz::XmppIqTaskManager* iq_ = nullptr;  // owned by the task tree
  RecordingClient client_{kMe};
  std::unique_ptr<FileTransManager> manager_;
  rktest::TempFolder dir_{"filetransmgr"};
};

// What the IQ handler claims and what it registers.
TEST_F(ManagerTest, FilterTable) {
  struct Row {
    const char* what;
    std::string stanza;
    bool claimed;
    size_t requests;  // registered afterwards
  } rows[] = {
      {"not an iq",
       "<message xmlns='jabber:client'><rk xmlns='rk:file' act='send'/>"
       "</message>",
       false, 0},
      {"iq without rk", "<iq xmlns='jabber:client' type='set'><x/></iq>", false,
       0},
      {"rk in another namespace",
       "<iq xmlns='jabber:client' type='set'><rk xmlns='rk:other' act='send'/>"
       "</iq>",
       false, 0},
      {"an offer", OfferIq(kBob, "5"), true, 1},
      {"download request: swallowed",
       "<iq xmlns='jabber:client' type='set' from='b@d/x'><rk xmlns='rk:file' "
       "act='download' type='file' id='6' entry='ftp'><name>n</name><src>s"
       "</src><dest>d</dest><size>0</size></rk></iq>",
       true, 0},
      {"offer without name",
       "<iq xmlns='jabber:client' type='set'><rk xmlns='rk:file' act='send' "
       "type='file' id='7'><src>s</src><size>1</size></rk></iq>",
       true, 0},
      {"offer of another type",
       "<iq xmlns='jabber:client' type='set'><rk xmlns='rk:file' act='send' "
       "type='folder' id='8'><name>n</name><src>s</src><size>1</size></rk>"
       "</iq>",
       true, 0},
      {"offer without id",
       "<iq xmlns='jabber:client' type='set'><rk xmlns='rk:file' act='send' "
       "type='file'><name>n</name><src>s</src><size>1</size></rk></iq>",
       true, 0},
      {"cancel without id",
       "<iq xmlns='jabber:client' type='set'><rk xmlns='rk:file' "
       "act='cancel'/></iq>",
       true, 0},
      {"an accept answer arriving unasked",
       "<iq xmlns='jabber:client' type='result'><rk xmlns='rk:file' "
       "act='accept' id='5'/></iq>",
       true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    manager_->ClearItems();
    client_.states.clear();
    EXPECT_EQ(row.claimed, Offer(row.stanza));
    EXPECT_EQ(row.requests, manager_->RequestCount());
    // A registered offer is announced with its id and state 0.
    EXPECT_EQ(row.requests, client_.states.size());
  }
  EXPECT_TRUE(Written().empty());  // nothing is ever answered by the handler
}

// An incoming offer is filed as the sender said; numbers that are not
// numbers become 0; two offers with one id make two requests, and the
// answers act on the older; the peer's cancel reports 15.
TEST_F(ManagerTest, IncomingOffersAndTheirAnswers) {
  ASSERT_TRUE(Offer(OfferIq(kBob, "4294967295", "C:\\a\\b.doc", "12345")));
  FileRequestItem* item = nullptr;
  ASSERT_TRUE(manager_->FindSendFileRequestByID(4294967295u, &item));
  EXPECT_EQ(kBob, item->GetPeerJID());
  EXPECT_EQ("C:\\a\\b.doc", item->GetSrcFile());
  EXPECT_EQ(12345u, item->GetFileLength());
  EXPECT_EQ("o4294967295", item->GetIQID());
  EXPECT_FALSE(item->IsSender());

  ASSERT_TRUE(Offer(OfferIq(kBob, "9", "s", "lots")));
  ASSERT_TRUE(manager_->FindSendFileRequestByID(9, &item));
  EXPECT_EQ(0u, item->GetFileLength());
  ASSERT_TRUE(Offer(OfferIq("carol@rokva.test/rk_c", "9", "s2", "1")));
  EXPECT_EQ(3u, manager_->RequestCount());

  EXPECT_EQ(0, manager_->RefuseSendFileRequest(9));
  std::string sent = Written();
  EXPECT_NE(std::string::npos, sent.find("act=\"refuse\"")) << sent;
  EXPECT_NE(std::string::npos, sent.find("to=\"" + std::string(kBob))) << sent;
  ASSERT_TRUE(manager_->FindSendFileRequestByID(9, &item));
  EXPECT_EQ("s2", item->GetSrcFile());
  EXPECT_EQ(0, manager_->CancelSendFileRequest(9));
  EXPECT_NE(std::string::npos, Written().find("act=\"noanswer\""));
  EXPECT_EQ(-1, manager_->RefuseSendFileRequest(9));
  EXPECT_EQ(-1, manager_->CancelSendFileRequest(9));
  EXPECT_EQ(-1, manager_->AcceptSendFileRequest(9, "/x"));
  // Arrival is announced (state 0); refusing reports no state.
  EXPECT_EQ(std::vector<int>({0, 0}), client_.StatesOf(9));

  ASSERT_TRUE(Offer("<iq xmlns='jabber:client' type='set' from='" +
                    std::string(kBob) +
                    "'><rk xmlns='rk:file' act='cancel' id='4294967295'/></iq>"));
  EXPECT_EQ(std::vector<int>({0, 15}), client_.StatesOf(4294967295u));
  EXPECT_EQ(0u, manager_->RequestCount());
}

// A peer cannot fill this client's memory with offers: each account keeps
// at most kMaxOffersPerPeer waiting, whatever resources it uses; other
// peers are not shut out by it.
TEST_F(ManagerTest, IncomingOffersAreCappedPerPeer) {
  for (int i = 0; i < 1000; ++i) {
    std::string from = "mallory@rokva.test/r" + std::to_string(i % 7);
    ASSERT_TRUE(Offer(OfferIq(from, std::to_string(i + 1))));
  }
  EXPECT_EQ(FileTransManager::kMaxOffersPerPeer, manager_->RequestCount());
  ASSERT_TRUE(Offer(OfferIq(kBob, "5000")));
  EXPECT_TRUE(manager_->FindSendFileRequestByID(5000, nullptr));
  // Answering one makes room for one more.
  EXPECT_EQ(0, manager_->RefuseSendFileRequest(1));
  ASSERT_TRUE(Offer(OfferIq("mallory@rokva.test/r9", "6000")));
  EXPECT_TRUE(manager_->FindSendFileRequestByID(6000, nullptr));
  ASSERT_TRUE(Offer(OfferIq("mallory@rokva.test/r9", "6001")));
  EXPECT_FALSE(manager_->FindSendFileRequestByID(6001, nullptr));
}

// An own offer to a full JID goes out at once (state 5); an equal offer
// waiting for its answer is not sent twice (101); accept moves the item to
// 6 and lets the same offer be made again; refuse and other answers end it.
TEST_F(ManagerTest, OwnOfferAndItsAnswers) {
  const std::string path = dir_.path() + "offer.bin";
  filetranstest::WritePattern(path, 1234);
  EXPECT_EQ(0, manager_->NewSendFileReqeust(1, kBob, path.c_str()));
  std::string sent = Written();
  EXPECT_NE(std::string::npos, sent.find("<size>1234</size>")) << sent;
  std::string iq_id = IdOf(sent);
  EXPECT_EQ(101, manager_->NewSendFileReqeust(2, kBob, path.c_str()));
  EXPECT_TRUE(Written().empty());
  EXPECT_EQ(std::vector<int>({5}), client_.StatesOf(1));

  fixture_.socket->Receive("<iq type='result' from='" + std::string(kBob) +
                           "' id='" + iq_id +
                           "'><rk xmlns='rk:file' act='accept' id='1'><token>"
                           "TOKEN</token><dest>/in/offer.bin</dest></rk></iq>");
  Pump();
  EXPECT_EQ(std::vector<int>({5, 6}), client_.StatesOf(1));
  FileRequestItem* item = nullptr;
  ASSERT_TRUE(manager_->FindSendFileRequestByID(1, &item));
  EXPECT_EQ("TOKEN", item->GetToken());
  EXPECT_EQ("/in/offer.bin", item->GetDestFile());
  EXPECT_TRUE(manager_->FindSendFileRequestByToken("TOKEN", nullptr));

  struct Row {
    const char* answer;
    int state;
  } rows[] = {
      {"<rk xmlns='rk:file' act='refuse' id='3'/>", 7},
      {"<rk xmlns='rk:file' act='noanswer' id='3'/>", 8},
      {"<other/>", 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    client_.states.clear();
    EXPECT_EQ(0, manager_->NewSendFileReqeust(3, kBob, path.c_str()));
    std::string id = IdOf(Written());
    fixture_.socket->Receive("<iq type='result' from='" + std::string(kBob) +
                             "' id='" + id + "'>" + row.answer + "</iq>");
    Pump();
    EXPECT_EQ(std::vector<int>({5, row.state}), client_.StatesOf(3));
    EXPECT_FALSE(manager_->FindSendFileRequestByID(3, nullptr));
  }
  // An IQ error ends it too.
  client_.states.clear();
  EXPECT_EQ(0, manager_->NewSendFileReqeust(4, kBob, path.c_str()));
  fixture_.socket->Receive("<iq type='error' from='" + std::string(kBob) +
                           "' id='" + IdOf(Written()) + "'/>");
  Pump();
  EXPECT_EQ(std::vector<int>({5, 8}), client_.StatesOf(4));
}

// A bare account number is probed at the service's domain; the offer goes
// to the product's resource the probe finds, under which the item is then
// filed; a probe with no product resource ends the request as offline.
TEST_F(ManagerTest, BarePeerIsProbedFirst) {
  const std::string path = dir_.path() + "probe.bin";
  filetranstest::WritePattern(path, 10);
  EXPECT_EQ(1, manager_->NewSendFileReqeust(1, "1234567", path.c_str()));
  std::string sent = Written();
  EXPECT_NE(std::string::npos, sent.find("to=\"1234567@rokva.test\"")) << sent;
  size_t u = sent.find("<u xmlns=\"ovra:probe\">");
  ASSERT_NE(std::string::npos, u) << sent;
  std::string nonce = sent.substr(u + 22, sent.find('<', u + 22) - u - 22);
  fixture_.socket->Receive(
      "<presence from='1234567@rokva.test' type='probe'><u xmlns='ovra:probe'>" +
      nonce +
      "</u><items xmlns='ovra:probe'><item jid='1234567@rokva.test/pc'/>"
      "<item jid='1234567@rokva.test/rk_9'/></items></presence>");
  Pump();
  sent = Written();
  EXPECT_NE(std::string::npos, sent.find("to=\"1234567@rokva.test/rk_9\"")) << sent;
  EXPECT_EQ(std::vector<int>({1, 5}), client_.StatesOf(1));
  FileRequestItem* item = nullptr;
  ASSERT_TRUE(manager_->FindSendFileRequestByID(1, &item));
  EXPECT_EQ("1234567@rokva.test/rk_9", item->GetPeerJID());
  // The same offer to the bare number is not a duplicate any more.
  EXPECT_EQ(1, manager_->NewSendFileReqeust(2, "1234567", path.c_str()));
  sent = Written();
  u = sent.find("<u xmlns=\"ovra:probe\">");
  ASSERT_NE(std::string::npos, u) << sent;
  nonce = sent.substr(u + 22, sent.find('<', u + 22) - u - 22);
  fixture_.socket->Receive(
      "<presence from='1234567@rokva.test' type='probe'><u xmlns='ovra:probe'>" +
      nonce + "</u><items xmlns='ovra:probe'><item jid='1234567@rokva.test/x'/>"
              "</items></presence>");
  Pump();
  EXPECT_EQ(std::vector<int>({1, 3}), client_.StatesOf(2));
  EXPECT_FALSE(manager_->FindSendFileRequestByID(2, nullptr));
}

// Without an IQ request manager nothing can be sent: the probe fails (2),
// the offer fails (8); both stay filed.
TEST_F(ManagerTest, SendFailuresStayFiled) {
  manager_->SetIqTaskManager(nullptr);
  EXPECT_EQ(-1, manager_->NewSendFileReqeust(1, "1234567", "/nope"));
  EXPECT_EQ(-1, manager_->NewSendFileReqeust(2, kBob, "/nope"));
  EXPECT_EQ(std::vector<int>({1, 2}), client_.StatesOf(1));
  EXPECT_EQ(std::vector<int>({5, 8}), client_.StatesOf(2));
  EXPECT_EQ(2u, manager_->RequestCount());
}

// The token ties sender, receiver, both paths and the size, in any length.
TEST_F(ManagerTest, ItemToken) {
  std::string long_path(5000, 'p');
  struct Row {
    const char* what;
    std::string src, dest;
    unsigned long length;
    bool made;
    std::string text;
  } rows[] = {
      {"usual", "C:\\a.txt", "/in/a.txt", 10, true,
       "bob|alice|C:\\a.txt|/in/a.txt|10|"},
      {"long paths are not cut", long_path, long_path, 4000000000ul, true,
       "bob|alice|" + long_path + "|" + long_path + "|4000000000|"},
      {"size 0", "C:\\a.txt", "/in/a.txt", 0, false, ""},
      {"no destination", "C:\\a.txt", "", 10, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FileRequestItem item(nullptr, 1, kBob, row.src, true, row.length);
    item.SetClient(&client_);
    item.SetDestFile(row.dest);
    std::string token = "unchanged";
    EXPECT_EQ(row.made, item.CreateItemToken(token));
    EXPECT_EQ(row.made ? MD5_32(row.text) : "unchanged", token);
  }
  // The offering side's view swaps the two accounts.
  FileRequestItem own(nullptr, 1, kBob, "C:\\a.txt", false, 10);
  own.SetClient(&client_);
  own.SetDestFile("/in/a.txt");
  std::string token;
  ASSERT_TRUE(own.CreateItemToken(token));
  EXPECT_EQ(MD5_32("alice|bob|C:\\a.txt|/in/a.txt|10|"), token);
}

// Only this side's own accepted request, made with the tunnel's opener,
// carrying the same non-empty token and running the right way, accepts an
// incoming tunnel.
TEST_F(ManagerTest, WhichTunnelARequestAccepts) {
  const std::string path = dir_.path() + "mine.bin";
  filetranstest::WritePattern(path, 10);
  ASSERT_EQ(0, manager_->NewSendFileReqeust(1, kBob, path.c_str()));
  std::string id = IdOf(Written());
  fixture_.socket->Receive("<iq type='result' from='" + std::string(kBob) +
                           "' id='" + id +
                           "'><rk xmlns='rk:file' act='accept' id='1'><token>"
                           "TK</token><dest>/in/x</dest></rk></iq>");
  Pump();
  ASSERT_TRUE(Offer(OfferIq(kBob, "2", "/etc/passwd", "10")));
  ASSERT_TRUE(Offer(OfferIq(kBob, "3", "/etc/passwd", "10")));
  ASSERT_EQ(0, manager_->NewSendFileReqeust(4, kBob, path.c_str()));  // waits

  struct Row {
    const char* what;
    unsigned int id;
    std::string initiator;
    std::string token;
    bool sending;
    bool accepted;
  } rows[] = {
      {"own accepted offer", 1, kBob, "TK", true, true},
      {"another opener", 1, "bob@rokva.test/rk_other", "TK", true, false},
      {"another token", 1, kBob, "TK2", true, false},
      {"empty token", 1, kBob, "", true, false},
      {"wrong way", 1, kBob, "TK", false, false},
      {"another id", 7, kBob, "TK", true, false},
      {"a peer's offer (send)", 2, kBob, "", true, false},
      {"a peer's offer (recv)", 2, kBob, "", false, false},
      {"an offer still waiting, no token", 4, kBob, "", true, false},
      {"an offer still waiting, made-up token", 4, kBob, "TK", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.accepted,
              manager_->AcceptableRequest(row.id, row.initiator, row.token,
                                          row.sending, nullptr) != nullptr);
  }
  // An offer still waiting takes a tunnel whose token is the one its accept
  // will carry for the receiver's path, and no other.
  FileRequestItem* waiting = nullptr;
  ASSERT_TRUE(manager_->FindSendFileRequestByID(4, &waiting));
  const std::string right = MD5_32("alice|bob|" + path + "|/in/y|10|");
  EXPECT_EQ(right, waiting->ExpectedToken("/in/y"));
  std::string dest = "/in/y";
  EXPECT_EQ(waiting, manager_->AcceptableRequest(4, kBob, right, true, &dest));
  EXPECT_EQ(nullptr, manager_->AcceptableRequest(4, kBob, right, false, &dest));
  EXPECT_EQ(nullptr, manager_->AcceptableRequest(4, "bob@rokva.test/rk_x",
                                                 right, true, &dest));
  dest = "/in/other";
  EXPECT_EQ(nullptr, manager_->AcceptableRequest(4, kBob, right, true, &dest));
  // The stream of a refused tunnel is deleted; nothing is filed.
  filetranstest::ScriptedStream* stream = new filetranstest::ScriptedStream();
  EXPECT_EQ(FileTransManager::kNoRequest,
            manager_->OnSetFileStreamIncoming(2, stream, nullptr, "", "/etc/passwd",
                                              true, 10));
  EXPECT_EQ(0, filetranstest::ScriptedStream::live());
  EXPECT_EQ(0u, manager_->TransferCount());
}

// Terminate before a transfer exists tells the peer: an own offer is
// withdrawn, a peer's offer refused; the request goes either way.
TEST_F(ManagerTest, TerminateBeforeTheTransfer) {
  const std::string path = dir_.path() + "t.bin";
  filetranstest::WritePattern(path, 10);
  ASSERT_EQ(0, manager_->NewSendFileReqeust(1, kBob, path.c_str()));
  Written();
  ASSERT_TRUE(Offer(OfferIq(kBob, "2")));
  EXPECT_EQ(0, manager_->TerminateFileTrans(1, 0));
  std::string sent = Written();
  EXPECT_NE(std::string::npos, sent.find("act=\"cancel\"")) << sent;
  EXPECT_EQ(0, manager_->TerminateFileTrans(2, 0));
  sent = Written();
  EXPECT_NE(std::string::npos, sent.find("act=\"refuse\"")) << sent;
  EXPECT_NE(std::string::npos, sent.find("id=\"o2\"")) << sent;
  EXPECT_EQ(0u, manager_->RequestCount());
  EXPECT_EQ(0, manager_->TerminateFileTrans(99, 0));
}

// Destroying one request among several removes exactly that one; a release
// message for an item already gone does nothing.
TEST_F(ManagerTest, RegistryRemovesExactlyTheItemThatGoes) {
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(Offer(OfferIq(kBob, std::to_string(i))));
  FileRequestItem* middle = nullptr;
  ASSERT_TRUE(manager_->FindSendFileRequestByID(2, &middle));
  manager_->ReleaseFileRequestItem(middle);
  manager_->ReleaseFileRequestItem(middle);
  Pump();
  EXPECT_EQ(2u, manager_->RequestCount());
  EXPECT_TRUE(manager_->FindSendFileRequestByID(1, nullptr));
  EXPECT_FALSE(manager_->FindSendFileRequestByID(2, nullptr));
  EXPECT_TRUE(manager_->FindSendFileRequestByID(3, nullptr));
  manager_->DelSendFileReqeust(3);
  EXPECT_EQ(1u, manager_->RequestCount());
}

}  // namespace
