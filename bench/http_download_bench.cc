// Download throughput of the HTTP client against curl, both fetching the same
// 100 MB body from the same nginx on loopback in one run. The body goes to a
// sink that drops it (curl writes to /dev/null). Best of three runs each;
// prints MB/s for both and the ratio client / curl.
//
//   build/release/bench/http_download_bench

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "talk/base/httpclient.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/nginx_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"

namespace {

const size_t kBodySize = 100u << 20;
const int kRuns = 3;

class Done : public sigslot::has_slots<> {
 public:
  void OnComplete(talk_base::HttpClient*, int error) {
    done = true;
    this->error = error;
    // Ends the wait now: otherwise the clock stops only when the wait's
    // time is up, and every download seems to take that long.
    talk_base::Thread::Current()->socketserver()->WakeUp();
  }
  bool done = false;
  int error = -1;
};

// Seconds for one download by the client, or a negative value on failure.
double ClientRun(const std::string& url) {
  talk_base::HttpClientDefault client(nullptr, "rokva-bench");
  Done done;
  client.SignalHttpClientComplete.connect(&done, &Done::OnComplete);
  client.prepare_get(url);
  client.response().set_document(new talk_base::NullStream());
  auto start = std::chrono::steady_clock::now();
  client.start();
  auto* ss = talk_base::Thread::Current()->socketserver();
  for (int i = 0; i < 600000 && !done.done; ++i)
    ss->Wait(100, true);
  double seconds = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  if (!done.done || done.error != talk_base::HE_NONE ||
      client.response().scode != 200)
    return -1;
  return seconds;
}

// Seconds curl reports for the same download.
double CurlRun(const std::string& url) {
  std::string command =
      "curl -s -o /dev/null -w '%{time_total} %{size_download}' '" + url + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p)
    return -1;
  double seconds = -1;
  unsigned long long size = 0;
  if (fscanf(p, "%lf %llu", &seconds, &size) != 2)
    seconds = -1;
  if (pclose(p) != 0 || size != kBodySize)
    return -1;
  return seconds;
}

}  // namespace

int main() {
  if (!talk_base::HaveProgram("nginx") || !talk_base::HaveProgram("curl")) {
    fprintf(stderr, "http_download_bench: needs nginx and curl\n");
    return 1;
  }
  talk_base::NginxPeer nginx;
  {
    std::ofstream out(nginx.root() + "/body.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>(i * 131 + 7);
    for (size_t written = 0; written < kBodySize; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out) {
      fprintf(stderr, "http_download_bench: cannot write the body\n");
      return 1;
    }
  }
  if (!nginx.Start()) {
    fprintf(stderr, "http_download_bench: nginx: %s\n", nginx.Errors().c_str());
    return 1;
  }
  std::string url =
      "http://127.0.0.1:" + std::to_string(nginx.port()) + "/body.bin";

  double client_best = 1e9, curl_best = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    double curl = CurlRun(url);
    double client = ClientRun(url);
    if (curl <= 0 || client <= 0) {
      fprintf(stderr, "http_download_bench: a download failed\n");
      return 1;
    }
    curl_best = std::min(curl_best, curl);
    client_best = std::min(client_best, client);
  }
  double mb = static_cast<double>(kBodySize) / (1 << 20);
  printf("HTTP download of %.0f MB from nginx on loopback (best of %d)\n", mb,
         kRuns);
  printf("  curl        %8.1f MB/s  (%.3f s)\n", mb / curl_best, curl_best);
  printf("  HttpClient  %8.1f MB/s  (%.3f s)\n", mb / client_best,
         client_best);
  printf("  ratio HttpClient / curl throughput: %.2f\n",
         curl_best / client_best);
  return 0;
}
