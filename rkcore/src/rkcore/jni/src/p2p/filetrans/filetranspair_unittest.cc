// ctest-labels: threads
// Two clients on one stanza bus with real sessions and tunnels: an offer
// accepted and carried to the end on both sides, a cancel from either
// side, and the forged tunnels a peer could open after an offer of its own,
// which must neither read nor write anything; a second tunnel for one
// accepted offer, a sender's early "complete" and the end of the sign-in.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filerequestitem.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetrans_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransmanager.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/session/tunnel/tunneltest_testutil.h"
#include "talk/placefile/placefile_testutil.h"
#include "talk/xmllite/xmlelement.h"
#include "testsupport/latch.h"
#include "testsupport/tempfolder.h"

namespace {

using cricket::testing::TunnelSide;
using filetranstest::ReadAll;
using filetranstest::RecordingClient;
using filetranstest::WritePattern;

const char kAlice[] = "alice@rokva.test/rk_a";
const char kBob[] = "bob@rokva.test/rk_b";

// True while the folder holds a hidden name (a receiver's file on its way
// to its chosen name).
bool HiddenFileIn(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  bool hidden = false;
  while (dir != nullptr && !hidden) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr)
      break;
    std::string name = entry->d_name;
    hidden = name != "." && name != ".." && name[0] == '.';
  }
  if (dir != nullptr)
    closedir(dir);
  return hidden;
}

// A "filetrans" description as the hub writes it for GetFile (act "send")
// or SetFile2 (act "recv").
std::string Description(const std::string& act, unsigned int id,
                        const std::string& src, const std::string& dest,
                        unsigned long size, const std::string& token) {
  buzz::XmlElement root(tamo::QN_FILETRANS, true);
  root.AddAttr(tamo::QN_ID, GetUIntStr(id));
  for (const auto& child :
       {std::make_pair(&tamo::QN_FILETRANS_ACT, act),
        std::make_pair(&tamo::QN_FILETRANS_SRC, src),
        std::make_pair(&tamo::QN_FILETRANS_DEST, dest),
        std::make_pair(&tamo::QN_FILETRANS_SIZE, GetULongStr(size)),
        std::make_pair(&tamo::QN_FILETRANS_TOKEN, token)}) {
    buzz::XmlElement* e = new buzz::XmlElement(*child.first);
    e->SetBodyText(child.second);
    root.AddElement(e);
  }
  return root.Str();
}

// One client: its session side, IQ requests, file-transfer manager, and
// the hub's part for file transfer (routing incoming file tunnels, session
// states, opening the receiving tunnel of an accepted offer).
class Client : public sigslot::has_slots<> {
 public:
  Client(talk_base::TestTaskPump* pump, buzz::testing::StanzaBus* bus,
         const std::string& jid)
      : side(pump, bus, jid), recorder(jid), manager(nullptr, nullptr) {
    iq = new buzz::XmppIqTaskManager(side.client);
    iq->Start();
    manager.SetClient(&recorder);
    manager.SetP2PSessionManager(nullptr);
    manager.SetIqTaskManager(iq);
    manager.SetGetFile(&Client::GetFile, this);
    side.manager->SignalSessionCreate.connect(this, &Client::OnSessionCreate);
    side.answer = [this](cricket::Session* session, const std::string& text) {
      std::unique_ptr<buzz::XmlElement> root(buzz::XmlElement::ForStr(text));
      if (!root || root->Name() != tamo::QN_FILETRANS)
        return;
      if (!accept_first) {
        manager.OnIncomingFileTunnel(side.tunnels.get(),
                                     buzz::Jid(session->remote_name()),
                                     root.get(), session);
        return;
      }
      // A router that accepts any tunnel whose id or token is known and
      // leaves the rest to OnSetFileStreamIncoming.
      unsigned int id = StrToUint(root->Attr(tamo::QN_ID).c_str());
      bool sending = root->TextNamed(tamo::QN_FILETRANS_ACT) == "send";
      std::string token = root->TextNamed(tamo::QN_FILETRANS_TOKEN);
      if (!manager.FindSendFileRequestByID(id, nullptr) &&
          !manager.FindSendFileRequestByToken(token, nullptr)) {
        session->TerminateWithReason("Token no found");
        return;
      }
      manager.OnSetFileStreamIncoming(
          id, side.tunnels->AcceptTunnel(session), session, token,
          root->TextNamed(sending ? tamo::QN_FILETRANS_SRC
                                  : tamo::QN_FILETRANS_DEST),
          sending, 0);
    };
  }
  ~Client() override {
    manager.ClearItems();
    side.Shutdown();
  }

  // The IQs no task waited for go to the manager's handler, as the chain
  // would hand them over.
  void DeliverUnclaimed() {
    std::vector<std::unique_ptr<buzz::XmlElement> > stanzas;
    stanzas.swap(side.client->unclaimed);
    for (auto& s : stanzas)
      manager.Filter(s.get());
  }
  // Opens a tunnel to `peer` with `text`; the manager takes its stream.
  int OpenTunnel(unsigned int id, const std::string& peer,
                 const std::string& text, const std::string& local,
                 bool sending, unsigned long size, const std::string& token) {
    cricket::TunnelSession* tunnel =
        side.tunnels->CreateTunnelEx(buzz::Jid(peer), text);
    if (tunnel == nullptr)
      return -1;
    last_session = tunnel->GetSession();
    return manager.NewStreamCreate(id, tunnel->GetStream(), last_session,
                                   local, sending, size, token);
  }

  TunnelSide side;
  buzz::XmppIqTaskManager* iq;  // owned by the client's task tree
  RecordingClient recorder;
  FileTransManager manager;
  cricket::Session* last_session = nullptr;
  // Route incoming file tunnels by accepting first (OnSetFileStreamIncoming)
  // instead of OnIncomingFileTunnel.
  bool accept_first = false;

 private:
  static int GetFile(void* ctx, unsigned int id, const std::string& peer,
                     const std::string& local, const std::string& remote,
                     unsigned long size, const std::string& token) {
    Client* self = static_cast<Client*>(ctx);
    return self->OpenTunnel(id, peer,
                            Description("send", id, remote, local, size, token),
                            local, false, size, token);
  }
  void OnSessionCreate(cricket::Session* session, bool) {
    sessions_[session] = session;
    session->SignalState.connect(this, &Client::OnSessionState);
  }
  // The last state comes from the base's destructor, when the object is no
  // longer a Session: the pointer recorded at creation stands in for a cast.
  void OnSessionState(cricket::BaseSession* base,
                      cricket::BaseSession::State state) {
    auto it = sessions_.find(base);
    if (it != sessions_.end() && manager.IsMySession(it->second))
      manager.OnSessionState(it->second, state);
  }
  std::map<cricket::BaseSession*, cricket::Session*> sessions_;
};

class PairTest : public ::testing::Test {
 protected:
  PairTest() : alice_(&pump_, &bus_, kAlice), bob_(&pump_, &bus_, kBob) {}

  // Runs the clock in 10 ms steps until done() holds (at most `limit` ms),
  // joining tunnel channels as they appear.
  bool RunUntil(const std::function<bool()>& done, uint32 limit = 60000) {
    for (uint32 t = 0; t <= limit; t += 10) {
      cricket::testing::AdvanceAndRun(talk_base::Thread::Current(), &clock_, 10);
      alice_.DeliverUnclaimed();
      bob_.DeliverUnclaimed();
      JoinNewTunnels();
      if (wait_for_flushes_)
        WaitForFlushes();
      if (done())
        return true;
    }
    return done();
  }
  // A received file's flush runs on a thread of its own, on the real
  // clock: the test clock waits for it, as it would for a quick one.
  void WaitForFlushes() {
    for (Client* c : {&alice_, &bob_}) {
      std::set<unsigned int> ids;
      for (const auto& state : c->recorder.states)
        ids.insert(state.first);
      for (unsigned int id : ids) {
        auto placing = [c, id] {
          FileTransItem* item = nullptr;
          return c->manager.FindFileTransItem(id, &item) && item->IsPlacing();
        };
        cricket::testing::ServeUntil(talk_base::Thread::Current(),
                                     [&] { return !placing(); }, 6000);
      }
    }
  }
  void JoinNewTunnels() {
    for (Client* opener : {&alice_, &bob_}) {
      Client* other = opener == &alice_ ? &bob_ : &alice_;
      for (const auto& in : other->side.incoming) {
        cricket::Session* a = opener->side.manager->GetSession(in.sid);
        cricket::Session* b = other->side.manager->GetSession(in.sid);
        if (a && b && joined_.insert(in.sid).second &&
            !cricket::testing::JoinTunnel(a, b))
          joined_.erase(in.sid);
      }
    }
  }
  // Alice offers `bytes` in a file; Bob accepts into `dest`. True once
  // Alice holds Bob's accept.
  bool OfferAndAccept(unsigned int id, const std::string& bytes,
                      const std::string& dest) {
    src_ = dir_.path() + "offered.bin";
    {
      FILE* f = fopen(src_.c_str(), "wb");
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
    EXPECT_EQ(0, alice_.manager.NewSendFileReqeust(id, kBob, src_.c_str()));
    if (!RunUntil([&] { return bob_.manager.FindSendFileRequestByID(id, nullptr); }))
      return false;
    EXPECT_EQ(0, bob_.manager.AcceptSendFileRequest(id, dest.c_str()));
    return true;
  }

  void RunAcceptedOffer();

  // Alice's answer to a tunnel on the wire since the log was cleared: a
  // terminate naming "Token no found".
  bool AliceRefusedATunnel() {
    for (const auto& st : bus_.log) {
      std::string text = st->Str();
      if (st->Attr(buzz::QN_FROM) == kAlice &&
          text.find("terminate") != std::string::npos &&
          text.find("Token-no-found") != std::string::npos)
        return true;
    }
    return false;
  }
  bool RunUntilNoTransfers() {
    return RunUntil([&] {
      return alice_.manager.TransferCount() == 0 &&
             bob_.manager.TransferCount() == 0;
    });
  }

  talk_base::ScopedFakeClock clock_{100000};
  cricket::testing::ScopedLinkedChannelFactory factory_;
  buzz::testing::StanzaBus bus_;
  talk_base::TestTaskPump pump_;
  rktest::TempFolder dir_{"filetranspair"};
  Client alice_;
  Client bob_;
  std::set<std::string> joined_;
  std::string src_;
  bool wait_for_flushes_ = true;
};

// An accepted offer runs to its end on both sides: the bytes arrive whole,
// the receiver announces "complete", the sender ends the session with
// "success", both report 14 and then 17, and both registries are empty.
TEST_F(PairTest, AcceptedOfferRunsToTheEnd) {
  RunAcceptedOffer();
}

// The same when the incoming tunnel was accepted before the manager saw
// it: the tunnel waits for the offer's accept and starts with it.
TEST_F(PairTest, AcceptedOfferRunsToTheEndWhenAcceptedFirst) {
  alice_.accept_first = true;
  RunAcceptedOffer();
}

void PairTest::RunAcceptedOffer() {
  std::string bytes = WritePattern(dir_.path() + "pattern", 300 * 1000, 5);
  const std::string dest = dir_.path() + "received.bin";
  ASSERT_TRUE(OfferAndAccept(41, bytes, dest));
  ASSERT_TRUE(RunUntil([&] {
    return alice_.manager.TransferCount() == 0 &&
           bob_.manager.TransferCount() == 0 &&
           !alice_.recorder.StatesOf(41).empty() &&
           alice_.recorder.StatesOf(41).back() == 17 &&
           !bob_.recorder.StatesOf(41).empty() &&
           bob_.recorder.StatesOf(41).back() == 17;
  }));
  EXPECT_EQ(bytes, ReadAll(dest));
  // The receiver's tunnel overtakes its accept: the transfer starts while
  // the offer still waits, and the accept (6) arrives during it.
  EXPECT_EQ(std::vector<int>({5, 10, 11, 6, 12, 13, 14, 17}),
            alice_.recorder.StatesOf(41));
  EXPECT_EQ(std::vector<int>({0, 10, 11, 12, 14, 17}), bob_.recorder.StatesOf(41));
  EXPECT_EQ(0u, alice_.manager.RequestCount());
  EXPECT_EQ(0u, bob_.manager.RequestCount());
  ASSERT_FALSE(bob_.recorder.progress.empty());
  EXPECT_EQ(bytes.size(), bob_.recorder.progress.back().transferred);
}

// However long the receiver's flush of the file takes, its sessions and
// stanzas go on meanwhile: with the flush held, the clock runs on past the
// time a silent P2P connection turns unwritable and a new offer still
// arrives; both transfers wait, and once the flush is done the receiver
// announces "complete" and both end with success.
TEST_F(PairTest, ReceiversFlushHoldsNothingElse) {
  talk_base::testing::RecordingPlaceSteps steps;
  steps.HoldSyncs();
  wait_for_flushes_ = false;
  std::string bytes = WritePattern(dir_.path() + "pattern", 300 * 1000, 8);
  const std::string dest = dir_.path() + "held.bin";
  ASSERT_TRUE(OfferAndAccept(42, bytes, dest));
  // The flush reaches the hold on its own thread, in real time: the test
  // clock may run a minute on in less time than the thread takes to start.
  ASSERT_TRUE(RunUntil([&] {
    FileTransItem* receiver = nullptr;
    return bob_.manager.FindFileTransItem(42, &receiver) && receiver->IsPlacing();
  })) << "the flush ran on the receiving thread";
  ASSERT_TRUE(steps.WaitHeld());
  const std::string other = dir_.path() + "other.bin";
  WritePattern(other, 10, 1);
  EXPECT_EQ(0, alice_.manager.NewSendFileReqeust(43, kBob, other.c_str()));
  RunUntil([] { return false; }, 10000);
  EXPECT_TRUE(bob_.manager.FindSendFileRequestByID(43, nullptr));
  EXPECT_TRUE(steps.held());
  FileTransItem* receiver = nullptr;
  ASSERT_TRUE(bob_.manager.FindFileTransItem(42, &receiver));
  EXPECT_TRUE(receiver->IsPlacing());
  EXPECT_EQ(12, bob_.recorder.StatesOf(42).back());
  EXPECT_EQ(13, alice_.recorder.StatesOf(42).back());
  EXPECT_NE(0, access(dest.c_str(), F_OK));
  steps.ReleaseSyncs();
  wait_for_flushes_ = true;
  ASSERT_TRUE(RunUntil([&] {
    return !alice_.manager.FindFileTransItem(42, nullptr) &&
           !bob_.manager.FindFileTransItem(42, nullptr);
  }));
  EXPECT_EQ(bytes, ReadAll(dest));
  for (Client* c : {&alice_, &bob_}) {
    std::vector<int> states = c->recorder.StatesOf(42);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(14, states[states.size() - 2]);
    EXPECT_EQ(17, states.back());
  }
}

// The transfer ends by its session while the receiver's flush runs (either
// side cancels, either side's sign-in ends): the receiver gives the
// placement up, the file already under the chosen name stays as it was,
// and neither side reports 14, which would claim a file that is not there.
TEST_F(PairTest, EndDuringTheReceiversFlushKeepsTheChosenFile) {
  struct Row {
    const char* what;
    unsigned int id;
    bool by_sender;
    bool sign_in_ends;
  } rows[] = {
      {"the sender cancels", 61, true, false},
      {"the receiver cancels", 62, false, false},
      {"the sender's sign-in ends", 63, true, true},
      {"the receiver's sign-in ends", 64, false, true},
  };
  std::string bytes = WritePattern(dir_.path() + "pattern", 300 * 1000, 4);
  const std::string dest = dir_.path() + "kept.bin";
  // The threads before any flush; a sanitizer's helper starts with the
  // first other thread.
  std::thread([] {}).join();
  const int threads = rktest::CountThreads();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string before = WritePattern(dest, 100, 3);
    talk_base::testing::RecordingPlaceSteps steps;
    steps.HoldSyncs();
    wait_for_flushes_ = false;
    ASSERT_TRUE(OfferAndAccept(row.id, bytes, dest));
    // Every byte is in and the flush started; it reaches the hold on its
    // own thread, in real time (as above).
    ASSERT_TRUE(RunUntil([&] {
      FileTransItem* receiver = nullptr;
      return bob_.manager.FindFileTransItem(row.id, &receiver) && receiver->IsPlacing();
    }));
    ASSERT_TRUE(steps.WaitHeld());
    Client& ending = row.by_sender ? alice_ : bob_;
    if (row.sign_in_ends)
      ending.manager.StopTransfers();
    else
      EXPECT_EQ(0, ending.manager.TerminateFileTrans(row.id, 0));
    ASSERT_TRUE(RunUntilNoTransfers());
    steps.ReleaseSyncs();
    wait_for_flushes_ = true;
    // The given-up flush ends on its own thread: it removes its file, posts
    // its last word here and ends. Serving that word joins the thread, so
    // it is served once more after the thread was seen gone: a word that
    // came after the last serving left the thread unjoined at exit.
    EXPECT_TRUE(rktest::PollUntil([&] {
      const bool ended = !HiddenFileIn(dir_.path()) && rktest::CountThreads() == threads;
      talk_base::RunPending();
      return ended;
    }));
    EXPECT_TRUE(ReadAll(dest) == before) << "the file under the chosen name was replaced";
    for (Client* c : {&alice_, &bob_}) {
      std::vector<int> states = c->recorder.StatesOf(row.id);
      ASSERT_FALSE(states.empty());
      EXPECT_EQ(17, states.back());
      EXPECT_EQ(states.end(), std::find(states.begin(), states.end(), 14))
          << (c == &alice_ ? "sender" : "receiver");
    }
  }
}

// A cancel from either side ends both: the side that cancels reports 16,
// the other 15 (the session ends with "cancel"), both 17; nothing stays.
TEST_F(PairTest, CancelFromEitherSide) {
  for (bool by_sender : {true, false}) {
    SCOPED_TRACE(by_sender ? "sender cancels" : "receiver cancels");
    const unsigned int id = by_sender ? 51 : 52;
    // Large enough that the transfer is still under way at the first look
    // after 100 KB, however fast the in-process path runs.
    std::string bytes = WritePattern(dir_.path() + "big", 32 * 1000 * 1000, 7);
    const std::string dest = dir_.path() + "part.bin";
    ASSERT_TRUE(OfferAndAccept(id, bytes, dest));
    ASSERT_TRUE(RunUntil([&] {
      FileTransItem* item = nullptr;
      return bob_.manager.FindFileTransItem(id, &item) &&
             item->GetTransferred() > 100000;
    }));
    Client& canceller = by_sender ? alice_ : bob_;
    Client& other = by_sender ? bob_ : alice_;
    EXPECT_EQ(0, canceller.manager.TerminateFileTrans(id, 0));
    ASSERT_TRUE(RunUntilNoTransfers());
    std::vector<int> mine = canceller.recorder.StatesOf(id);
    std::vector<int> theirs = other.recorder.StatesOf(id);
    ASSERT_GE(mine.size(), 2u);
    ASSERT_GE(theirs.size(), 2u);
    EXPECT_EQ(16, mine[mine.size() - 2]);
    EXPECT_EQ(15, theirs[theirs.size() - 2]);
    EXPECT_EQ(17, mine.back());
    EXPECT_EQ(17, theirs.back());
    EXPECT_LT(ReadAll(dest).size(), bytes.size());
    EXPECT_EQ(0u, alice_.manager.RequestCount());
    EXPECT_EQ(0u, bob_.manager.RequestCount());
  }
}

// A peer that offered a file of its own cannot use that offer to make this
// side send a file of the peer's choosing, or overwrite one: the forged
// tunnel is ended with "Token no found" and nothing is read or written.
TEST_F(PairTest, ForgedTunnelsAfterAnOfferAreRefused) {
  const std::string victim = dir_.path() + "victim.txt";
  const std::string before = WritePattern(victim, 1000, 9);
  // Mallory (Bob) offers a file to Alice; Alice does not answer.
  const std::string offered = dir_.path() + "m.bin";
  WritePattern(offered, 10);
  ASSERT_EQ(0, bob_.manager.NewSendFileReqeust(61, kAlice, offered.c_str()));
  ASSERT_TRUE(RunUntil(
      [&] { return alice_.manager.FindSendFileRequestByID(61, nullptr); }));
  FileRequestItem* waiting = nullptr;
  ASSERT_TRUE(alice_.manager.FindSendFileRequestByID(61, &waiting));
  const std::string token = waiting->GetToken();  // empty: never answered

  struct Row {
    const char* what;
    std::string description;
  } rows[] = {
      {"send /etc/passwd under the offer's id",
       Description("send", 61, "/etc/passwd", "/tmp/x", 1000, token)},
      {"send /etc/passwd with a made-up token",
       Description("send", 61, "/etc/passwd", "/tmp/x", 1000,
                   "0123456789abcdef0123456789abcdef")},
      {"overwrite a file under the offer's id",
       Description("recv", 61, "/x", victim, 5, token)},
      {"overwrite a file with a made-up token",
       Description("recv", 61, "/x", victim, 5, "tk")},
  };
  for (bool accept_first : {false, true})
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SCOPED_TRACE(accept_first ? "accepted first" : "checked first");
    alice_.accept_first = accept_first;
    bus_.log.clear();
    cricket::TunnelSession* forged =
        bob_.side.tunnels->CreateTunnelEx(buzz::Jid(kAlice), row.description);
    ASSERT_NE(nullptr, forged);
    std::unique_ptr<talk_base::StreamInterface> stream(forged->GetStream());
    // Alice's answer on the wire: a terminate naming the reason, never an
    // accept.
    ASSERT_TRUE(RunUntil([&] { return AliceRefusedATunnel(); }, 5000));
    RunUntil([] { return false; }, 200);
    for (const auto& st : bus_.log) {
      std::string text = st->Str();
      if (!accept_first) {
        EXPECT_EQ(std::string::npos, text.find("type=\"accept\"")) << text;
      }
    }
    stream.reset();
    EXPECT_EQ(0u, alice_.manager.TransferCount());
    EXPECT_EQ(before, ReadAll(victim));
  }
  // Still waiting, and answerable as before.
  EXPECT_TRUE(alice_.manager.FindSendFileRequestByID(61, nullptr));
}

// Alice's transfer `id` once bob has more than `bytes` of it (null when
// it ended first).
#define RUN_UNTIL_UNDER_WAY(id, bytes)                                \
  ASSERT_TRUE(RunUntil([&] {                                          \
    FileTransItem* item = nullptr;                                    \
    return bob_.manager.FindFileTransItem((id), &item) &&             \
           item->GetTransferred() > (bytes);                          \
  }))

// One accepted offer serves one tunnel: a second one that names the same
// transfer and token (a hostile or confused receiver) is ended with "Token
// no found" and starts no second reading of the file, and the first
// transfer runs on to its end, whole.
TEST_F(PairTest, SecondTunnelForOneAcceptedOfferIsRefused) {
  for (bool accept_first : {false, true}) {
    SCOPED_TRACE(accept_first ? "accepted first" : "checked first");
    alice_.accept_first = accept_first;
    const unsigned int id = accept_first ? 72 : 71;
    std::string bytes = WritePattern(dir_.path() + "big", 8 * 1000 * 1000, 3);
    const std::string dest = dir_.path() + "one.bin";
    ASSERT_TRUE(OfferAndAccept(id, bytes, dest));
    RUN_UNTIL_UNDER_WAY(id, 10000u);
    FileRequestItem* accepted = nullptr;
    ASSERT_TRUE(bob_.manager.FindSendFileRequestByID(id, &accepted));
    bus_.log.clear();
    cricket::TunnelSession* second = bob_.side.tunnels->CreateTunnelEx(
        buzz::Jid(kAlice), Description("send", id, src_, dest, bytes.size(),
                                       accepted->GetToken()));
    ASSERT_NE(nullptr, second);
    std::unique_ptr<talk_base::StreamInterface> stream(second->GetStream());
    ASSERT_TRUE(RunUntil([&] { return AliceRefusedATunnel(); }, 5000));
    // Refused while the first still ran: one transfer on alice's side.
    EXPECT_LE(alice_.manager.TransferCount(), 1u);
    stream.reset();
    ASSERT_TRUE(RunUntilNoTransfers());
    EXPECT_EQ(bytes, ReadAll(dest));
    EXPECT_EQ(14, bob_.recorder.StatesOf(id).rbegin()[1]);
    EXPECT_EQ(14, alice_.recorder.StatesOf(id).rbegin()[1]);
    unlink(dest.c_str());
  }
}

// A sender that announces the end before every byte arrived gets no
// success from the receiver: 16, then 17, and no file under the chosen name.
TEST_F(PairTest, SendersEarlyCompleteIsNoSuccess) {
  std::string bytes = WritePattern(dir_.path() + "big", 8 * 1000 * 1000, 6);
  const std::string dest = dir_.path() + "early.bin";
  ASSERT_TRUE(OfferAndAccept(81, bytes, dest));
  RUN_UNTIL_UNDER_WAY(81, 10000u);
  FileTransItem* sender = nullptr;
  ASSERT_TRUE(alice_.manager.FindFileTransItem(81, &sender));
  ASSERT_NE(nullptr, sender->GetSession());
  cricket::XmlElements complete;
  complete.push_back(
      new buzz::XmlElement(buzz::QName(cricket::NS_GINGLE, "complete")));
  sender->GetSession()->SendInfoMessage(complete);
  ASSERT_TRUE(RunUntilNoTransfers());
  std::vector<int> states = bob_.recorder.StatesOf(81);
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(16, states[states.size() - 2]);
  EXPECT_EQ(17, states.back());
  EXPECT_NE(0, access(dest.c_str(), F_OK));
}

// The sign-in ends on one side mid-way: that side reports 16 and 17 at
// once, the other hears an error end and reports the same, and no file is
// left under the chosen name.
TEST_F(PairTest, SignInEndStopsBothSides) {
  for (bool by_sender : {true, false}) {
    SCOPED_TRACE(by_sender ? "sender's sign-in ends" : "receiver's sign-in ends");
    const unsigned int id = by_sender ? 91 : 92;
    std::string bytes = WritePattern(dir_.path() + "big", 8 * 1000 * 1000, 2);
    const std::string dest = dir_.path() + "stopped.bin";
    ASSERT_TRUE(OfferAndAccept(id, bytes, dest));
    RUN_UNTIL_UNDER_WAY(id, 10000u);
    Client& stopping = by_sender ? alice_ : bob_;
    stopping.manager.StopTransfers();
    EXPECT_EQ(0u, stopping.manager.TransferCount());
    ASSERT_TRUE(RunUntilNoTransfers());
    for (Client* c : {&alice_, &bob_}) {
      std::vector<int> states = c->recorder.StatesOf(id);
      ASSERT_GE(states.size(), 2u);
      EXPECT_EQ(16, states[states.size() - 2]);
      EXPECT_EQ(17, states.back());
    }
    EXPECT_NE(0, access(dest.c_str(), F_OK));
  }
}

}  // namespace
