// Cross-thread message passing: talk_base::Thread (posts woken through the
// socket server's pipe, dispatched from its select() loop) against a plain
// std::mutex + std::condition_variable queue, measured in the same run.
//
//   Throughput: one producer posts a burst of messages to a consumer thread;
//               time until the consumer has dispatched all of them.
//   Latency:    a message goes to an idle thread, whose handler answers with
//               a message back (post-to-wake, twice per round trip).
//
// After the run the ratios (Thread time / plain time) are printed.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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

// Paired: alternates short batches of both kinds inside one benchmark, so a
// machine whose load changes during the run still gives a fair ratio. The
// counters are the two mean round-trip times and their ratio.
void BM_RoundTrip_Paired(benchmark::State& state) {
  const int kBatch = 200;
  talk_base::Thread* self = talk_base::Thread::Current();
  talk_base::Thread peer;
  peer.Start();
  Echo echo;
  Arrived arrived;
  echo.reply_to = self;
  echo.back = &arrived;
  PlainQueue replies;
  PlainThread plain_peer([&](int) { replies.Post(1); });
  double ours_ns = 0;
  double plain_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      peer.Post(&echo);
      talk_base::Message msg;
      self->Get(&msg, talk_base::kForever);
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      plain_peer.queue().Post(1);
      replies.Get();
    }
    auto t2 = std::chrono::steady_clock::now();
    ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    plain_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  peer.Stop();
  double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["thread_ns"] = ours_ns / n;
  state.counters["plain_ns"] = plain_ns / n;
  state.counters["ratio"] = plain_ns > 0 ? ours_ns / plain_ns : 0;
}
BENCHMARK(BM_RoundTrip_Paired)->UseRealTime();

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
  double ours_ns = 0;
  double plain_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    counter.count = 0;
    counter.target = kBurst;
    for (int i = 0; i < kBurst; ++i) consumer.Post(&counter, 1);
    counter.WaitDone();
    auto t1 = std::chrono::steady_clock::now();
    count = 0;
    for (int i = 0; i < kBurst; ++i) plain_consumer.queue().Post(1);
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return done; });
      done = false;
    }
    auto t2 = std::chrono::steady_clock::now();
    ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    plain_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  consumer.Stop();
  double n = static_cast<double>(state.iterations()) * kBurst;
  state.counters["thread_ns_per_msg"] = ours_ns / n;
  state.counters["plain_ns_per_msg"] = plain_ns / n;
  state.counters["ratio"] = plain_ns > 0 ? ours_ns / plain_ns : 0;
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
                "(1.00 = equal, lower is better):\n");
    PrintRatio("Post-to-Dispatch throughput, separate runs",
               "BM_Throughput_Thread/real_time",
               "BM_Throughput_Plain/real_time");
    PrintPaired("Post-to-Dispatch throughput, paired batches",
                "BM_Throughput_Paired/real_time");
    PrintRatio("post-to-wake latency (round trip), separate runs",
               "BM_RoundTrip_Thread/real_time", "BM_RoundTrip_Plain/real_time");
    PrintPaired("post-to-wake latency (round trip), paired batches",
                "BM_RoundTrip_Paired/real_time");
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
