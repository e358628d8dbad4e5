// ctest-labels: threads
#include "talk/base/rununtil_testutil.h"
#include "talk/base/signalthread.h"

#include <atomic>

#include <gtest/gtest.h>

#include "talk/base/asyncresolver.h"
#include "talk/base/nethelpers.h"
#include "talk/base/thread.h"
#include "testsupport/latch.h"

namespace talk_base {
namespace {

// Counts the live job objects, so a test can see that every one was freed.
std::atomic<int> g_live(0);

// A job that runs until the test lets it finish (or it is told to stop).
class GatedJob : public SignalThread {
 public:
  GatedJob() { ++g_live; }
  rktest::Latch go;       // the test lets the job finish
  rktest::Latch working;  // the job has begun (runs counts it first)
  std::atomic<int> runs{0};
  int done_calls = 0;

 protected:
  virtual ~GatedJob() { --g_live; }
  virtual void DoWork() override {
    ++runs;
    working.CountDown();
    // Until the test lets go or the owner stops the job (ContinueWork turns
    // false); a job the test forgot ends after about 20 s.
    for (int turn = 0; turn < 20000 && !go.Wait(1) && ContinueWork(); ++turn) {
    }
  }
  virtual void OnWorkDone() override { ++done_calls; }
};

// Collects completion signals, optionally giving the object up from the
// slot.
class Listener : public sigslot::has_slots<> {
 public:
  enum Action { kNothing, kRelease, kDestroy };
  void OnDone(SignalThread* t) {
    ++signals;
    if (action == kRelease) t->Release();
    if (action == kDestroy) t->Destroy(false);
  }
  int signals = 0;
  Action action = kNothing;
};


void WaitWorking(GatedJob* job) { ASSERT_TRUE(job->working.Wait()); }

class SignalThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { g_live = 0; }
  void TearDown() override { EXPECT_EQ(0, g_live.load()); }
};

// Released during its job: the signal fires once, then the object goes.
TEST_F(SignalThreadTest, ReleaseWhileRunning) {
  GatedJob* job = new GatedJob;
  Listener listener;
  job->SignalWorkDone.connect(&listener, &Listener::OnDone);
  job->Start();
  WaitWorking(job);
  job->Release();
  job->go.CountDown();
  EXPECT_TRUE(RunUntil([&] { return g_live == 0; }));
  EXPECT_EQ(1, listener.signals);
}

// Destroy(false) during the job: no signal; the object goes when the job
// ends. Destroy(true) waits for the worker and frees at once.
TEST_F(SignalThreadTest, DestroyWhileRunning) {
  Listener listener;
  GatedJob* job = new GatedJob;
  job->SignalWorkDone.connect(&listener, &Listener::OnDone);
  job->Start();
  WaitWorking(job);
  job->Destroy(false);  // ContinueWork now returns false
  EXPECT_TRUE(RunUntil([&] { return g_live == 0; }));

  GatedJob* waited = new GatedJob;
  waited->SignalWorkDone.connect(&listener, &Listener::OnDone);
  waited->Start();
  WaitWorking(waited);
  waited->Destroy(true);
  EXPECT_EQ(0, g_live.load());
  Thread::Current()->ProcessMessages(10);
  EXPECT_EQ(0, listener.signals);
}

// Giving the object up from its own completion slot frees it at the end of
// the completion, not in the middle of it.
TEST_F(SignalThreadTest, ReleaseOrDestroyFromTheSlot) {
  Listener::Action actions[] = {Listener::kRelease, Listener::kDestroy};
  for (size_t i = 0; i < 2; ++i) {
    GatedJob* job = new GatedJob;
    Listener listener;
    listener.action = actions[i];
    job->SignalWorkDone.connect(&listener, &Listener::OnDone);
    job->go.CountDown();
    job->Start();
    EXPECT_TRUE(RunUntil([&] { return g_live == 0; }));
    EXPECT_EQ(1, listener.signals);
  }
}

// A completed job can be started again on a fresh worker.
TEST_F(SignalThreadTest, RestartAfterComplete) {
  GatedJob* job = new GatedJob;
  Listener listener;
  job->SignalWorkDone.connect(&listener, &Listener::OnDone);
  job->go.CountDown();
  job->Start();
  EXPECT_TRUE(RunUntil([&] { return listener.signals == 1; }));
  job->Start();
  EXPECT_TRUE(RunUntil([&] { return listener.signals == 2; }));
  EXPECT_EQ(2, job->runs.load());
  EXPECT_EQ(2, job->done_calls);
  job->Release();
}

// The owner thread dies while its job runs: nothing is reported, and the
// object is still freed, whether the owner had given it up or not.
class StartJobs : public MessageHandler {
 public:
  virtual void OnMessage(Message*) override {
    released = new GatedJob;
    released->Start();
    released->Release();
    destroyed = new GatedJob;
    destroyed->Start();
    destroyed->Destroy(false);
    kept = new GatedJob;
    kept->Start();
  }
  GatedJob* released = NULL;
  GatedJob* destroyed = NULL;
  GatedJob* kept = NULL;
};

TEST_F(SignalThreadTest, OwnerThreadDiesFirst) {
  StartJobs start;
  {
    Thread owner;
    owner.Start();
    owner.Send(&start);
    WaitWorking(start.released);
    WaitWorking(start.kept);
    start.released->go.CountDown();
    start.kept->go.CountDown();
    // Destroying the owner's queue collects the given-up jobs.
  }
  // The kept one is still the owner's to give up, now from any thread.
  start.kept->Release();
}

// Resolving "localhost" gives a loopback address and keeps the port.
class ResolveListener : public sigslot::has_slots<> {
 public:
  void OnDone(SignalThread* t) {
    AsyncResolver* r = static_cast<AsyncResolver*>(t);
    error = r->error();
    address = r->address();
    done = true;
    r->Destroy(false);
  }
  bool done = false;
  int error = -1;
  SocketAddress address;
};

TEST(AsyncResolver, ResolvesLocalhost) {
  AsyncResolver* resolver = new AsyncResolver;
  ResolveListener listener;
  resolver->SignalWorkDone.connect(&listener, &ResolveListener::OnDone);
  resolver->set_address(SocketAddress("localhost", 5222));
  resolver->Start();
  EXPECT_TRUE(RunUntil([&] { return listener.done; }));
  EXPECT_EQ(0, listener.error);
  EXPECT_EQ(0x7F000000u, listener.address.ip() & 0xFF000000u);
  EXPECT_EQ(5222, listener.address.port());
}

// A name that does not exist fails cleanly: non-zero error, address
// unchanged, still reported.
TEST(AsyncResolver, MissingNameFails) {
  AsyncResolver* resolver = new AsyncResolver;
  ResolveListener listener;
  resolver->SignalWorkDone.connect(&listener, &ResolveListener::OnDone);
  resolver->set_address(SocketAddress("no-such-host.invalid", 80));
  resolver->Start();
  EXPECT_TRUE(RunUntil([&] { return listener.done; }));
  EXPECT_NE(0, listener.error);
  EXPECT_TRUE(listener.address.IsUnresolved());
  EXPECT_EQ("no-such-host.invalid", listener.address.hostname());
}

// The stand-in for the platform's look-up owns and frees its entries.
TEST(SafeGetHostByName, ResultsAndErrors) {
  int error = -1;
  EXPECT_TRUE(SafeGetHostByName(NULL, &error) == NULL);
  EXPECT_EQ(-1, error);
  EXPECT_TRUE(SafeGetHostByName("localhost", NULL) == NULL);
  hostent* host = SafeGetHostByName("127.0.0.1", &error);
  ASSERT_TRUE(host != NULL);
  EXPECT_EQ(0, error);
  EXPECT_EQ(AF_INET, host->h_addrtype);
  IPAddress ip;
  EXPECT_TRUE(IPFromHostEnt(host, &ip));
  EXPECT_EQ("127.0.0.1", ip.ToString());
  EXPECT_FALSE(IPFromHostEnt(host, 1, &ip));
  FreeHostEnt(host);
  EXPECT_TRUE(SafeGetHostByName("no-such-host.invalid", &error) == NULL);
  EXPECT_NE(0, error);
}

}  // namespace
}  // namespace talk_base
