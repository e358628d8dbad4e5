#include "app/platform/urlloader.h"

#include <curl/curl.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "app/platform/mainqueue.h"

namespace rkapp {
namespace {

struct Transfer {
  std::function<void(std::function<void(URLConnectionDelegate*)>)> post;
  std::atomic<bool>* cancelled;
  bool response_sent = false;
  CURL* curl;
  std::string body;
  size_t body_pos = 0;
};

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
  if (t->cancelled->load())
    return 0;
  SendResponse(t);
  std::string bytes(data, size * count);
  t->post([bytes](URLConnectionDelegate* d) { d->didReceiveData(bytes); });
  return size * count;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancelled->load())
    return CURL_READFUNC_ABORT;
  size_t n = std::min(size * count, t->body.size() - t->body_pos);
  memcpy(buffer, t->body.data() + t->body_pos, n);
  t->body_pos += n;
  int64_t sent = static_cast<int64_t>(t->body_pos);
  int64_t total = static_cast<int64_t>(t->body.size());
  if (n > 0)
    t->post([sent, total](URLConnectionDelegate* d) { d->didSendBodyData(sent, total); });
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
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
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.timeout_seconds));
  // Local addresses only ever go direct; a system proxy must not see them.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost");
  if (request.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    SendResponse(&t);
    post([](URLConnectionDelegate* d) { d->didFinishLoading(); });
  } else if (!shared->cancelled.load()) {
    std::string text = error[0] != '\0' ? error : curl_easy_strerror(rc);
    post([text](URLConnectionDelegate* d) { d->didFailWithError(text); });
  }
  curl_easy_cleanup(curl);
}

}  // namespace rkapp
