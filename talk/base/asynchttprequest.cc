#include "talk/base/asynchttprequest.h"

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/socketserver.h"
#include "talk/base/thread.h"

namespace talk_base {

namespace {
// From the launch to the end of the transaction.
const int kTimeoutMs = 30000;
}  // namespace

AsyncHttpRequest::AsyncHttpRequest(const std::string& user_agent)
    : start_delay_(0),
      port_(80),
      secure_(false),
      timeout_(kTimeoutMs),
      factory_(Thread::Current()->socketserver(), user_agent),
      pool_(&factory_),
      client_(user_agent, &pool_),
      error_(HE_NONE),
      completed_(false) {
  client_.SignalHttpClientComplete.connect(this, &AsyncHttpRequest::OnComplete);
}

AsyncHttpRequest::~AsyncHttpRequest() {}

void AsyncHttpRequest::OnWorkStart() {
  if (start_delay_ <= 0) {
    LaunchRequest();
  } else {
    Thread::Current()->PostDelayed(start_delay_, this, MSG_LAUNCH_REQUEST);
  }
}

void AsyncHttpRequest::OnWorkStop() {
  LOG(LS_INFO) << "HttpRequest cancelled";
}

void AsyncHttpRequest::OnComplete(HttpClient* client, int error) {
  Thread::Current()->Clear(this, MSG_TIMEOUT);

  error_ = static_cast<HttpError>(error);
  if (!error) {
    LOG(LS_INFO) << "HttpRequest completed successfully";
    std::string value;
    if (client->response().hasHeader(HH_LOCATION, &value))
      response_redirect_ = value;
  } else {
    LOG(LS_INFO) << "HttpRequest completed with error: " << error;
  }

  // The completion may come from inside the launch, before the worker
  // runs: the flag tells DoWork not to wait at all.
  completed_ = true;
  worker()->Quit();
}

void AsyncHttpRequest::OnMessage(Message* message) {
  switch (message->message_id) {
    case MSG_TIMEOUT:
      LOG(LS_INFO) << "HttpRequest timed out";
      client_.reset();
      completed_ = true;
      worker()->Quit();
      break;
    case MSG_LAUNCH_REQUEST:
      LaunchRequest();
      break;
    default:
      SignalThread::OnMessage(message);
      break;
  }
}

void AsyncHttpRequest::DoWork() {
  // The transaction runs on the owner thread; this loop only waits for the
  // word to quit.
  if (!completed_)
    Thread::Current()->ProcessMessages(kForever);
}

void AsyncHttpRequest::LaunchRequest() {
  factory_.SetProxy(proxy_);
  if (secure_)
    factory_.UseSSL(host_.c_str());

  // Plain HTTP through an HTTP proxy goes to the proxy in absolute form, on
  // a connection the factory opens without a tunnel (port 80).
  if ((port_ == 80) &&
      ((proxy_.type == PROXY_HTTPS) || (proxy_.type == PROXY_UNKNOWN))) {
    client_.set_proxy(proxy_);
  }
  client_.set_fail_redirect(true);
  client_.set_server(SocketAddress(host_, port_));

  LOG(LS_INFO) << "HttpRequest start: " << host_ + client_.request().path;

  Thread::Current()->PostDelayed(timeout_, this, MSG_TIMEOUT);
  client_.start();
}

}  // namespace talk_base
