#include "rkcore/src/rkcore/jni/xmpphelp/xmppsocket.h"

#include <sys/socket.h>

#include "talk/base/logging.h"
#include "talk/base/proxyinfo.h"
#include "talk/base/socketadapters.h"
#include "talk/base/socketserver.h"
#include "talk/base/thread.h"

namespace {

// The proxy the XMPP connection goes through; written by each construction.
talk_base::ProxyInfo g_proxy_info;

}  // namespace

XmppSocket::XmppSocket(buzz::XmppClientSettings* settings,
                       buzz::TlsOptions tls)
    : state_(buzz::AsyncSocket::STATE_CLOSED), tls_(tls) {
  talk_base::SocketServer* ss = talk_base::Thread::Current()->socketserver();
  talk_base::AsyncSocket* socket = ss->CreateAsyncSocket(SOCK_STREAM);

  if (settings->proxy() != talk_base::PROXY_NONE) {
    g_proxy_info.type = settings->proxy();
    g_proxy_info.address = talk_base::SocketAddress(settings->proxy_host(),
                                                    settings->proxy_port());
    g_proxy_info.password = settings->proxy_pass();
    g_proxy_info.username = settings->proxy_user();
    if (g_proxy_info.type == talk_base::PROXY_HTTPS) {
      socket = new talk_base::AsyncHttpsProxySocket(
          socket, "", g_proxy_info.address, g_proxy_info.username,
          g_proxy_info.password);
    } else if (g_proxy_info.type == talk_base::PROXY_SOCKS) {
      socket = new talk_base::AsyncSocksProxySocket(
          socket, g_proxy_info.address, g_proxy_info.username,
          g_proxy_info.password);
    }
    // Any other type connects directly.
  }

  socket_.reset(socket);
  socket_->SignalReadEvent.connect(this, &XmppSocket::OnReadEvent);
  socket_->SignalWriteEvent.connect(this, &XmppSocket::OnWriteEvent);
  socket_->SignalConnectEvent.connect(this,
                                              &XmppSocket::OnConnectEvent);
  socket_->SignalCloseEvent.connect(this, &XmppSocket::OnCloseEvent);
}

XmppSocket::~XmppSocket() {
  Close();
  socket_.reset();
}

void XmppSocket::OnReadEvent(talk_base::AsyncSocket*) { SignalRead(); }

void XmppSocket::OnWriteEvent(talk_base::AsyncSocket*) { Flush(); }

void XmppSocket::Flush() {
  while (buffer_.Length() != 0) {
    int written = socket_->Send(buffer_.Data(), buffer_.Length());
    if (written <= 0) {
      if (!socket_->IsBlocking()) {
        LOG(LS_ERROR) << "Send error: " << socket_->GetError();
      }
      return;
    }
    buffer_.Shift(written);
  }
}

void XmppSocket::OnConnectEvent(talk_base::AsyncSocket*) {
  state_ = buzz::AsyncSocket::STATE_OPEN;
  SignalConnected();
}

void XmppSocket::OnCloseEvent(talk_base::AsyncSocket*, int error) {
  // The driver reacts (it signs out); the XMPP client is not told here.
  SignalCloseEvent(error);
}

bool XmppSocket::Connect(const talk_base::SocketAddress& addr) {
  if (socket_->Connect(addr) < 0) return socket_->IsBlocking();
  return true;
}

bool XmppSocket::Read(char* data, size_t len, size_t* len_read) {
  int read = socket_->Recv(data, len);
  if (read > 0) {
    *len_read = read;
    return true;
  }
  return false;
}

bool XmppSocket::Write(const char* data, size_t len) {
  buffer_.WriteBytes(data, len);
  Flush();
  return true;
}

bool XmppSocket::Close() {
  if (state_ != buzz::AsyncSocket::STATE_OPEN) return false;
  if (socket_->Close() == 0) {
    state_ = buzz::AsyncSocket::STATE_CLOSED;
    SignalClosed();
    return true;
  }
  return false;
}

bool XmppSocket::StartTls(const std::string&) { return false; }
