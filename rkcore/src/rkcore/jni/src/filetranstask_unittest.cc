// The "rk:file" IQs byte for byte, and how an answer is read.
#include "rkcore/src/rkcore/jni/src/filetranstask.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/filecanceltask.h"
#include "rkcore/src/rkcore/jni/src/fileresponsetask.h"
#include "talk/base/thread.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/xmppclient_testutil.h"

namespace {

using buzz::XmlElement;

// The stanza a request would send, printed.
std::string Printed(buzz::XmppIqTask* task) {
  // The unique_ptr deletes the element, because QuerySendStanza hands ownership of the new stanza
  // to the caller.
  std::unique_ptr<XmlElement> stanza(task->QuerySendStanza());
  return stanza->Str();
}

// jabber:client prints with the prefix cli, so every expected stanza starts with this text.
const char kIq[] = "<cli:iq ";

// Each row is built without a manager. The test owns the task and deletes it, and its id prints
// empty.
TEST(FileTransIq, EveryFormOnTheWire) {
  // Requests made without a manager have no id of their own (id="").
  struct Row {
    const char* form;
    std::function<buzz::XmppIqTask*()> make;
    std::string expected;
  } rows[] = {
      {"offer, name after the last backslash",
       [] {
         // 4000000000 is above the int range but fits the unsigned id, which prints unsigned. The
         // name is taken after the last backslash.
         return new buzz::FileTransTask(nullptr, 4000000000u, "b@d.test/rk_b",
                                        "C:\\dir\\a b.txt", 5);
       },
       std::string(kIq) +
           "id=\"\" to=\"b@d.test/rk_b\" type=\"set\" xmlns:cli=\"jabber:client\"><rk xmlns=\"rk:file\" "
           "act=\"send\" type=\"file\" id=\"4000000000\"><name>a b.txt</name>"
           "<src>C:\\dir\\a b.txt</src><size>5</size></rk></cli:iq>"},
      {"offer, forward slashes name nothing",
       [] {
         // Forward slashes are not separators, so the name is the whole path. & and < are escaped
         // in body text.
         return new buzz::FileTransTask(nullptr, 7, "b@d.test/rk_b",
                                        "/home/u/f&<.bin", 3000000000ul);
       },
       std::string(kIq) +
           "id=\"\" to=\"b@d.test/rk_b\" type=\"set\" xmlns:cli=\"jabber:client\"><rk xmlns=\"rk:file\" "
           "act=\"send\" type=\"file\" id=\"7\"><name>/home/u/f&amp;&lt;.bin"
           "</name><src>/home/u/f&amp;&lt;.bin</src><size>3000000000</size>"
           "</rk></cli:iq>"},
      {"ftp download: src is the remote path",
       [] {
         // A download: the remote D:\r\y.doc is the source and gives the name y.doc, and the local
         // /l/x becomes the destination.
         return new buzz::FileTransTask(nullptr, 8, "b@d.test/rk_b", "/l/x",
                                        "D:\\r\\y.doc", true, 0);
       },
       std::string(kIq) +
           "id=\"\" to=\"b@d.test/rk_b\" type=\"set\" xmlns:cli=\"jabber:client\"><rk xmlns=\"rk:file\" "
           "act=\"download\" type=\"file\" id=\"8\" entry=\"ftp\"><name>y.doc"
           "</name><src>D:\\r\\y.doc</src><dest>/l/x</dest><size>0</size>"
           "</rk></cli:iq>"},
      {"ftp upload: src is the local path, size 0",
       [] {
         // An upload: the local C:\l\z is the source, so the name is z.
         return new buzz::FileTransTask(nullptr, 9, "b@d.test/rk_b",
                                        "C:\\l\\z", "/r/z", false, 0);
       },
       std::string(kIq) +
           "id=\"\" to=\"b@d.test/rk_b\" type=\"set\" xmlns:cli=\"jabber:client\"><rk xmlns=\"rk:file\" "
           "act=\"upload\" type=\"file\" id=\"9\" entry=\"ftp\"><name>z</name>"
           "<src>C:\\l\\z</src><dest>/r/z</dest><size>0</size></rk></cli:iq>"},
      {"accept",
       [] {
         // The iq id "q_5" is the offer's id sent back, with type result. Answer code 0 accepts
         // and carries the token and the save path.
         return new buzz::FileResponseTask(nullptr, "q_5", 10, "a@d.test/rk_a",
                                           0, "0123abcd", "/save/a.txt");
       },
       std::string(kIq) +
           "id=\"q_5\" type=\"result\" to=\"a@d.test/rk_a\" xmlns:cli=\"jabber:client\"><rk xmlns=\"rk:file\" "
           "act=\"accept\" id=\"10\"><token>0123abcd</token>"
           "<dest>/save/a.txt</dest></rk></cli:iq>"},
      {"accept without token or path",
       [] {
         // Null token and path still print, as empty elements.
         return new buzz::FileResponseTask(nullptr, "q_6", 11, "a@d.test/rk_a",
                                           0, nullptr, nullptr);
       },
       std::string(kIq) +
           "id=\"q_6\" type=\"result\" to=\"a@d.test/rk_a\" xmlns:cli=\"jabber:client\"><rk xmlns=\"rk:file\" "
           "act=\"accept\" id=\"11\"><token/><dest/></rk></cli:iq>"},
      {"refuse",
       [] {
         // Code 1 refuses, and the token and path are left out even though they are given.
         return new buzz::FileResponseTask(nullptr, "q_7", 12, "a@d.test/rk_a",
                                           1, "t", "/p");
       },
       std::string(kIq) +
           "id=\"q_7\" type=\"result\" to=\"a@d.test/rk_a\" xmlns:cli=\"jabber:client\"><rk xmlns=\"rk:file\" "
           "act=\"refuse\" id=\"12\"/></cli:iq>"},
      {"no answer",
       [] {
         // Code 2 sends noanswer.
         return new buzz::FileResponseTask(nullptr, "q_8", 13, "a@d.test/rk_a",
                                           2, nullptr, nullptr);
       },
       std::string(kIq) +
           "id=\"q_8\" type=\"result\" to=\"a@d.test/rk_a\" xmlns:cli=\"jabber:client\"><rk xmlns=\"rk:file\" "
           "act=\"noanswer\" id=\"13\"/></cli:iq>"},
      {"any other answer: a bare rk",
       [] {
         // Any code outside 0 to 2 sends an rk with neither act nor id.
         return new buzz::FileResponseTask(nullptr, "q_9", 14, "a@d.test/rk_a",
                                           3, "t", "/p");
       },
       std::string(kIq) +
           "id=\"q_9\" type=\"result\" to=\"a@d.test/rk_a\" xmlns:cli=\"jabber:client\">"
           "<rk xmlns=\"rk:file\"/></cli:iq>"},
      {"cancel",
       [] { return new buzz::FileCancelTask(nullptr, 15, "b@d.test/rk_b"); },
       std::string(kIq) +
           "id=\"\" to=\"b@d.test/rk_b\" type=\"set\" xmlns:cli=\"jabber:client\"><rk xmlns=\"rk:file\" "
           "act=\"cancel\" type=\"file\" id=\"15\"/></cli:iq>"},
  };
  // SCOPED_TRACE labels a failure with the form of its row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    std::unique_ptr<buzz::XmppIqTask> task(row.make());
    EXPECT_EQ(row.expected, Printed(task.get()));
  }
}

// How an answer to an offer or ftp request is read: act, token, the
// receiver's path and, in the ftp form, the length.
TEST(FileTransIq, AnswerTable) {
  // mkstemp replaces XXXXXX and creates the file, so local then holds a real path. Its 11 bytes
  // let the upload row show that the length comes from disk.
  char local[] = "/tmp/filetranstaskXXXXXX";
  int fd = mkstemp(local);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(11, write(fd, "eleven byte", 11));
  close(fd);
  // The form chooses the constructor: SEND takes length 5, and the ftp forms take length 0 with
  // remote /r/x.
  enum Form { SEND, DOWNLOAD, UPLOAD };
  struct Row {
    const char* what;
    Form form;
    // Each answer is completed below into a full iq with id='', which matches a task made without
    // a manager.
    std::string answer;  // the iq without its id
    const char* act;
    const char* token;
    const char* remote;
    // The send rows keep 5 because their answers are never entry="ftp".
    unsigned long length;
  } rows[] = {
      {"accept", SEND,
       "type='result'><rk xmlns='rk:file' act='accept' id='1'><token>tk</token>"
       "<dest>/save/a</dest></rk>",
       "accept", "tk", "/save/a", 5},
      {"accept without children", SEND,
       "type='result'><rk xmlns='rk:file' act='accept' id='1'/>", "accept", "",
       "", 5},
      {"the rk id is not compared", SEND,
       "type='result'><rk xmlns='rk:file' act='refuse' id='999'/>", "refuse",
       "", "", 5},
      {"result without rk", SEND, "type='result'><x xmlns='rk:file'/>",
       "unknown", "", "", 5},
      {"rk in another namespace", SEND,
       "type='result'><rk xmlns='rk:other' act='accept'/>", "unknown", "", "",
       5},
      {"IQ error", SEND,
       "type='error'><rk xmlns='rk:file' act='accept'><token>tk</token></rk>",
       "error", "", "", 5},
      {"another IQ type", SEND, "type='set'><rk xmlns='rk:file' act='accept'/>",
       "unknown", "", "", 5},
      {"rk without act", SEND, "type='result'><rk xmlns='rk:file'/>", "", "",
       "", 5},
      {"ftp download takes the answer's size", DOWNLOAD,
       "type='result'><rk xmlns='rk:file' act='accept' entry='ftp'>"
       "<size>123456789</size></rk>",
       "accept", "", "/r/x", 123456789},
      {"ftp download without size keeps its length", DOWNLOAD,
       "type='result'><rk xmlns='rk:file' act='accept' entry='ftp'/>",
       "accept", "", "/r/x", 0},
      {"ftp upload takes its own file's size", UPLOAD,
       "type='result'><rk xmlns='rk:file' act='accept' entry='ftp'>"
       "<size>7</size><dest>/r/new</dest></rk>",
       "accept", "", "/r/new", 11},
      {"no entry ftp: length unchanged", UPLOAD,
       "type='result'><rk xmlns='rk:file' act='accept'><size>7</size></rk>",
       "accept", "", "/r/x", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh task for each row, so no field carries over from an earlier answer.
    std::unique_ptr<buzz::FileTransTask> task(
        row.form == SEND
            ? new buzz::FileTransTask(nullptr, 1, "b@d/rk_b", local, 5)
            : new buzz::FileTransTask(nullptr, 1, "b@d/rk_b", local, "/r/x",
                                      row.form == DOWNLOAD, 0));
    std::unique_ptr<XmlElement> answer(XmlElement::ForStr(
        "<iq xmlns='jabber:client' id='' from='b@d/rk_b' " + row.answer +
        "</iq>"));
    ASSERT_TRUE(answer);
    // This holds for every row: the empty ids are equal, whatever the type or content.
    EXPECT_TRUE(task->IsMyResponse(answer.get()));
    task->OnIqResponse(answer.get());
    EXPECT_EQ(row.act, task->GetResponseAct());
    EXPECT_EQ(row.token, task->GetToken());
    EXPECT_EQ(row.remote, task->GetRemoteFile());
    EXPECT_EQ(row.length, task->GetFileLength());
  }
  unlink(local);
}

// With a manager: the offer takes the manager's id, any iq with that id
// answers it (whatever its sender), and the answer and the cancel leave
// once sent.
TEST(FileTransIq, SentThroughTheFramework) {
  // A signed-in client on a fake socket. The manager started on it sends and matches requests for
  // real.
  buzz::testing::FakeClientFixture fixture;
  fixture.SignIn();
  buzz::XmppIqTaskManager* manager =
      new buzz::XmppIqTaskManager(fixture.client);
  manager->Start();
  // Each call runs five rounds of 10 ms so that queued sends and received stanzas are handled.
  auto pump = [] {
    for (int i = 0; i < 5; ++i)
      talk_base::Thread::Current()->ProcessMessages(10);
  };
  pump();
  // Drops what sign-in wrote, so the next TakeWritten holds only this test's stanzas.
  fixture.socket->TakeWritten();

  // The file does not exist, but the answer has no entry="ftp", so its size is never read.
  buzz::FileTransTask* offer =
      new buzz::FileTransTask(manager, 3, "b@rokva.test/rk_b", "/no/file", 9);
  int completed = 0;
  // Counts SignalComplete calls and records the act that was read, which shows the answer was
  // handled once.
  struct Slot : public sigslot::has_slots<> {
    explicit Slot(int* n) : n(n) {}
    void On(buzz::XmppIqTask* task) {
      ++*n;
      act = static_cast<buzz::FileTransTask*>(task)->GetResponseAct();
    }
    int* n;
    std::string act;
  } slot(&completed);
  offer->SignalComplete.connect(&slot, &Slot::On);
  std::string id = offer->GetTaskIDStr();
  ASSERT_FALSE(id.empty());
  // SendStanza reports success as 0.
  ASSERT_EQ(0, offer->SendStanza());
  pump();
  std::string sent = fixture.socket->TakeWritten();
  EXPECT_NE(std::string::npos, sent.find("id=\"" + id + "\"")) << sent;
  EXPECT_NE(std::string::npos, sent.find("act=\"send\"")) << sent;
  // The sender c@else/x differs from the offer's target. The id alone still matches.
  fixture.socket->Receive("<iq type='result' from='c@else/x' id='" + id +
                          "'><rk xmlns='rk:file' act='noanswer' id='3'/></iq>");
  pump();
  EXPECT_EQ(1, completed);
  EXPECT_EQ("noanswer", slot.act);

  // The answer and the cancel are sent and not waited on. Only what reaches the socket is checked.
  buzz::FileResponseTask* answer = new buzz::FileResponseTask(
      manager, "offer_1", 3, "a@rokva.test/rk_a", 1, nullptr, nullptr);
  ASSERT_EQ(0, answer->SendStanza());
  buzz::FileCancelTask* cancel =
      new buzz::FileCancelTask(manager, 3, "b@rokva.test/rk_b");
  ASSERT_EQ(0, cancel->SendStanza());
  pump();
  sent = fixture.socket->TakeWritten();
  EXPECT_NE(std::string::npos, sent.find("id=\"offer_1\"")) << sent;
  EXPECT_NE(std::string::npos, sent.find("act=\"cancel\"")) << sent;
}

}  // namespace
