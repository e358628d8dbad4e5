/*
 * Runs one HTTP request through curl on a thread of its own per connection and delivers every
 * result to the delegate on the main queue. Start moves the request into that thread. Run
 * configures curl with a Transfer whose callbacks stream an upload from memory or a file, pass the
 * reply on as events or into an output file, and throttle progress. Every event goes through post,
 * which checks the shared cancel flag on the main thread, so cancel() or destroying the connection
 * silences the delegate; the destructor joins the thread.
 */
#include "app/platform/urlloader.h"

#include <curl/curl.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

#include "app/platform/mainqueue.h"

namespace rkapp {
namespace {

// Progress of a file body goes to the main thread this often at most, so
// the main queue carries a few events a second whatever the file's size.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
// Larger reads and writes than curl's default keep a file's rate near what
// the link gives.
constexpr long kFileBufferSize = 512 * 1024;

// State of one request for the curl callbacks, living on Run's stack while curl_easy_perform runs.
// body and body_pos serve an in-memory upload; body_fd, body_size and body_sent serve a file
// upload; output_fd, written and write_error serve a download into a file.
struct Transfer {
  std::function<void(std::function<void(URLConnectionDelegate*)>)> post;
  std::atomic<bool>* cancelled;
  bool response_sent = false;
  CURL* curl;
  std::string body;
  size_t body_pos = 0;
  int body_fd = -1;
  int64_t body_size = 0;
  int64_t body_sent = 0;
  int output_fd = -1;
  int64_t written = 0;
  int write_error = 0;
  std::chrono::steady_clock::time_point last_progress;
};

// Whether a progress event is due now.
bool ProgressDue(Transfer* t) {
  auto now = std::chrono::steady_clock::now();
  if (now - t->last_progress < kProgressInterval)
    return false;
  t->last_progress = now;
  return true;
}

void PostWritten(Transfer* t) {
  int64_t written = t->written;
  t->post([written](URLConnectionDelegate* d) { d->didWriteData(written); });
}

void PostSent(Transfer* t) {
  int64_t sent = t->body_sent, total = t->body_size;
  t->post([sent, total](URLConnectionDelegate* d) { d->didSendBodyData(sent, total); });
}

// The whole buffer to the output file; false with write_error set.
bool WriteAll(Transfer* t, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(t->output_fd, data, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0) {
      // A write of zero bytes makes no progress, so it counts as ENOSPC instead of retrying
      // forever.
      t->write_error = w < 0 ? errno : ENOSPC;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Posts the status and expected length once, either at the first body bytes or at the end when the
// reply had no body; the length is -1 when curl knows none.
void SendResponse(Transfer* t) {
  if (t->response_sent)
    return;
  t->response_sent = true;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  int code = static_cast<int>(status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
    length = -1;
  int64_t expected = static_cast<int64_t>(length);
  t->post([code, expected](URLConnectionDelegate* d) {
    d->didReceiveResponse(code);
    d->didReceiveResponseLength(expected);
  });
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Handing back fewer bytes than given makes curl stop with a write error; when cancelled, Run
  // then posts nothing.
  if (t->cancelled->load())
    return 0;
  SendResponse(t);
  if (t->output_fd >= 0) {
    // Refusing bytes makes curl stop with a write error.
    if (!WriteAll(t, data, size * count))
      return 0;
    t->written += static_cast<int64_t>(size * count);
    if (ProgressDue(t))
      PostWritten(t);
    return size * count;
  }
  // Without an output file each chunk is copied and posted as its own didReceiveData event,
  // unthrottled.
  std::string bytes(data, size * count);
  t->post([bytes](URLConnectionDelegate* d) { d->didReceiveData(bytes); });
  return size * count;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancelled->load())
    return CURL_READFUNC_ABORT;
  if (t->body_fd >= 0) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(size * count), t->body_size - t->body_sent));
    // Returning 0 tells curl the upload is complete once body_size bytes have gone.
    if (want == 0)
      return 0;
    ssize_t n;
    do {
      n = read(t->body_fd, buffer, want);
    } while (n < 0 && errno == EINTR);
    // A file that cannot be read, or ends before its announced size, stops
    // the request: the far side must not keep a short file as the whole.
    if (n <= 0)
      return CURL_READFUNC_ABORT;
    t->body_sent += n;
    // The chunk that completes the body always posts, so the delegate sees sent equal to total
    // even when throttling skipped it.
    if (t->body_sent == t->body_size || ProgressDue(t))
      PostSent(t);
    return static_cast<size_t>(n);
  }
  size_t n = std::min(size * count, t->body.size() - t->body_pos);
  memcpy(buffer, t->body.data() + t->body_pos, n);
  t->body_pos += n;
  int64_t sent = static_cast<int64_t>(t->body_pos);
  int64_t total = static_cast<int64_t>(t->body.size());
  // An in-memory body reports every chunk; for 100000 bytes the last event is 100000 of 100000.
  if (n > 0)
    t->post([sent, total](URLConnectionDelegate* d) { d->didSendBodyData(sent, total); });
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero answer aborts the transfer. With progress enabled curl calls this even while no data
  // moves, so a cancel also ends a stalled wait.
  return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

}  // namespace

std::unique_ptr<URLConnection> URLConnection::Start(URLRequest request,
                                                    URLConnectionDelegate* delegate) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<URLConnection> c(new URLConnection());
  c->shared_ = std::make_shared<Shared>();
  c->shared_->delegate = delegate;
  // The request (a whole file for an upload) is moved, never copied.
  c->thread_ = std::thread([conn = c.get(), request = std::move(request)]() mutable {
    conn->Run(std::move(request));
  });
  return c;
}

URLConnection::~URLConnection() {
  cancel();
  if (thread_.joinable())
    thread_.join();
}

void URLConnection::cancel() {
  shared_->cancelled = true;
}

void URLConnection::Run(URLRequest request) {
  // The copy keeps Shared alive for events still queued after the connection is destroyed.
  std::shared_ptr<Shared> shared = shared_;
  // Events are checked against the cancel flag on the main thread, so one
  // queued before cancel() but run after it is dropped.
  auto post = [shared](std::function<void(URLConnectionDelegate*)> event) {
    MainQueue::Get().Async([shared, event] {
      if (!shared->cancelled.load() && shared->delegate != nullptr)
        event(shared->delegate);
    });
  };
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    post([](URLConnectionDelegate* d) { d->didFailWithError("cannot create a connection"); });
    return;
  }
  Transfer t;
  t.post = post;
  t.cancelled = &shared->cancelled;
  t.curl = curl;
  t.body = std::move(request.body);
  t.body_fd = request.bodyFd;
  t.body_size = request.bodyFd >= 0 ? request.bodySize : static_cast<int64_t>(t.body.size());
  t.output_fd = request.outputFd;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.timeout_seconds));
  // These abort a transfer that moves under 1 byte a second for timeout_seconds, besides the
  // connect limit.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.timeout_seconds));
  // Local addresses only ever go direct; a system proxy must not see them.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost");
  if (t.output_fd >= 0)
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kFileBufferSize);
  if (request.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body_size));
    if (t.body_fd >= 0)
      curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kFileBufferSize);
  }
  CURLcode rc = curl_easy_perform(curl);
  int finish_error = 0;
  // finishOutput runs only for a completed, uncancelled download into a file, and gets the HTTP
  // status; a nonzero answer becomes didFailWriting instead of didFinishLoading.
  if (rc == CURLE_OK && t.output_fd >= 0 && request.finishOutput &&
      !shared->cancelled.load()) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    finish_error = request.finishOutput(static_cast<int>(status));
  }
  if (finish_error != 0) {
    if (!shared->cancelled.load())
      post([finish_error](URLConnectionDelegate* d) { d->didFailWriting(finish_error); });
  } else if (rc == CURLE_OK) {
    SendResponse(&t);
    // A final didWriteData with the full count, since throttling may have skipped the last chunk.
    if (t.output_fd >= 0)
      PostWritten(&t);
    post([](URLConnectionDelegate* d) { d->didFinishLoading(); });
  } else if (t.write_error != 0 && !shared->cancelled.load()) {
    int e = t.write_error;
    post([e](URLConnectionDelegate* d) { d->didFailWriting(e); });
  } else if (!shared->cancelled.load()) {
    // Uses curl's detailed text when it wrote one, and otherwise the generic text for the code.
    std::string text = error[0] != '\0' ? error : curl_easy_strerror(rc);
    post([text](URLConnectionDelegate* d) { d->didFailWithError(text); });
  }
  curl_easy_cleanup(curl);
}

}  // namespace rkapp
