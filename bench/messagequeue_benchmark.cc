// Cross-thread message passing: talk_base::Thread (a thread with no socket
// waits on its socket server's condition variable, one with sockets in its
// select() loop, woken through the pipe) against a plain std::mutex +
// std::condition_variable queue, measured in the same run.
//
//   Throughput: one producer posts a burst of messages to a consumer thread;
//               time until the consumer has dispatched all of them.
//   Latency:    a message goes to an idle thread, whose handler answers with
//               a message back (post-to-wake, twice per round trip).
//
// After the run the ratios (Thread time / plain time) are printed. Pin it to
// two cores for steadier figures: taskset -c 2,3 bench/bench_messagequeue

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <vector>
#include <mutex>
#include <string>
#include <thread>

#include "talk/base/asyncsocket.h"
#include "talk/base/socketaddress.h"
#include "talk/base/thread.h"

namespace {

const int kBurst = 10000;

//------------------------------------------------------------------
// The plain baseline: a locked deque of messages and a condition variable.

struct PlainMessage {
  int id;
  void* data;
};

class PlainQueue {
 public:
  void Post(int id) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      q_.push_back(PlainMessage{id, nullptr});
    }
    cv_.notify_one();
  }
  PlainMessage Get() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !q_.empty(); });
    PlainMessage m = q_.front();
    q_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PlainMessage> q_;
};

// A consumer thread over a PlainQueue; message -1 ends it.
class PlainThread {
 public:
  template <class F>
  explicit PlainThread(F handler)
      : thread_([this, handler] {
          while (true) {
            PlainMessage m = queue_.Get();
            if (m.id < 0) break;
            handler(m.id);
          }
        }) {}
  ~PlainThread() {
    queue_.Post(-1);
    thread_.join();
  }
  PlainQueue& queue() { return queue_; }

 private:
  PlainQueue queue_;
  std::thread thread_;
};

//------------------------------------------------------------------
// Throughput

class Counter : public talk_base::MessageHandler {
 public:
  void OnMessage(talk_base::Message* msg) override {
    if (++count == target) {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_one();
    }
    delete msg->pdata;
  }
  void WaitDone() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return done; });
    done = false;
  }
  int count = 0;
  int target = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void BM_Throughput_Thread(benchmark::State& state) {
  talk_base::Thread consumer;
  consumer.Start();
  Counter counter;
  for (auto _ : state) {
    counter.count = 0;
    counter.target = kBurst;
    for (int i = 0; i < kBurst; ++i) consumer.Post(&counter, 1);
    counter.WaitDone();
  }
  consumer.Stop();
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_Throughput_Thread)->UseRealTime();

void BM_Throughput_Plain(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int count = 0;
  PlainThread consumer([&](int) {
    if (++count == kBurst) {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_one();
    }
  });
  for (auto _ : state) {
    count = 0;
    for (int i = 0; i < kBurst; ++i) consumer.queue().Post(1);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
    done = false;
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_Throughput_Plain)->UseRealTime();

//------------------------------------------------------------------
// Latency: round trips between two idle threads.

class Echo : public talk_base::MessageHandler {
 public:
  void OnMessage(talk_base::Message*) override { reply_to->Post(back); }
  talk_base::Thread* reply_to = nullptr;
  talk_base::MessageHandler* back = nullptr;
};

class Arrived : public talk_base::MessageHandler {
 public:
  void OnMessage(talk_base::Message*) override {}
};

void BM_RoundTrip_Thread(benchmark::State& state) {
  talk_base::Thread* self = talk_base::Thread::Current();
  talk_base::Thread peer;
  peer.Start();
  Echo echo;
  Arrived arrived;
  echo.reply_to = self;
  echo.back = &arrived;
  for (auto _ : state) {
    peer.Post(&echo);
    talk_base::Message msg;
    self->Get(&msg, talk_base::kForever);
  }
  peer.Stop();
}
BENCHMARK(BM_RoundTrip_Thread)->UseRealTime();

void BM_RoundTrip_Plain(benchmark::State& state) {
  PlainQueue replies;
  PlainThread peer([&](int) { replies.Post(1); });
  for (auto _ : state) {
    peer.queue().Post(1);
    replies.Get();
  }
}
BENCHMARK(BM_RoundTrip_Plain)->UseRealTime();

// Paired: alternates short batches of both kinds inside one benchmark (the
// order swapped every round), so a machine whose load changes during the
// run still gives a fair ratio. Each round gives one ratio; the counters are
// the medians of the per-round mean times and of the per-round ratios, so a
// round disturbed by another process does not move the result.
class PairedRounds {
 public:
  template <class Ours, class Plain>
  void Round(Ours ours, Plain plain) {
    double ours_ns, plain_ns;
    if (ours_first_) {
      ours_ns = Timed(ours);
      plain_ns = Timed(plain);
    } else {
      plain_ns = Timed(plain);
      ours_ns = Timed(ours);
    }
    ours_first_ = !ours_first_;
    ours_.push_back(ours_ns);
    plain_.push_back(plain_ns);
    if (plain_ns > 0) ratios_.push_back(ours_ns / plain_ns);
  }
  // |per| operations per batch.
  void Report(benchmark::State& state, const char* ours_name,
              const char* plain_name, int per) {
    state.counters[ours_name] = Median(&ours_) / per;
    state.counters[plain_name] = Median(&plain_) / per;
    state.counters["ratio"] = Median(&ratios_);
  }

 private:
  template <class F>
  static double Timed(F f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
  }
  static double Median(std::vector<double>* v) {
    if (v->empty()) return 0;
    std::sort(v->begin(), v->end());
    size_t n = v->size();
    return n % 2 ? (*v)[n / 2] : ((*v)[n / 2 - 1] + (*v)[n / 2]) / 2;
  }
  bool ours_first_ = true;
  std::vector<double> ours_;
  std::vector<double> plain_;
  std::vector<double> ratios_;
};

// A listening socket on loopback that never gets a connection: with it the
// thread's wait is the select() loop over a socket and the wake-up pipe.
talk_base::AsyncSocket* IdleListener(talk_base::Thread* thread) {
  talk_base::AsyncSocket* s =
      thread->socketserver()->CreateAsyncSocket(SOCK_STREAM);
  if (!s || s->Bind(talk_base::SocketAddress("127.0.0.1", 0)) != 0 ||
      s->Listen(1) != 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    std::abort();
  }
  return s;
}

// |with_sockets|: both Threads also watch an idle listening socket.
void RoundTripPaired(benchmark::State& state, bool with_sockets) {
  const int kBatch = 200;
  talk_base::Thread* self = talk_base::Thread::Current();
  talk_base::Thread peer;
  std::unique_ptr<talk_base::AsyncSocket> self_socket, peer_socket;
  if (with_sockets) {
    self_socket.reset(IdleListener(self));
    peer_socket.reset(IdleListener(&peer));  // before the peer runs
  }
  peer.Start();
  Echo echo;
  Arrived arrived;
  echo.reply_to = self;
  echo.back = &arrived;
  PlainQueue replies;
  PlainThread plain_peer([&](int) { replies.Post(1); });
  PairedRounds rounds;
  for (auto _ : state) {
    rounds.Round(
        [&] {
          for (int i = 0; i < kBatch; ++i) {
            peer.Post(&echo);
            talk_base::Message msg;
            self->Get(&msg, talk_base::kForever);
          }
        },
        [&] {
          for (int i = 0; i < kBatch; ++i) {
            plain_peer.queue().Post(1);
            replies.Get();
          }
        });
  }
  peer.Stop();
  peer_socket.reset();  // its thread has ended
  rounds.Report(state, "thread_ns", "plain_ns", kBatch);
}

void BM_RoundTrip_Paired(benchmark::State& state) {
  RoundTripPaired(state, false);
}
BENCHMARK(BM_RoundTrip_Paired)->UseRealTime();

void BM_RoundTrip_Paired_Sockets(benchmark::State& state) {
  RoundTripPaired(state, true);
}
BENCHMARK(BM_RoundTrip_Paired_Sockets)->UseRealTime();

void BM_Throughput_Paired(benchmark::State& state) {
  talk_base::Thread consumer;
  consumer.Start();
  Counter counter;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int count = 0;
  PlainThread plain_consumer([&](int) {
    if (++count == kBurst) {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_one();
    }
  });
  PairedRounds rounds;
  for (auto _ : state) {
    rounds.Round(
        [&] {
          counter.count = 0;
          counter.target = kBurst;
          for (int i = 0; i < kBurst; ++i) consumer.Post(&counter, 1);
          counter.WaitDone();
        },
        [&] {
          count = 0;
          for (int i = 0; i < kBurst; ++i) plain_consumer.queue().Post(1);
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return done; });
          done = false;
        });
  }
  consumer.Stop();
  rounds.Report(state, "thread_ns_per_msg", "plain_ns_per_msg", kBurst);
}
BENCHMARK(BM_Throughput_Paired)->UseRealTime();

// Prints every figure, then the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      auto it = run.counters.find("ratio");
      if (it != run.counters.end()) {
        paired_[run.benchmark_name()] = it->second.value;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios, Thread cost / plain mutex+condvar queue cost "
                "(1.00 = equal, lower is better; paired: median of the\n"
                "per-round ratios of interleaved batches, the figure to "
                "trust on a busy machine):\n");
    PrintRatio("Post-to-Dispatch throughput, separate runs",
               "BM_Throughput_Thread/real_time",
               "BM_Throughput_Plain/real_time");
    PrintPaired("Post-to-Dispatch throughput, paired batches",
                "BM_Throughput_Paired/real_time");
    PrintRatio("post-to-wake latency (round trip), separate runs",
               "BM_RoundTrip_Thread/real_time", "BM_RoundTrip_Plain/real_time");
    PrintPaired("post-to-wake latency (round trip), paired batches",
                "BM_RoundTrip_Paired/real_time");
    PrintPaired("  the same, both threads also watching a socket",
                "BM_RoundTrip_Paired_Sockets/real_time");
  }

 private:
  void PrintRatio(const char* what, const std::string& ours,
                  const std::string& plain) {
    if (!times_.count(ours) || !times_.count(plain) || times_[plain] <= 0) {
      return;
    }
    std::printf("  %-52s %.2fx\n", what, times_[ours] / times_[plain]);
  }
  void PrintPaired(const char* what, const std::string& name) {
    if (!paired_.count(name)) return;
    std::printf("  %-52s %.2fx\n", what, paired_[name]);
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> paired_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Wrap the main thread before the round trips use it as a Thread.
  talk_base::ThreadManager::Instance();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
