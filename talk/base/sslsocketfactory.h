#pragma once
// A socket factory whose stream sockets come wrapped for a proxy (HTTPS
// CONNECT or SOCKS5) and for TLS, with optional logging adapters; in
// auto-detect mode (until SetProxy) each socket first finds and classifies
// the proxy for its destination.
//
// The factory and its sockets belong to the thread whose socket server the
// wrapped factory is; detection runs on its own worker thread and reports
// back on the socket's thread.

#include <string>

#include "talk/base/asyncsocket.h"
#include "talk/base/logging.h"
#include "talk/base/proxyinfo.h"
#include "talk/base/socketfactory.h"

namespace talk_base {

class AutoDetectProxy;
class SignalThread;

class SslSocketFactory : public SocketFactory {
 public:
  // factory is not owned.
  SslSocketFactory(SocketFactory* factory, const std::string& user_agent);
  ~SslSocketFactory() override;

  // Turns auto-detection off.
  void SetProxy(const ProxyInfo& proxy);
  // TLS to hostname on every stream socket (empty: none).
  void UseSSL(const char* hostname) { hostname_ = hostname ? hostname : ""; }
  void SetAutoDetectProxy() { autodetect_proxy_ = true; }
  void SetForceConnect(bool force) { force_connect_ = force; }
  void SetIgnoreBadCert(bool ignore) { ignore_bad_cert_ = ignore; }
  // Logs the traffic under label: the raw bytes in hex mode, else the plain
  // text above TLS.
  void SetLogging(LoggingSeverity level, const std::string& label,
                  bool binary_mode = false) {
    logging_level_ = level;
    logging_label_ = label;
    binary_mode_ = binary_mode;
  }

  // Neither proxy nor TLS.
  Socket* CreateSocket(int type) override;
  AsyncSocket* CreateAsyncSocket(int type) override;

 private:
  friend class ProxySocketAdapter;
  AsyncSocket* CreateProxySocket(const ProxyInfo& proxy, int type);

  SocketFactory* factory_;
  std::string agent_;
  bool autodetect_proxy_;
  bool force_connect_;
  ProxyInfo proxy_;
  std::string hostname_;
  std::string logging_label_;
  LoggingSeverity logging_level_;
  bool binary_mode_;
  bool ignore_bad_cert_;
};

// A socket that finds the proxy when it connects, then becomes the factory's
// chain for the proxy found. Serves one Connect.
class ProxySocketAdapter : public AsyncSocketAdapter {
 public:
  ProxySocketAdapter(SslSocketFactory* factory, int type);
  ~ProxySocketAdapter() override;

  int Connect(const SocketAddress& addr) override;
  int Close() override;
  int GetError() const override;
  ConnState GetState() const override;

 private:
  void OnProxyDetectionComplete(SignalThread* thread);

  SslSocketFactory* factory_;
  int type_;
  SocketAddress remote_;
  AutoDetectProxy* detect_;
};

}  // namespace talk_base
