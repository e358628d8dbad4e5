#include "rkcore/src/rkcore/jni/xmpphelp/xmppsocket.h"

#include <sys/socket.h>

#include <algorithm>

#include "talk/base/logging.h"
#include "talk/base/proxyinfo.h"
#include "talk/base/socketadapters.h"
#include "talk/base/socketserver.h"
#include "talk/base/thread.h"

namespace {

// The proxy the XMPP connection goes through; written by each construction.
talk_base::ProxyInfo g_proxy_info;

// The keep-alive <ping/> waits for no answer, so a connection whose path
// died would look open for good. The kernel watches it instead, without a
// byte more on the stream: an idle connection is probed after 20 s, every
// 10 s, and dropped after 4 unanswered probes; data (a ping sent into the
// void) that stays unacknowledged for 60 s drops it too. Either way the
// close event fires within one keep-alive period (120 s) of the path dying.
// A connect that gets no answer gives up after 3 SYN retransmissions (about
// 15 s), so a sign-in started while the network was away is retried soon
// after it returns.
constexpr int kKeepIdleSeconds = 20;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 4;
constexpr int kUnackedMs = 60000;
constexpr int kSynRetries = 3;

void WatchConnection(talk_base::AsyncSocket* socket) {
  const struct {
    talk_base::Socket::Option option;
    int value;
  } settings[] = {
      {talk_base::Socket::OPT_KEEPALIVE, 1},
      {talk_base::Socket::OPT_KEEPIDLE, kKeepIdleSeconds},
      {talk_base::Socket::OPT_KEEPINTVL, kKeepIntervalSeconds},
      {talk_base::Socket::OPT_KEEPCNT, kKeepCount},
      {talk_base::Socket::OPT_USER_TIMEOUT, kUnackedMs},
      {talk_base::Socket::OPT_SYNCNT, kSynRetries},
  };
  for (const auto& s : settings) {
    if (socket->SetOption(s.option, s.value) != 0)
      LOG(LS_WARNING) << "XMPP socket option " << s.option << " not set";
  }
}

}  // namespace

XmppSocket::XmppSocket(buzz::XmppClientSettings* settings,
                       buzz::TlsOptions /*tls*/)
    : state_(buzz::AsyncSocket::STATE_CLOSED) {
  talk_base::SocketServer* ss = talk_base::Thread::Current()->socketserver();
  talk_base::AsyncSocket* socket = ss->CreateAsyncSocket(SOCK_STREAM);
  // On the TCP socket itself: through a proxy it watches the path to the
  // proxy, which is the one this end can see.
  WatchConnection(socket);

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

void XmppSocket::OnReadEvent(talk_base::AsyncSocket*) {
  read_budget_ = kMaxReadPerEvent;
  SignalRead();
}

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
  // The budget spent: the rest waits for the next read event, which the
  // socket raises again as long as bytes are waiting in it. Told here, not
  // after the event, because handling the input may have deleted us.
  if (read_budget_ == 0) {
    SignalBacklog();
    return false;
  }
  int read = socket_->Recv(data, std::min(len, read_budget_));
  if (read > 0) {
    read_budget_ -= static_cast<size_t>(read);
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
