// ctest-labels: threads
// The transfer item's two pumps over a scripted tunnel stream: pieces of at
// most 2048 bytes, partial writes, the ends of stream and file, failures,
// cancel, progress pacing, and what a hostile or broken peer cannot do
// (bytes past the announced length, a file that does not close whole, a
// cut transfer that would leave a short file under the chosen name).
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransitem.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetrans_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransmanager.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/placefile/placefile_testutil.h"
#include "testsupport/latch.h"
#include "testsupport/tempfolder.h"

namespace {

using filetranstest::ReadAll;
using filetranstest::RecordingClient;
using filetranstest::ScriptedStream;
using filetranstest::WritePattern;
using talk_base::SE_OPEN;
using talk_base::SE_READ;
using talk_base::SE_WRITE;

const unsigned int kId = 77;

class PumpTest : public ::testing::Test {
 protected:
  PumpTest() : manager_(nullptr, nullptr) {
    manager_.SetClient(&client_);
    manager_.SetP2PSessionManager(nullptr);
  }
  // A flush still under way is given up with its item and seen out here.
  ~PumpTest() override {
    manager_.ClearItems();
    EXPECT_TRUE(FlushesEnded());
  }
  // Starts a transfer on a new scripted stream (owned by the item).
  ScriptedStream* Start(const std::string& path, bool sending,
                        unsigned long length,
                        talk_base::StreamState state = talk_base::SS_OPENING,
                        size_t write_room = 1 << 30) {
    ScriptedStream* stream = new ScriptedStream(state);
    stream->write_room = write_room;
    EXPECT_EQ(0, manager_.NewStreamCreate(kId, stream, nullptr, path, sending,
                                          length, "tk"));
    return stream;
  }
  FileTransItem* Item() {
    FileTransItem* item = nullptr;
    manager_.FindFileTransItem(kId, &item);
    return item;
  }
  // Runs the posted releases.
  void Run() { talk_base::RunPending(); }
  // Serves the thread until the received file's flush, which runs on a
  // thread of its own, has reported back (or the item is gone).
  bool Placed() {
    return talk_base::RunUntil([this] {
      FileTransItem* item = Item();
      return item == nullptr || !item->IsPlacing();
    });
  }
  // The flushes that gone items gave up have ended (their threads are
  // gone) and their last word, posted before the end, is served.
  bool FlushesEnded() {
    bool ended = rktest::PollUntil(
        [this] { return rktest::CountThreads() == threads_; });
    Run();
    return ended;
  }
  std::vector<int> States() { return client_.StatesOf(kId); }
  // The ways a receiving transfer ends that do not come from its session.
  struct EndRow {
    const char* what;
    std::function<void(ScriptedStream*)> end;
  };
  std::vector<EndRow> EndRows() {
    return {
        {"the sign-in ends", [this](ScriptedStream*) { manager_.StopTransfers(); }},
        {"the manager goes", [this](ScriptedStream*) { manager_.ClearItems(); }},
        {"a local cancel", [this](ScriptedStream*) { Item()->CancelTransfer(); }},
        {"bytes past the end",
         [](ScriptedStream* s) {
           s->Feed("x");
           s->Fire(SE_READ);
         }},
        {"the tunnel fails",
         [](ScriptedStream* s) { s->Fire(talk_base::SE_CLOSE, ECONNRESET); }},
    };
  }
  // The names in the test folder, sorted.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    DIR* dir = opendir(dir_.path().c_str());
    while (dir != nullptr) {
      const dirent* entry = readdir(dir);
      if (entry == nullptr)
        break;
      std::string name = entry->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    if (dir != nullptr)
      closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  // The threads of the process before any flush; a sanitizer's helper
  // starts with the first other thread.
  const int threads_ = [] {
    std::thread([] {}).join();
    return rktest::CountThreads();
  }();
  rktest::TempFolder dir_{"filetransitem"};
  RecordingClient client_{"a@rokva.test/rk_a"};
  FileTransManager manager_;
};

// The sender fills the tunnel until it blocks; the unwritten rest of a
// piece goes first on the next write event; every write offers at most
// 2048 bytes; the end of the file gives state 13.
TEST_F(PumpTest, SenderResumesPartialWritesInPieces) {
  const std::string path = dir_.path() + "send.bin";
  const std::string bytes = WritePattern(path, 5000);
  ScriptedStream* s = Start(path, true, bytes.size(), talk_base::SS_OPENING,
                            3000);
  EXPECT_EQ(std::vector<int>({10, 11}), States());
  s->Fire(SE_OPEN | SE_WRITE);
  EXPECT_EQ(bytes.substr(0, 3000), s->written);
  EXPECT_EQ(FileTransItem::E_STATE_ESTABISHED, Item()->GetState());
  s->write_room = 100;
  s->Fire(SE_WRITE);
  EXPECT_EQ(bytes.substr(0, 3100), s->written);
  s->Fire(SE_READ);  // a sender does not read
  EXPECT_EQ(3100u, s->written.size());
  s->write_room = 1 << 20;
  s->Fire(SE_WRITE);
  EXPECT_EQ(bytes, s->written);
  for (size_t n : s->write_sizes)
    EXPECT_LE(n, FileTransItem::kBufferSize);
  EXPECT_EQ(std::vector<int>({10, 11, 12, 13}), States());
  // A later write event finds the end again and reports nothing.
  s->Fire(SE_WRITE);
  EXPECT_EQ(std::vector<int>({10, 11, 12, 13}), States());
  ASSERT_FALSE(client_.progress.empty());
  EXPECT_EQ(bytes.size(), client_.progress.back().transferred);
}

// A stream that is open when the item starts is handled as open, readable
// and writable at once: the whole file goes without an event.
TEST_F(PumpTest, OpenStreamStartsAtOnce) {
  const std::string path = dir_.path() + "open.bin";
  const std::string bytes = WritePattern(path, 4097);
  ScriptedStream* s = Start(path, true, bytes.size(), talk_base::SS_OPEN);
  EXPECT_EQ(bytes, s->written);
  EXPECT_EQ(std::vector<int>({10, 11, 12, 13}), States());
}

// Every way a transfer fails: the item reports, closes the tunnel and goes
// (17 at its deletion), and nothing else is read or written.
TEST_F(PumpTest, FailuresEndTheTransfer) {
  struct Row {
    const char* what;
    bool sending;
    std::function<void(ScriptedStream*)> script;
    std::vector<int> states;
  } rows[] = {
      {"tunnel write end of stream", true,
       [](ScriptedStream* s) { s->write_result = talk_base::SR_EOS; },
       {10, 11, 12, 17}},
      {"tunnel write error", true,
       [](ScriptedStream* s) { s->write_result = talk_base::SR_ERROR; },
       {10, 11, 12, 17}},
      {"tunnel closes before the end (sender)", true,
       [](ScriptedStream* s) {
         s->write_room = 10;
         s->Fire(SE_OPEN | SE_WRITE);
         s->Fire(talk_base::SE_CLOSE, 0);
       },
       {10, 11, 12, 17}},
      {"tunnel read end of stream", false,
       [](ScriptedStream* s) {
         s->Feed("abc");
         s->FeedResult(talk_base::SR_EOS);
       },
       {10, 11, 12, 17}},
      {"tunnel read error", false,
       [](ScriptedStream* s) { s->FeedResult(talk_base::SR_ERROR); },
       {10, 11, 12, 17}},
      {"tunnel closes before the end (receiver)", false,
       [](ScriptedStream* s) {
         s->Fire(SE_OPEN);
         s->Fire(talk_base::SE_CLOSE, 104);
       },
       {10, 11, 12, 17}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    client_.states.clear();
    const std::string path = dir_.path() + "fail.bin";
    if (row.sending)
      WritePattern(path, 5000);
    ScriptedStream* s = Start(path, row.sending, 5000);
    row.script(s);
    if (Item() != nullptr && Item()->GetState() < 17 && s->closes == 0)
      s->Fire(SE_OPEN | SE_READ | SE_WRITE);
    Run();
    EXPECT_EQ(nullptr, Item());
    EXPECT_EQ(0, ScriptedStream::live());
    EXPECT_EQ(row.states, States());
    EXPECT_EQ(0u, manager_.TransferCount());
  }
}

// The receiver writes what arrives, at most up to the announced length;
// the file is complete at exactly that length.
TEST_F(PumpTest, ReceiverWritesExactlyTheAnnouncedBytes) {
  const std::string path = dir_.path() + "recv.bin";
  const std::string bytes = filetranstest::WritePattern(dir_.path() + "src", 6000, 3);
  ScriptedStream* s = Start(path, false, bytes.size());
  s->Feed(bytes.substr(0, 2500));
  s->Fire(SE_OPEN | SE_READ);
  EXPECT_EQ(2500u, Item()->GetTransferred());
  s->Fire(SE_WRITE);  // a receiver does not write
  s->Feed(bytes.substr(2500, 1));
  s->Feed(bytes.substr(2501));
  s->Fire(SE_READ);
  ASSERT_TRUE(Placed());
  EXPECT_EQ(bytes, ReadAll(path));
  // Complete on disk; it waits for the sender's end.
  EXPECT_EQ(std::vector<int>({10, 11, 12}), States());
  ASSERT_NE(nullptr, Item());
  EXPECT_EQ(bytes.size(), client_.progress.back().transferred);
  EXPECT_EQ(bytes.size(), client_.progress.back().total);
}

// Bytes past the announced length are a protocol error: never written,
// the transfer ends.
TEST_F(PumpTest, BytesBeyondTheTotalAreNeverWritten) {
  const std::string path = dir_.path() + "over.bin";
  ScriptedStream* s = Start(path, false, 3000);
  s->Feed(std::string(2000, 'a'));
  s->Feed(std::string(1000, 'b') + "EXTRA");
  s->Fire(SE_OPEN | SE_READ);
  Run();
  // The surplus came while the file, every announced byte of it, was on
  // its way to its name: it got there first only if the end says 14.
  ASSERT_TRUE(FlushesEnded());
  if (access(path.c_str(), F_OK) == 0) {
    EXPECT_EQ(std::string(2000, 'a') + std::string(1000, 'b'), ReadAll(path));
    EXPECT_EQ(std::vector<int>({10, 11, 12, 14, 17}), States());
  } else {
    EXPECT_EQ(std::vector<int>({10, 11, 12, 16, 17}), States());
  }
  EXPECT_EQ(nullptr, Item());
}

// A file of length 0 completes when the tunnel opens; a byte after that is
// refused like any other surplus.
TEST_F(PumpTest, EmptyFileCompletesAtOpen) {
  const std::string path = dir_.path() + "empty.bin";
  ScriptedStream* s = Start(path, false, 0);
  s->Fire(SE_OPEN);
  ASSERT_TRUE(Placed());
  EXPECT_EQ(0, access(path.c_str(), F_OK));
  ASSERT_NE(nullptr, Item());
  EXPECT_EQ(std::vector<int>({10, 11, 12}), States());
  s->Feed("x");
  s->Fire(SE_READ);
  Run();
  EXPECT_EQ(nullptr, Item());
  EXPECT_TRUE(ReadAll(path).empty());
}

// A file that does not close whole (a full disk shows only at close) is a
// failure, never "complete", and leaves nothing behind. The process's file
// size limit plays the full disk: the buffered bytes fail at close.
TEST_F(PumpTest, FullDiskAtCloseIsAFileError) {
  const std::string path = dir_.path() + "full.bin";
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct sigaction ignore = {}, old_action = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &old_action));
  struct rlimit small = saved;
  small.rlim_cur = 50;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  ScriptedStream* s = Start(path, false, 100);
  s->Feed(std::string(100, 'z'));
  s->Fire(SE_OPEN | SE_READ);
  // The buffer is written out with the flush, on the flush's thread.
  EXPECT_TRUE(Placed());
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old_action, nullptr);
  Run();
  EXPECT_EQ(std::vector<int>({10, 11, 12, 18, 17}), States());
  EXPECT_EQ(nullptr, Item());
  EXPECT_TRUE(Names().empty());
}

// The receiver writes beside the chosen name and puts the file there only
// once every announced byte is on disk: however the transfer ends before
// that, the chosen name keeps what it had (a file of the user's, or
// nothing) and the partial file is gone.
TEST_F(PumpTest, CutReceptionLeavesTheChosenNameAlone) {
  struct Row {
    const char* what;
    std::function<void(ScriptedStream*)> end;
  } rows[] = {
      {"the tunnel ends",
       [](ScriptedStream* s) {
         s->FeedResult(talk_base::SR_EOS);
         s->Fire(SE_READ);
       }},
      {"the tunnel fails",
       [](ScriptedStream* s) {
         s->FeedResult(talk_base::SR_ERROR);
         s->Fire(SE_READ);
       }},
      {"a local cancel",
       [this](ScriptedStream*) { Item()->CancelTransfer(); }},
      {"the sign-in ends",
       [this](ScriptedStream*) { manager_.StopTransfers(); }},
  };
  const std::string bytes = WritePattern(dir_.path() + "src", 6000, 4);
  for (bool existing : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      SCOPED_TRACE(existing ? "over a file of the user's" : "a new name");
      const std::string path = dir_.path() + "chosen.bin";
      if (existing)
        WritePattern(path, 500, 8);
      const std::string before = existing ? ReadAll(path) : "";
      ScriptedStream* s = Start(path, false, bytes.size());
      s->Feed(bytes.substr(0, 2500));
      s->Fire(SE_OPEN | SE_READ);
      ASSERT_EQ(2500u, Item()->GetTransferred());
      // Under way: the chosen name is untouched, the bytes are in one new
      // hidden file beside it.
      EXPECT_EQ(before, ReadAll(path));
      std::vector<std::string> names = Names();
      EXPECT_EQ(existing ? 3u : 2u, names.size());
      row.end(s);
      Run();
      EXPECT_EQ(nullptr, Item());
      std::vector<int> states = States();
      EXPECT_EQ(17, states.back());
      EXPECT_EQ(states.end(), std::find(states.begin(), states.end(), 14));
      EXPECT_EQ(before, ReadAll(path));
      EXPECT_EQ(existing ? 1u : 0u,
                static_cast<size_t>(access(path.c_str(), F_OK) == 0));
      EXPECT_EQ(existing ? std::vector<std::string>({"chosen.bin", "src"})
                         : std::vector<std::string>({"src"}),
                Names());
      unlink(path.c_str());
      client_.states.clear();
    }
  }
  // A whole reception replaces a file of the user's and leaves nothing else.
  const std::string path = dir_.path() + "chosen.bin";
  WritePattern(path, 500, 8);
  ScriptedStream* s = Start(path, false, bytes.size());
  s->Feed(bytes);
  s->Fire(SE_OPEN | SE_READ);
  ASSERT_TRUE(Placed());
  EXPECT_EQ(bytes, ReadAll(path));
  EXPECT_EQ(std::vector<std::string>({"chosen.bin", "src"}), Names());
}

// The received file is on the disk, every byte of it, before it takes the
// chosen name, and the folder's new entry after: a crash of the machine
// cannot leave a short file under that name. A flush that fails is a file
// error and the chosen name keeps what it had.
TEST_F(PumpTest, ReceivedFileReachesTheDiskBeforeItsName) {
  const std::string path = dir_.path() + "chosen.bin";
  const std::string bytes = WritePattern(dir_.path() + "src", 6000, 5);
  {
    talk_base::testing::RecordingPlaceSteps steps;
    ScriptedStream* s = Start(path, false, bytes.size());
    s->Feed(bytes);
    s->Fire(SE_OPEN | SE_READ);
    ASSERT_TRUE(Placed());
    EXPECT_EQ((std::vector<std::string>{
                  "sync 6000", "rename synced -> " + path + " replacing",
                  "sync folder " + dir_.path().substr(0, dir_.path().size() - 1)}),
              steps.lines());
  }
  EXPECT_EQ(bytes, ReadAll(path));
  manager_.StopTransfers();
  Run();
  client_.states.clear();

  WritePattern(path, 500, 8);
  const std::string before = ReadAll(path);
  talk_base::testing::RecordingPlaceSteps steps;
  steps.FailNextSync(EIO);
  ScriptedStream* s = Start(path, false, bytes.size());
  s->Feed(bytes);
  s->Fire(SE_OPEN | SE_READ);
  ASSERT_TRUE(Placed());
  Run();
  EXPECT_EQ(std::vector<std::string>{"sync 6000 failed"}, steps.lines());
  EXPECT_EQ(std::vector<int>({10, 11, 12, 18, 17}), States());
  EXPECT_EQ(before, ReadAll(path));
  EXPECT_EQ(std::vector<std::string>({"chosen.bin", "src"}), Names());
}

// Marks that the thread it was posted to has turned.
class Turned : public talk_base::MessageHandler {
 public:
  void OnMessage(talk_base::Message*) override { handled = true; }
  bool handled = false;
};

// The flush of a received file, however long it takes, runs beside the
// receiving thread, which carries every other tunnel and the XMPP stream:
// that thread keeps serving its messages while the flush is held, and the
// file takes its name, with nothing reported, only once the flush is done.
TEST_F(PumpTest, FlushLeavesTheReceivingThreadFree) {
  const std::string path = dir_.path() + "chosen.bin";
  const std::string bytes = WritePattern(dir_.path() + "src", 6000, 6);
  talk_base::testing::RecordingPlaceSteps steps;
  steps.HoldSyncs();
  ScriptedStream* s = Start(path, false, bytes.size());
  s->Feed(bytes);
  s->Fire(SE_OPEN | SE_READ);
  ASSERT_TRUE(steps.WaitHeld()) << "the flush ran on the receiving thread";
  Turned turned;
  talk_base::Thread::Current()->Post(&turned);
  ASSERT_TRUE(talk_base::RunUntil([&] { return turned.handled; }));
  EXPECT_TRUE(steps.held());
  ASSERT_NE(nullptr, Item());
  EXPECT_TRUE(Item()->IsPlacing());
  EXPECT_EQ(std::vector<int>({10, 11, 12}), States());
  EXPECT_NE(0, access(path.c_str(), F_OK));
  steps.ReleaseSyncs();
  ASSERT_TRUE(Placed());
  EXPECT_EQ(bytes, ReadAll(path));
  EXPECT_EQ(std::vector<std::string>({"chosen.bin", "src"}), Names());
  EXPECT_EQ(3u, steps.lines().size());
  EXPECT_EQ(std::vector<int>({10, 11, 12}), States());
  ASSERT_NE(nullptr, Item());
}

// A transfer may end while its file's flush runs (the sign-in ends, the
// manager goes, the user cancels, the peer oversends): the item goes at
// once without waiting for the flush and gives the placement up. The
// flush's thread finishes on its own: the file is removed and never
// renamed, so the file already under the chosen name stays as it was and
// the end reported (never 14) is what the disk shows; nothing reaches the
// gone item, and no thread stays behind.
TEST_F(PumpTest, TransferMayEndWhileItsFileIsFlushed) {
  const std::string bytes = WritePattern(dir_.path() + "src", 6000, 7);
  const std::string path = dir_.path() + "chosen.bin";
  for (bool flushed : {true, false}) {
    for (const EndRow& row : EndRows()) {
      SCOPED_TRACE(row.what);
      SCOPED_TRACE(flushed ? "the flush succeeds" : "the flush fails");
      client_.states.clear();
      const std::string before = WritePattern(path, 100, 3);
      talk_base::testing::RecordingPlaceSteps steps;
      steps.HoldSyncs();
      if (!flushed)
        steps.FailNextSync(EIO);
      ScriptedStream* s = Start(path, false, bytes.size());
      s->Feed(bytes);
      s->Fire(SE_OPEN | SE_READ);
      ASSERT_TRUE(steps.WaitHeld());
      row.end(s);
      ASSERT_TRUE(talk_base::RunUntil([this] { return Item() == nullptr; }));
      EXPECT_TRUE(steps.held());
      std::vector<int> states = States();
      ASSERT_GE(states.size(), 2u);
      EXPECT_EQ(17, states.back());
      EXPECT_EQ(states.end(), std::find(states.begin(), states.end(), 14));
      steps.ReleaseSyncs();
      ASSERT_TRUE(FlushesEnded());
      // The flush ran (or failed); no rename followed it.
      EXPECT_EQ(std::vector<std::string>({flushed ? "sync 6000" : "sync 6000 failed"}),
                steps.lines());
      EXPECT_EQ(states, States());
      EXPECT_TRUE(ReadAll(path) == before) << "the file under the chosen name was replaced";
      EXPECT_EQ(std::vector<std::string>({"chosen.bin", "src"}), Names());
      unlink(path.c_str());
    }
  }
}

// The same ends when the file took its name first (the flush and the
// rename were done before the end reached the item): the transfer did
// complete, and says so (14, then 17); the file, every byte of it, stays.
TEST_F(PumpTest, TransferEndingAfterItsFileTookItsNameCompleted) {
  const std::string bytes = WritePattern(dir_.path() + "src", 6000, 9);
  const std::string path = dir_.path() + "chosen.bin";
  for (const EndRow& row : EndRows()) {
    SCOPED_TRACE(row.what);
    client_.states.clear();
    WritePattern(path, 100, 3);
    talk_base::testing::RecordingPlaceSteps steps;
    steps.HoldSyncs();
    ScriptedStream* s = Start(path, false, bytes.size());
    s->Feed(bytes);
    s->Fire(SE_OPEN | SE_READ);
    ASSERT_TRUE(steps.WaitHeld());
    steps.ReleaseSyncs();
    // Renamed, while this thread has not heard of it yet.
    ASSERT_TRUE(rktest::PollUntil([&] { return steps.lines().size() >= 2; }));
    row.end(s);
    ASSERT_TRUE(talk_base::RunUntil([this] { return Item() == nullptr; }));
    ASSERT_TRUE(FlushesEnded());
    EXPECT_EQ(std::vector<int>({10, 11, 12, 14, 17}), States());
    EXPECT_TRUE(ReadAll(path) == bytes) << "the received file is not under its name";
    EXPECT_EQ(std::vector<std::string>({"chosen.bin", "src"}), Names());
    unlink(path.c_str());
  }
}

// A local file that cannot be opened: 18, then 17, and the item goes.
TEST_F(PumpTest, UnopenableFileIsAFileError) {
  Start(dir_.path() + "missing/none.bin", true, 10);
  Run();
  EXPECT_EQ(std::vector<int>({10, 11, 18, 17}), States());
  EXPECT_EQ(nullptr, Item());
  EXPECT_EQ(0, ScriptedStream::live());
}

// A tunnel that is already closed when the item starts.
TEST_F(PumpTest, ClosedTunnelAtStart) {
  const std::string path = dir_.path() + "closed.bin";
  WritePattern(path, 10);
  Start(path, true, 10, talk_base::SS_CLOSED);
  Run();
  EXPECT_EQ(std::vector<int>({10, 11, 17}), States());
  EXPECT_EQ(nullptr, Item());
}

// Cancel ends the transfer on a later turn; two releases delete it once.
TEST_F(PumpTest, CancelDeletesOnce) {
  const std::string path = dir_.path() + "cancel.bin";
  WritePattern(path, 10000);
  ScriptedStream* s = Start(path, true, 10000, talk_base::SS_OPENING, 100);
  s->Fire(SE_OPEN | SE_WRITE);
  FileTransItem* item = Item();
  ASSERT_NE(nullptr, item);
  EXPECT_EQ(0, item->CancelTransfer());
  EXPECT_NE(nullptr, Item());
  item->Release();
  Run();
  EXPECT_EQ(nullptr, Item());
  EXPECT_EQ(0, ScriptedStream::live());
  EXPECT_EQ(17, States().back());
  EXPECT_EQ(0, manager_.TerminateFileTrans(kId, 0));
}

// Progress reaches the application at most once a second, plus the last
// piece; the rate of an interval of 0 ms is the average.
TEST_F(PumpTest, ProgressAtMostOnceASecond) {
  talk_base::ScopedFakeClock clock(100000);
  const std::string path = dir_.path() + "paced.bin";
  const size_t total = 100 * 1000;
  ScriptedStream* s = Start(path, false, total);
  s->Fire(SE_OPEN);
  for (int i = 0; i < 100; ++i) {
    s->Feed(std::string(1000, 'p'));
    s->Fire(SE_READ);
    clock.AdvanceTime(97);
  }
  ASSERT_GE(client_.progress.size(), 2u);
  EXPECT_EQ(total, client_.progress.back().transferred);
  // 100 pieces over 9.7 s: the first, one per second, and the last.
  EXPECT_LE(client_.progress.size(), 12u);
  for (size_t i = 1; i + 1 < client_.progress.size(); ++i) {
    EXPECT_GT(client_.progress[i].transferred,
              client_.progress[i - 1].transferred);
  }
  // Between two reports 1000 ms apart at 1000 bytes per 97 ms.
  EXPECT_NEAR(10309.0, static_cast<double>(client_.progress[2].rate), 1100.0);
}

}  // namespace
