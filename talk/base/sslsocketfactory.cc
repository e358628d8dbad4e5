#include "talk/base/sslsocketfactory.h"

#include <errno.h>

#include "talk/base/autodetectproxy.h"
#include "talk/base/common.h"
#include "talk/base/httpcommon.h"
#include "talk/base/socketadapters.h"
#include "talk/base/ssladapter.h"

namespace talk_base {

//////////////////////////////////////////////////////////////////////
// ProxySocketAdapter
//////////////////////////////////////////////////////////////////////

ProxySocketAdapter::ProxySocketAdapter(SslSocketFactory* factory, int type)
    : AsyncSocketAdapter(nullptr),
      factory_(factory),
      type_(type),
      detect_(nullptr) {}

ProxySocketAdapter::~ProxySocketAdapter() { Close(); }

int ProxySocketAdapter::Connect(const SocketAddress& addr) {
  ASSERT(nullptr == detect_);
  ASSERT(nullptr == socket_);
  remote_ = addr;
  if (remote_.IsAnyIP() && remote_.hostname().empty()) {
    LOG_F(LS_ERROR) << "Empty address";
    return -1;
  }
  Url<char> url("/", remote_.IPAsString(), remote_.port());
  detect_ = new AutoDetectProxy(factory_->agent_);
  detect_->set_server_url(url.url());
  detect_->SignalWorkDone.connect(this,
                                  &ProxySocketAdapter::OnProxyDetectionComplete);
  detect_->Start();
  // The caller waits for a connect or close event.
  return -1;
}

int ProxySocketAdapter::GetError() const {
  if (socket_)
    return socket_->GetError();
  return detect_ ? EWOULDBLOCK : EADDRNOTAVAIL;
}

Socket::ConnState ProxySocketAdapter::GetState() const {
  if (socket_)
    return socket_->GetState();
  return detect_ ? CS_CONNECTING : CS_CLOSED;
}

int ProxySocketAdapter::Close() {
  if (socket_)
    return socket_->Close();
  if (detect_) {
    detect_->Destroy(false);
    detect_ = nullptr;
  }
  return 0;
}

void ProxySocketAdapter::OnProxyDetectionComplete(SignalThread* thread) {
  ASSERT(detect_ == thread);
  Attach(factory_->CreateProxySocket(detect_->proxy(), type_));
  detect_->Release();
  detect_ = nullptr;
  if (!socket_) {
    // No chain could be made: report the attempt as failed.
    SignalCloseEvent(this, EADDRNOTAVAIL);
    return;
  }
  // A 0 from an asynchronous chain often means "under way": only a chain
  // that is already through (no proxy, no TLS, connected at once) is
  // reported here; otherwise its own connect event comes later.
  if (0 == socket_->Connect(remote_)) {
    if (socket_->GetState() == CS_CONNECTED)
      SignalConnectEvent(this);
  } else if (!IsBlockingError(socket_->GetError())) {
    SignalCloseEvent(this, socket_->GetError());
  }
}

//////////////////////////////////////////////////////////////////////
// SslSocketFactory
//////////////////////////////////////////////////////////////////////

SslSocketFactory::SslSocketFactory(SocketFactory* factory,
                                   const std::string& user_agent)
    : factory_(factory),
      agent_(user_agent),
      autodetect_proxy_(true),
      force_connect_(false),
      logging_level_(LS_VERBOSE),
      binary_mode_(false),
      // Certificate checks stay on unless someone turns them off.
      ignore_bad_cert_(false) {}

SslSocketFactory::~SslSocketFactory() {}

void SslSocketFactory::SetProxy(const ProxyInfo& proxy) {
  autodetect_proxy_ = false;
  proxy_ = proxy;
}

Socket* SslSocketFactory::CreateSocket(int type) {
  return factory_->CreateSocket(type);
}

AsyncSocket* SslSocketFactory::CreateAsyncSocket(int type) {
  if (autodetect_proxy_)
    return new ProxySocketAdapter(this, type);
  return CreateProxySocket(proxy_, type);
}

AsyncSocket* SslSocketFactory::CreateProxySocket(const ProxyInfo& proxy,
                                                 int type) {
  AsyncSocket* socket = factory_->CreateAsyncSocket(type);
  if (!socket)
    return nullptr;

  // The raw bytes on the wire.
  if (!logging_label_.empty() && binary_mode_) {
    socket = new LoggingSocketAdapter(socket, logging_level_,
                                      logging_label_.c_str(), binary_mode_);
  }

  if (proxy.type) {
    AsyncSocket* proxy_socket = nullptr;
    if (proxy.type == PROXY_SOCKS) {
      proxy_socket = new AsyncSocksProxySocket(socket, proxy.address,
                                               proxy.username, proxy.password);
    } else {
      // An unknown kind is tried as an HTTP proxy.
      AsyncHttpsProxySocket* http_proxy = new AsyncHttpsProxySocket(
          socket, agent_, proxy.address, proxy.username, proxy.password);
      // TLS through an HTTP proxy always needs a tunnel, even to port 80.
      http_proxy->set_force_connect(force_connect_ || !hostname_.empty());
      proxy_socket = http_proxy;
    }
    socket = proxy_socket;
  }

  if (!hostname_.empty()) {
    if (SSLAdapter* ssl_adapter = SSLAdapter::Create(socket)) {
      ssl_adapter->set_ignore_bad_cert(ignore_bad_cert_);
      ssl_adapter->StartSSL(hostname_.c_str(), true);
      socket = ssl_adapter;
    } else {
      LOG_F(LS_ERROR) << "SSL unavailable";
    }
  }

  // The plain text above TLS.
  if (!logging_label_.empty() && !binary_mode_) {
    socket = new LoggingSocketAdapter(socket, logging_level_,
                                      logging_label_.c_str());
  }
  return socket;
}

}  // namespace talk_base
