// ctest-labels: threads
// The three thread roles of a tunnel kept apart: the test thread signals,
// one thread carries the transport channels and the pseudo-TCP, and the
// tunnel's creator is a third thread that becomes its stream thread. Real
// clock; every wait is bounded.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "talk/base/logcapture_testutil.h"
#include "talk/base/messagehandler.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/base/thread.h"
#include "talk/p2p/client/session.h"
#include "talk/p2p/client/stanzabus_testutil.h"
#include "talk/session/tunnel/pseudotcpchannel.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/session/tunnel/tunneltest_testutil.h"

namespace cricket {
namespace {

using testing::StreamWatcher;
using testing::TunnelSide;

const char kAlice[] = "alice@x.test/rk_a";
const char kBob[] = "bob@x.test/rk_b";

// Runs functions on the thread it is posted to.
class Runner : public talk_base::MessageHandler {
 public:
  class Job : public talk_base::MessageData {
   public:
    explicit Job(std::function<void()> f) : f(std::move(f)) {}
    std::function<void()> f;
  };
  void Post(talk_base::Thread* thread, std::function<void()> f) {
    thread->Post(this, 0, new Job(std::move(f)));
  }
  void OnMessage(talk_base::Message* msg) override {
    std::unique_ptr<Job> job(static_cast<Job*>(msg->pdata));
    job->f();
  }
};

// Serves the test (signalling) thread until done() holds; at most ~30 s.
bool Serve(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i)
    talk_base::Thread::Current()->ProcessMessages(10);
  return done();
}

TEST(TunnelThreads, CreateOnAnotherThreadBlocksAndMakesItTheStreamThread) {
  talk_base::LogCapture errors(talk_base::LS_ERROR);
  talk_base::Thread worker;
  talk_base::Thread streamer;
  worker.SetName("worker", nullptr);
  streamer.SetName("stream", nullptr);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(streamer.Start());
  Runner runner;
  {
    testing::ScopedLinkedChannelFactory factory;
    buzz::testing::StanzaBus bus;
    talk_base::TestTaskPump pump;
    TunnelSide alice(&pump, &bus, kAlice, &worker);
    TunnelSide bob(&pump, &bus, kBob, &worker);
    ASSERT_EQ(&worker, alice.manager->worker_thread());

    // Bob's side: the signalling thread is its stream thread; it echoes.
    std::unique_ptr<StreamWatcher> echo;
    bob.answer = [&](Session* session, const std::string&) {
      echo.reset(new StreamWatcher(bob.tunnels->AcceptTunnel(session), StreamWatcher::ECHO));
    };

    std::atomic<bool> created(false);
    std::atomic<int> wrong_thread_events(0);
    std::atomic<bool> all_back(false);
    std::atomic<bool> closed(false);
    // Owned by the stream thread from here on.
    StreamWatcher* watcher = nullptr;
    const std::string data(1 << 20, 'x');
    runner.Post(&streamer, [&] {
      // Only the signalling thread's run of the create message makes a
      // stream: a non-null result means the call waited for it.
      talk_base::StreamInterface* s = alice.tunnels->CreateTunnel(buzz::Jid(kBob), "echo");
      if (!s)
        return;
      watcher = new StreamWatcher(s, StreamWatcher::READ_ALL, 16384);
      watcher->on_event = [&, w = watcher](int bits, int) {
        if (!streamer.IsCurrent())
          ++wrong_thread_events;
        if (bits & talk_base::SE_OPEN)
          w->Send(data);
        if (w->received.size() == data.size())
          all_back = true;
      };
      created = true;
    });
    ASSERT_TRUE(Serve([&] { return created.load(); }));

    ASSERT_TRUE(Serve([&] { return !bob.incoming.empty(); }));
    const std::string sid = bob.incoming[0].sid;
    ASSERT_TRUE(Serve([&] {
      Session* sa = alice.manager->GetSession(sid);
      return sa && testing::TunnelChannelOf(sa) &&
             testing::TunnelChannelOf(bob.manager->GetSession(sid));
    }));
    ASSERT_TRUE(testing::JoinTunnel(alice.manager->GetSession(sid), bob.manager->GetSession(sid)));
    EXPECT_TRUE(Serve([&] { return all_back.load(); }));
    EXPECT_EQ(0, wrong_thread_events.load());

    // Alice closes on her stream thread; the tunnel winds down on the others.
    echo->close_on_close = true;
    runner.Post(&streamer, [&] {
      EXPECT_TRUE(watcher->received == data);
      delete watcher;
      closed = true;
    });
    EXPECT_TRUE(Serve([&] { return closed && PseudoTcpChannel::live_count() == 0; }));
    EXPECT_EQ(nullptr, alice.manager->GetSession(sid));
    echo.reset();
    alice.Shutdown();
    bob.Shutdown();
    for (int i = 0; i < 10; ++i)
      talk_base::Thread::Current()->ProcessMessages(10);
  }
  streamer.Stop();
  worker.Stop();
  EXPECT_EQ(0, PseudoTcpChannel::live_count());
  EXPECT_EQ(std::string::npos, errors.text().find("ASSERT FAILED")) << errors.text();
}

}  // namespace
}  // namespace cricket
