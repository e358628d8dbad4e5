// File-share browsing over a signed-in client on a fake socket: every
// command's stanza byte for byte, the password check, answers and their
// codes, acknowledgements, the probe path, and the registry.
#include "rkcore/src/rkcore/jni/remotefile/remotefilemanager.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetrans_testutil.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/base/thread.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/xmppclient_testutil.h"

namespace {

using buzz::FileShareRequestTask;
using buzz::XmlElement;

// One call to the remote-file callback. The data is copied into text because the pointer handed
// over lives only for the call.
struct Report {
  std::string peer;
  unsigned int id;
  int code;
  std::string data;
};
// Points at the running fixture's vector; while null, callbacks are ignored.
std::vector<Report>* g_reports = nullptr;

// Installed as g_lpFuncOnRemoteFileCallback; a null data pointer is stored as empty text.
void RecordResponse(const char* peer, unsigned int id, int code, void* data) {
  if (g_reports != nullptr)
    g_reports->push_back(Report{peer, id, code,
                                data != nullptr ? static_cast<char*>(data) : ""});
}

// The query a command sends, printed without the iq around it.
std::string QueryOf(int command, const std::string& param) {
  // Built with a null task manager and never sent, only to render its stanza. Trade id 3 and the
  // fixed digest appear in every expected row.
  FileShareRequestTask task(nullptr, command, 3, "b@d.test/rk_b");
  task.SetPwdMD5("0123456789abcdef");
  task.SetParam(param);
  std::unique_ptr<XmlElement> iq(task.QuerySendStanza());
  // The first child of the iq is the query element that the table compares.
  return iq->FirstElement()->Str();
}

TEST(FileShareRequestTask, EveryCommandOnTheWire) {
  // The trailing D element that most rows expect, with an empty path.
  const std::string d = "<D path=\"\" size=\"0\" objs=\"0\" ctm=\"0\" mtm=\"0\" type=\"D\"/>";
  struct Row {
    int command;
    const char* param;
    std::string query;
  } rows[] = {
      {0, "",
       "<query xmlns=\"ovra:files:share\"><u>&lt;FAuth Cmd=\"PwdAuth\" "
       "AuthoPWD=\"0123456789abcdef\" TradeId=\"3\"/&gt;</u>" + d + "</query>"},
      {1, "",
       "<query xmlns=\"ovra:files:share\"><u>&lt;FRemote Cmd=\"Begin\" "
       "AuthoPWD=\"0123456789abcdef\" TradeId=\"3\"&gt;&lt;RemoteFiles&gt;Begin"
       "&lt;/RemoteFiles&gt;&lt;/FRemote&gt;</u>" + d + "</query>"},
      {2, "",
       "<query xmlns=\"ovra:files:share\"><u>&lt;FRemote Cmd=\"GetRemoteDir\" "
       "AuthoPWD=\"0123456789abcdef\" TradeId=\"3\"&gt;&lt;RemoteFiles&gt;"
       "&lt;FilePath Type=\"MyComputer\"&gt;MyComputer&lt;/FilePath&gt;"
       "&lt;/RemoteFiles&gt;&lt;/FRemote&gt;</u><D path=\"MyComputer\" "
       "size=\"0\" objs=\"0\" ctm=\"0\" mtm=\"0\" type=\"D\"/></query>"},
      {3, "C:",
       "<query xmlns=\"ovra:files:share\"><u>&lt;FRemote Cmd=\"GetRemoteDir\" "
       "AuthoPWD=\"0123456789abcdef\" TradeId=\"3\"&gt;&lt;RemoteFiles&gt;"
       "&lt;FilePath Type=\"Disk\"&gt;C:&lt;/FilePath&gt;&lt;/RemoteFiles&gt;"
       "&lt;/FRemote&gt;</u>" + d + "</query>"},
      {4, "C:\\a&b",
       "<query xmlns=\"ovra:files:share\"><u>&lt;FRemote Cmd=\"GetRemoteDir\" "
       "AuthoPWD=\"0123456789abcdef\" TradeId=\"3\"&gt;&lt;RemoteFiles&gt;"
       "&lt;FilePath Type=\"Folder\"&gt;C:\\a&amp;amp;b&lt;/FilePath&gt;"
       "&lt;/RemoteFiles&gt;&lt;/FRemote&gt;</u>" + d + "</query>"},
      {5, "C:\\dir\\file.txt",
       "<query xmlns=\"ovra:files:share\"><u>&lt;FRemote Cmd=\"Del\" "
       "AuthoPWD=\"0123456789abcdef\" TradeId=\"3\"&gt;&lt;RemoteFiles "
       "Path=\"C:\\dir\"&gt;&lt;FilePath&gt;file.txt&lt;/FilePath&gt;"
       "&lt;/RemoteFiles&gt;&lt;/FRemote&gt;</u><D path=\"C:\\dir\" size=\"0\" "
       "objs=\"0\" ctm=\"0\" mtm=\"0\" type=\"D\"/></query>"},
      {5, "nobackslash",
       "<query xmlns=\"ovra:files:share\"><u>&lt;FRemote Cmd=\"Del\" "
       "AuthoPWD=\"0123456789abcdef\" TradeId=\"3\"&gt;&lt;RemoteFiles "
       "Path=\"nobackslash\"&gt;&lt;FilePath&gt;nobackslash&lt;/FilePath&gt;"
       "&lt;/RemoteFiles&gt;&lt;/FRemote&gt;</u><D path=\"nobackslash\" "
       "size=\"0\" objs=\"0\" ctm=\"0\" mtm=\"0\" type=\"D\"/></query>"},
      {6, "C:\\dir\\new",
       "<query xmlns=\"ovra:files:share\"><u/><D path=\"C:\\dir\" size=\"0\" "
       "objs=\"0\" ctm=\"0\" mtm=\"0\" type=\"D\"/></query>"},
  };
  // SCOPED_TRACE labels a failure with its command number; command 5 has two rows, so its failures
  // need the expected text to tell them apart.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(row.query, QueryOf(row.command, row.param));
  }
  // This task has no id yet; the check pins only the start of the iq, its address and its type.
  FileShareRequestTask task(nullptr, 0, 3, "b@d.test/rk_b");
  std::unique_ptr<XmlElement> iq(task.QuerySendStanza());
  std::string text = iq->Str();
  EXPECT_EQ(0u, text.find("<cli:iq to=\"b@d.test/rk_b\" id=\"\" type=\"get\""))
      << text;
}

class BrowseTest : public ::testing::Test {
 protected:
  // Installs the recorder and a file-transfer client, signs in, and starts an IQ task manager on
  // the signed-in client. It then drains what sign-in wrote, so each test's Written sees only its
  // own stanzas.
  void SetUp() override {
    g_reports = &reports_;
    g_lpFuncOnRemoteFileCallback = &RecordResponse;
    SetDefaultFileTransClient(&client_);  // its domain: "rokva.test"
    fixture_.SignIn();
    iq_ = new buzz::XmppIqTaskManager(fixture_.client);
    iq_->Start();
    Pump();
    fixture_.socket->TakeWritten();
  }
  void TearDown() override {
    // Clear runs first, so sessions and the callbacks of their waiting requests are gone before
    // the callback pointer and client are reset.
    g_remoteFileManager.Clear();
    g_lpFuncOnRemoteFileCallback = nullptr;
    g_reports = nullptr;
    SetDefaultFileTransClient(nullptr);
  }
  void Pump() {
    // Five rounds of up to 10 ms each let queued sends and received stanzas be handled.
    for (int i = 0; i < 5; ++i)
      talk_base::Thread::Current()->ProcessMessages(10);
  }
  // Pumps first, so stanzas queued by the last call have reached the socket.
  std::string Written() {
    Pump();
    return fixture_.socket->TakeWritten();
  }
  // The id of the last iq written, which Answer must echo to hit the waiting request.
  static std::string IdOf(const std::string& sent) {
    return filetranstest::LastIqId(sent);
  }
  // The far side's answer carrying `inner` (escaped) in its <u>.
  void Answer(const std::string& id, const std::string& inner) {
    // Only '<' and '&' are escaped, enough for the inner text to sit as character data inside <u>.
    std::string escaped;
    for (char c : inner) {
      if (c == '<')
        escaped += "&lt;";
      else if (c == '&')
        escaped += "&amp;";
      else
        escaped += c;
    }
    // The answer comes as a result from the same full JID the tests register, with the request's
    // id.
    fixture_.socket->Receive("<iq type='result' from='b@rokva.test/rk_b' id='" +
                             id + "'><query xmlns='ovra:files:share'><u>" +
                             escaped + "</u></query></iq>");
    Pump();
  }

  std::vector<Report> reports_;
  filetranstest::RecordingClient client_;
  buzz::testing::FakeClientFixture fixture_;
  buzz::XmppIqTaskManager* iq_ = nullptr;
};

// The password check and a command's answer, as the far side sends them:
// an acknowledgement keeps the request waiting; AuthPass is code 0,
// anything else -2; a command answer of the current trade id is code 1
// with its text, of another -4, not FRemote -3.
TEST_F(BrowseTest, PasswordCheckAndAnswers) {
  // A peer with a resource skips the probe; InitRemoteFile returns 0 once the check is queued.
  const std::string peer = "b@rokva.test/rk_b";
  EXPECT_EQ(0, g_remoteFileManager.InitRemoteFile(peer.c_str(), "secret"));
  std::string sent = Written();
  // A plain password travels as its MD5_16 digest.
  EXPECT_NE(std::string::npos,
            sent.find("AuthoPWD=\"" + MD5_16("secret") + "\"")) << sent;
  std::string id = IdOf(sent);
  // An Ack answer produces no report, so the same id is answered again with the real result.
  Answer(id, "<FAuth Type='Ack'/>");
  EXPECT_TRUE(reports_.empty());
  Answer(id, "<FAuth><ReturnValue>AuthPass</ReturnValue></FAuth>");
  ASSERT_EQ(1u, reports_.size());
  EXPECT_EQ(peer, reports_[0].peer);
  // Id 1 is the session's trade id before any has been generated.
  EXPECT_EQ(1u, reports_[0].id);
  EXPECT_EQ(0, reports_[0].code);

  // TradeTicks raises the trade id from 1 to 2; every command in the rows then carries 2.
  EXPECT_EQ(2, g_remoteFileManager.GenFileManagerItemTradeID(peer.c_str()));
  // Each row answers a fresh GetFolder request. Trade 2 gives 1; trade 1 gives -4; "2x" gives 1,
  // because atoi reads it as 2; another element or text that is not XML gives -3.
  struct Row {
    const char* inner;
    int code;
  } rows[] = {
      {"<FRemote TradeId='2'><Files/></FRemote>", 1},
      {"<FRemote TradeId='1'/>", -4},
      {"<FRemote TradeId='2x'/>", 1},
      {"<Other TradeId='2'/>", -3},
      {"not xml <", -3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.inner);
    reports_.clear();
    EXPECT_EQ(0, g_remoteFileManager.QueryRemoteFile(peer.c_str(), "secret",
                                                     "GetFolder", "C:\\w",
                                                     nullptr));
    Answer(IdOf(Written()), row.inner);
    ASSERT_EQ(1u, reports_.size());
    EXPECT_EQ(row.code, reports_[0].code);
    // The report carries the session's trade id, 2, whatever id the answer named.
    EXPECT_EQ(2u, reports_[0].id);
    if (row.code == 1) {
      // For code 1 the data is the whole inner text, so its TradeId attribute is found in it.
      EXPECT_NE(std::string::npos, reports_[0].data.find("TradeId"))
          << reports_[0].data;
    }
  }

  // A refused password, and a check whose answer cannot be read.
  g_remoteFileManager.Clear();
  reports_.clear();
  // Thirty-two characters count as a digest, so the stanza carries characters 8 to 23, sixteen
  // 'a's.
  g_remoteFileManager.InitRemoteFile(peer.c_str(), std::string(32, 'a').c_str());
  sent = Written();
  EXPECT_NE(std::string::npos, sent.find("AuthoPWD=\"" + std::string(16, 'a')))
      << sent;
  Answer(IdOf(sent), "<FAuth><ReturnValue>AuthFail</ReturnValue></FAuth>");
  // The refused session is still registered; this adds a second instance for the same peer, whose
  // check is answered with text that is not XML.
  g_remoteFileManager.InitRemoteFile(peer.c_str(), "x");
  Answer(IdOf(Written()), "garbage");
  // A refused check and an unreadable one both report -2.
  ASSERT_EQ(2u, reports_.size());
  EXPECT_EQ(-2, reports_[0].code);
  EXPECT_EQ(-2, reports_[1].code);
}

// A session closed while its commands wait: their late answers are
// dropped, not handed to the closed session; a waiting password check is
// still reported, since it needs nothing of the session.
TEST_F(BrowseTest, LateAnswersAfterCloseAreDropped) {
  const char peer[] = "b@rokva.test/rk_b";
  g_remoteFileManager.InitRemoteFile(peer, "pw");
  // The password check's id is kept and answered only after the session is closed.
  const std::string check = IdOf(Written());
  std::vector<std::string> waiting;
  // Three commands wait under trade id 1, the same id the replacement session will hold.
  for (const char* name : {"GetComputer", "GetFolder", "Del"}) {
    ASSERT_EQ(0, g_remoteFileManager.QueryRemoteFile(peer, "pw", name, "C:\\w",
                                                     nullptr));
    waiting.push_back(IdOf(Written()));
  }
  // UninitRemoteFile returns -1 yet still removes and deletes the instance, whose destructor
  // detaches the three waiting requests.
  EXPECT_EQ(-1, g_remoteFileManager.UninitRemoteFile(peer));
  ASSERT_FALSE(g_remoteFileManager.FindFileManagerInstance(peer, nullptr));
  // A new session for the same peer must not receive the old answers either.
  g_remoteFileManager.InitRemoteFile(peer, "pw");
  Written();
  for (const std::string& id : waiting)
    Answer(id, "<FRemote TradeId='1'><Files/></FRemote>");
  EXPECT_TRUE(reports_.empty());
  Answer(check, "<FAuth><ReturnValue>AuthPass</ReturnValue></FAuth>");
  // Exactly one report: the new session's own check is never answered.
  ASSERT_EQ(1u, reports_.size());
  EXPECT_EQ(0, reports_[0].code);
  EXPECT_EQ(peer, reports_[0].peer);
}

// Names outside the table fail; the two transfer names send nothing; a
// session not registered answers -1.
TEST_F(BrowseTest, CommandNames) {
  const char peer[] = "b@rokva.test/rk_b";
  g_remoteFileManager.InitRemoteFile(peer, "pw");
  Written();
  // Lower-case "begin" is not in the name table.
  EXPECT_EQ(-1, g_remoteFileManager.QueryRemoteFile(peer, "pw", "begin", "",
                                                    nullptr));
  EXPECT_EQ(0, g_remoteFileManager.QueryRemoteFile(peer, "pw", "DownloadFile",
                                                   "x", nullptr));
  EXPECT_EQ(0, g_remoteFileManager.QueryRemoteFile(peer, "pw", "UploadFile",
                                                   "x", nullptr));
  // Neither transfer name put anything on the socket.
  EXPECT_TRUE(Written().empty());
  EXPECT_EQ(0, g_remoteFileManager.QueryRemoteFile(peer, "pw", "Begin", "",
                                                   nullptr));
  EXPECT_NE(std::string::npos, Written().find("Cmd=\"Begin\""));
  // No session is registered for this peer, so the manager returns -1 before looking at the name.
  EXPECT_EQ(-1, g_remoteFileManager.QueryRemoteFile("c@rokva.test/rk_c", "pw",
                                                    "Begin", "", nullptr));
  EXPECT_EQ(-1, g_remoteFileManager.GenFileManagerItemTradeID("nobody"));
  // -1 comes from the instance, but the session is removed anyway, so both the lookup and a second
  // delete find nothing.
  EXPECT_EQ(-1, g_remoteFileManager.UninitRemoteFile(peer));
  EXPECT_FALSE(g_remoteFileManager.FindFileManagerInstance(peer, nullptr));
  EXPECT_EQ(-1, g_remoteFileManager.DelFileManagerInstance(peer));
}

// A bare user id is probed at the service's domain; the password check
// goes to the client JID found, under which the session is then filed.
TEST_F(BrowseTest, ProbePath) {
  // A bare id has no resource, so only a probe goes out at this point.
  g_remoteFileManager.InitRemoteFile("1234567", "pw");
  std::string sent = Written();
  EXPECT_NE(std::string::npos, sent.find("to=\"1234567@rokva.test\"")) << sent;
  size_t u = sent.find("<u xmlns=\"ovra:probe\">");
  ASSERT_NE(std::string::npos, u) << sent;
  // The probe's text inside <u> is read back (22 is the length of the opening tag searched for)
  // and echoed in the presence answer.
  std::string nonce = sent.substr(u + 22, sent.find('<', u + 22) - u - 22);
  // The presence names one client JID with a resource, which the session adopts as its peer before
  // repeating the check there.
  fixture_.socket->Receive(
      "<presence from='1234567@rokva.test' type='probe'><u xmlns='ovra:probe'>" +
      nonce + "</u><items xmlns='ovra:probe'><item jid='1234567@rokva.test/lup_2'/>"
              "</items></presence>");
  Pump();
  sent = Written();
  EXPECT_NE(std::string::npos, sent.find("to=\"1234567@rokva.test/lup_2\"")) << sent;
  EXPECT_NE(std::string::npos, sent.find("PwdAuth")) << sent;
  // The session is now filed under the full JID only.
  EXPECT_FALSE(g_remoteFileManager.FindFileManagerInstance("1234567", nullptr));
  EXPECT_TRUE(g_remoteFileManager.FindFileManagerInstance(
      "1234567@rokva.test/lup_2", nullptr));
  // A second session for the same peer is a second instance; look-ups find
  // the first.
  g_remoteFileManager.InitRemoteFile("1234567@rokva.test/lup_2", "other");
  RemoteFileInstance* first = nullptr;
  ASSERT_TRUE(g_remoteFileManager.FindFileManagerInstance(
      "1234567@rokva.test/lup_2", &first));
  // The first session keeps its own digest; the second session's password did not touch it.
  EXPECT_EQ(MD5_16("pw"), first->GetDigest());
}

}  // namespace
