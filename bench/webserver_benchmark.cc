// The embedded web server against nginx serving the same files on loopback,
// measured in the same run: download and upload throughput of one large file
// (1 GiB unless RK_WEBSERVER_BENCH_MB says otherwise), and requests per
// second for a 4 KiB file with 10 and 40 concurrent clients (one connection
// per request, as the file manager's clients make them). Prints each figure
// and the ratio ours / nginx.
//
//   bench_webserver            needs nginx (scripts/install-deps.sh)
//   RK_WEBSERVER_BENCH_MB=64 bench_webserver

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rkcore/src/rkcore/jni/filemgr/webserver.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/nginx_testutil.h"
#include "testsupport/tempfolder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds elapsed since `since`, on the steady clock, so changes to the system time do
// not skew a measured run.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// One request on a new connection; the bytes of the reply, or -1.
int64_t Request(int port, const std::string& head, int body_fd, int64_t body_len) {
  // Every call opens a new connection, so each request also pays its own connect and teardown. Any
  // failure up to the end of the reply makes the call return -1.
  int fd = webserver::ConnectLoopback(port, 60000);
  if (fd < 0) return -1;
  bool ok = webserver::SendAll(fd, head);
  // One 1 MiB buffer per thread, used both for the body going out and for the reply coming in. It
  // is thread_local so the concurrent clients in RequestsPerSecond never share it.
  static thread_local std::vector<char> buf(1 << 20);
  int64_t left = body_len;
  while (ok && left > 0) {
    // pread takes an explicit offset, `body_len - left`, so the body is read in order without
    // relying on the FILE's own position. GETs pass fd -1 and length 0, so they never enter this
    // loop.
    ssize_t n = pread(body_fd, buf.data(),
                      std::min<int64_t>(left, static_cast<int64_t>(buf.size())),
                      body_len - left);
    if (n <= 0) {
      ok = false;
      break;
    }
    ok = webserver::SendAll(fd, std::string(buf.data(), n));
    left -= n;
  }
  int64_t total = 0;
  ssize_t n;
  while (ok && (n = recv(fd, buf.data(), buf.size(), 0)) > 0) total += n;
  close(fd);
  return ok ? total : -1;
}

double Download(int port, const std::string& uri, int64_t size) {
  auto start = Clock::now();
  // Because `got` also counts the headers, a reply passes when headers plus body reach `size`. The
  // result is MiB/s: for example, 1 GiB in 2 s gives 1073741824 / 2 / 1048576 = 512.
  int64_t got = Request(port, "GET " + uri + " HTTP/1.0\r\n\r\n", -1, 0);
  double s = Seconds(start);
  if (got < size) {
    fprintf(stderr, "download from port %d got %lld bytes\n", port,
            static_cast<long long>(got));
    return 0;
  }
  return static_cast<double>(size) / s / (1 << 20);
}

double Upload(int port, const std::string& uri, const std::string& source,
              int64_t size) {
  FILE* fp = fopen(source.c_str(), "rb");
  if (fp == nullptr) return 0;
  auto start = Clock::now();
  int64_t got = Request(port,
                        "PUT " + uri + " HTTP/1.0\r\nContent-Length: " +
                            std::to_string(size) + "\r\n\r\n",
                        fileno(fp), size);
  double s = Seconds(start);
  fclose(fp);
  // Any reply at all counts as success here, since `got > 0` is the only test; an error status
  // still returns a rate.
  return got > 0 ? static_cast<double>(size) / s / (1 << 20) : 0;
}

double RequestsPerSecond(int port, const std::string& uri, int clients,
                         int total) {
  // The shared counter hands out request slots. fetch_add returns each value from 0 to total-1
  // exactly once, so exactly `total` requests run across all threads. For example, 20000 requests
  // split among 10 or 40 clients.
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // The lambda captures `next`, `failed` and the arguments by reference; this is valid because
    // every thread is joined before they go out of scope.
    threads.emplace_back([&] {
      while (next.fetch_add(1) < total) {
        // A reply shorter than the 4096-byte body is counted as failed, but it still counts toward
        // the rate.
        if (Request(port, "GET " + uri + " HTTP/1.0\r\n\r\n", -1, 0) < 4096) {
          failed++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double s = Seconds(start);
  if (failed > 0) fprintf(stderr, "%d requests failed on port %d\n", failed.load(), port);
  return total / s;
}

// The query string is taken as a local file path. PUT writes the request body to it; any other
// method sends that file back. Events other than a new request, and requests without a query,
// return nullptr.
void* Serve(mg_event event, mg_connection* conn, const mg_request_info* ri) {
  if (event != MG_EV_NEW_REQUEST || ri->query == nullptr) return nullptr;
  if (strcmp(ri->method, "PUT") == 0) {
    mg_recv_file(conn, ri->query);
  } else {
    mg_send_file(conn, ri->query);
  }
  return conn;
}

}  // namespace

int main() {
  const char* mb_text = getenv("RK_WEBSERVER_BENCH_MB");
  // The variable gives a size in MiB, shifted into bytes; text that atoll cannot read gives 0, and
  // so an empty file.
  int64_t size = static_cast<int64_t>(mb_text ? atoll(mb_text) : 1024) << 20;
  if (!talk_base::HaveProgram("nginx")) {
    fprintf(stderr, "nginx is not installed (scripts/install-deps.sh)\n");
    return 1;
  }
  talk_base::NginxPeer nginx;
  rktest::TempFolder dir("rk_bench_web");
  std::string root = nginx.root();
  std::string up = dir.path() + "up";
  if (system(("mkdir -p " + up).c_str()) != 0) return 1;
  std::string big = root + "/big.bin";
  {
    FILE* fp = fopen(big.c_str(), "wb");
    std::string chunk(1 << 20, '\0');
    // The byte pattern is i * 131 truncated to a char, repeated every 1 MiB. The last write is cut
    // to `size - done`, so the file is exactly `size` bytes long.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
    for (int64_t done = 0; fp != nullptr && done < size; done += chunk.size()) {
      fwrite(chunk.data(), 1, std::min<int64_t>(size - done, chunk.size()), fp);
    }
    if (fp == nullptr || fclose(fp) != 0) return 1;
  }
  nginx.WriteFile("small.bin", std::string(4096, 's'));
  if (!nginx.Start()) {
    fprintf(stderr, "nginx did not start: %s\n", nginx.Errors().c_str());
    return 1;
  }
  int nginx_port = nginx.port();
  // Port 0 lets the system choose a free port; ListeningPort reads the chosen one back.
  const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "10",
                           "enable_directory_listing", "no", nullptr};
  mg_context* ctx = mg_start(Serve, nullptr, options);
  if (ctx == nullptr) return 1;
  int ours = webserver::ListeningPort(ctx);

  printf("file of %lld MiB; ours = embedded web server, base = nginx\n",
         static_cast<long long>(size >> 20));
  // Each figure measured twice, alternating, and the better one kept, so a
  // cold page cache does not favour whoever runs second.
  auto best = [](double a, double b) { return a > b ? a : b; };
  double ours_down = 0, base_down = 0, ours_up = 0, base_up = 0;
  for (int round = 0; round < 2; ++round) {
    base_down = best(base_down, Download(nginx_port, "/big.bin", size));
    ours_down = best(ours_down, Download(ours, "/get?" + big, size));
    base_up = best(base_up, Upload(nginx_port, "/up/nginx.bin", big, size));
    ours_up = best(ours_up, Upload(ours, "/put?" + up + "/ours.bin", big, size));
    // Both uploaded files are removed after each round, so the second round writes new files just
    // as the first did.
    unlink((up + "/ours.bin").c_str());
    unlink((root + "/up/nginx.bin").c_str());
  }
  printf("download MiB/s  ours %9.1f  base %9.1f  ratio %.2f\n", ours_down,
         base_down, base_down > 0 ? ours_down / base_down : 0);
  printf("upload   MiB/s  ours %9.1f  base %9.1f  ratio %.2f\n", ours_up, base_up,
         base_up > 0 ? ours_up / base_up : 0);
  for (int clients : {10, 40}) {
    int total = 20000;
    double base_rps = RequestsPerSecond(nginx_port, "/small.bin", clients, total);
    double ours_rps =
        RequestsPerSecond(ours, "/get?" + root + "/small.bin", clients, total);
    printf("4 KiB req/s, %2d clients  ours %9.0f  base %9.0f  ratio %.2f\n",
           clients, ours_rps, base_rps, base_rps > 0 ? ours_rps / base_rps : 0);
  }
  // The server is stopped before the large file is removed.
  mg_stop(ctx);
  unlink(big.c_str());
  return 0;
}
