#pragma once

// Asynchronous URL loading over libcurl: one request per URLConnection, run
// on a thread of its own, with every event handed to the main queue in the
// order it happened. A body may come from an open file and the response may
// go to one, read and written on the connection's thread, so a file of any
// size crosses with a fixed amount of memory. A connection stalled for 60 s (nothing received or sent)
// fails with a time-out. cancel() (main thread) stops it; no event reaches
// the delegate after cancel() returned. The delegate is not owned and must
// outlive the connection or cancel it first. Start and cancel on the main
// thread.

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace rkapp {

struct URLRequest {
  std::string url;
  std::string method = "GET";  // "GET" or "PUT"
  std::string body;            // PUT body, unless bodyFd is given
  int timeout_seconds = 60;    // idle time-out
  // A PUT body read from this open file (not owned) as it is sent, bodySize
  // bytes from its current offset; the caller keeps it open until the
  // connection is cancelled or has reported its end.
  int bodyFd = -1;
  int64_t bodySize = 0;
  // The response body written to this open file (not owned) as it arrives,
  // on the connection's thread, instead of didReceiveData events; the same
  // rule of keeping it open applies.
  int outputFd = -1;
  // With an output file: run on the connection's thread once the whole
  // response is in the file, with its status, before didFinishLoading is
  // sent; work that takes long (flushing a large file to the disk) does not
  // hold the main thread there. A result other than 0 (an errno value) is
  // sent as didFailWriting instead. Not run once cancel() was called.
  std::function<int(int status)> finishOutput;
};

class URLConnectionDelegate {
 public:
  virtual ~URLConnectionDelegate() = default;
  virtual void didReceiveResponse(int status) { (void)status; }
  // Right after didReceiveResponse: the body's announced length, -1 when
  // the response announced none.
  virtual void didReceiveResponseLength(int64_t expected) { (void)expected; }
  virtual void didReceiveData(const std::string& bytes) { (void)bytes; }
  // With an output file: the body bytes written to it so far. Sent a few
  // times a second at most, and once more with the full count before
  // didFinishLoading.
  virtual void didWriteData(int64_t written) { (void)written; }
  virtual void didSendBodyData(int64_t sent, int64_t total) {
    (void)sent;
    (void)total;
  }
  virtual void didFinishLoading() {}
  virtual void didFailWithError(const std::string& error) { (void)error; }
  // The output file could not take the body (errno value); the request is
  // stopped and nothing else follows.
  virtual void didFailWriting(int error) { didFailWithError("write failed " + std::to_string(error)); }
};

class URLConnection {
 public:
  // Starts the request; never null.
  static std::unique_ptr<URLConnection> Start(URLRequest request,
                                              URLConnectionDelegate* delegate);
  ~URLConnection();  // cancels and waits for the thread

  void cancel();

 private:
  URLConnection() = default;
  void Run(URLRequest request);

  struct Shared {
    std::atomic<bool> cancelled{false};
    URLConnectionDelegate* delegate = nullptr;
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace rkapp
