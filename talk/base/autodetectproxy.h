#pragma once
// A one-shot job that finds the proxy for one destination URL (proxy
// discovery) and, when the proxy's kind is still open, classifies it by
// probing: an HTTPS-proxy CONNECT request first, then a SOCKS5 greeting,
// each on a new connection with a 2 s time-out.
//
// Created, started and released on the owner thread; the discovery and the
// probes run on the job's worker thread, whose socket server owns the probe
// socket. SignalWorkDone reaches the owner on its own thread.

#include <string>

#include "talk/base/proxyinfo.h"
#include "talk/base/signalthread.h"

namespace talk_base {

class AsyncSocket;

class AutoDetectProxy : public SignalThread {
 public:
  explicit AutoDetectProxy(const std::string& user_agent);

  // The result, after SignalWorkDone.
  const ProxyInfo& proxy() const { return proxy_; }
  // Before Start.
  void set_server_url(const std::string& url) { server_url_ = url; }

  // The outside HTTPS host that the CONNECT probe names (port 443): a
  // deployment value, process-wide; set before jobs start.
  static void set_probe_host(const std::string& host);
  static std::string probe_host();

  enum { MSG_TIMEOUT = SignalThread::ST_MSG_FIRST_AVAILABLE };

 protected:
  ~AutoDetectProxy() override;

  void DoWork() override;
  void OnMessage(Message* msg) override;

  void Next();
  void Complete(ProxyType type);

  void OnConnectEvent(AsyncSocket* socket);
  void OnReadEvent(AsyncSocket* socket);
  void OnCloseEvent(AsyncSocket* socket, int error);

 private:
  std::string agent_;
  std::string server_url_;
  ProxyInfo proxy_;
  AsyncSocket* socket_;
  int next_;

  DISALLOW_IMPLICIT_CONSTRUCTORS(AutoDetectProxy);
};

}  // namespace talk_base
