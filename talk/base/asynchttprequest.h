#pragma once
// One HTTP transaction as a SignalThread job: the owner configures host,
// port, TLS, proxy, the request and a response document, calls Start, and
// gets SignalWorkDone on its own thread once the response has arrived, the
// transaction failed, or the time-out (30 s from the launch) expired.
//
// The whole transaction runs on the owner thread (the one that constructs
// the request; its socket server makes the sockets); the worker thread only
// waits to be told to quit.

#include <atomic>
#include <string>

#include "talk/base/httpclient.h"
#include "talk/base/proxyinfo.h"
#include "talk/base/signalthread.h"
#include "talk/base/socketpool.h"
#include "talk/base/sslsocketfactory.h"

namespace talk_base {

class AsyncHttpRequest : public SignalThread {
 public:
  explicit AsyncHttpRequest(const std::string& user_agent);

  void set_start_delay(int delay) { start_delay_ = delay; }
  void set_proxy(const ProxyInfo& proxy) { proxy_ = proxy; }
  void set_host(const std::string& host) { host_ = host; }
  const std::string& host() const { return host_; }
  void set_port(int port) { port_ = port; }
  int port() const { return port_; }
  // TLS to the host.
  void set_secure(bool secure) { secure_ = secure; }
  void set_timeout(int timeout) { timeout_ = timeout; }

  HttpRequestData& request() { return client_.request(); }
  HttpResponseData& response() { return client_.response(); }
  // The outcome, after SignalWorkDone.
  HttpError error() const { return error_; }
  // The Location of a response that completed without error.
  const std::string& response_redirect() const { return response_redirect_; }

  // For tests: the factory, to adjust its TLS checks.
  SslSocketFactory* factory() { return &factory_; }

  enum { MSG_TIMEOUT = SignalThread::ST_MSG_FIRST_AVAILABLE, MSG_LAUNCH_REQUEST };

 protected:
  ~AsyncHttpRequest() override;

  void OnWorkStart() override;
  void OnWorkStop() override;
  void DoWork() override;
  void OnMessage(Message* message) override;

 private:
  void OnComplete(HttpClient* client, int error);
  void LaunchRequest();

  int start_delay_;
  ProxyInfo proxy_;
  std::string host_;
  int port_;
  bool secure_;
  int timeout_;
  SslSocketFactory factory_;
  ReuseSocketPool pool_;
  HttpClient client_;
  HttpError error_;
  std::string response_redirect_;
  // Set on the owner thread, read by the worker.
  std::atomic<bool> completed_;
};

}  // namespace talk_base
