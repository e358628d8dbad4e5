#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "talk/base/asyncsocket.h"
#include "talk/base/bytebuffer.h"
#include "talk/base/sigslot.h"
#include "talk/xmpp/asyncsocket.h"
#include "talk/xmpp/xmppclientsettings.h"

// The XMPP client's transport: a TCP socket of the current thread's socket
// server, optionally through an HTTPS-CONNECT or SOCKS5 proxy, with a write
// buffer flushed whenever the socket can take more. No TLS: the stream runs in
// clear text. Constructed, used and destroyed on one thread (the login
// thread), which receives all its events.
//
// A peer close or a transport error is reported only through
// SignalCloseEvent; SignalClosed means that Close() closed the connection.
//
// One read event hands the client at most kMaxReadPerEvent bytes; the rest
// stays in the socket, which stays readable, for a later turn of the thread.
// A burst of stanzas (another account flooding this one) then cannot hold
// the thread for the whole burst: the thread's other sockets (a running
// session's transport and its pings) are served between the slices.
// SignalBacklog tells that the thread is behind the stream: whatever the
// peer sent last (a keep-alive, say) waits behind the bytes still unread.
class XmppSocket : public buzz::AsyncSocket, public sigslot::has_slots<> {
 public:
  static constexpr size_t kMaxReadPerEvent = 16384;

  // `settings` is read during construction only.
  XmppSocket(buzz::XmppClientSettings* settings, buzz::TlsOptions tls);
  ~XmppSocket() override;

  int state() override { return state_; }
  int error() override { return 0; }
  int GetError() override { return 0; }

  bool Connect(const talk_base::SocketAddress& addr) override;
  bool Read(char* data, size_t len, size_t* len_read) override;
  bool Write(const char* data, size_t len) override;
  bool Close() override;
  virtual bool StartTls(const std::string& domain);

  // The connection was closed by the peer or failed; carries the error.
  sigslot::signal1<int> SignalCloseEvent;
  // Raised when the reader asks for more after its event's slice was spent:
  // bytes may still wait in the socket. A slice that leaves the socket empty
  // raises nothing (one that ends exactly at the budget raises it once more
  // than needed).
  sigslot::signal0<> SignalBacklog;

 private:
  void OnReadEvent(talk_base::AsyncSocket* socket);
  void OnWriteEvent(talk_base::AsyncSocket* socket);
  void OnConnectEvent(talk_base::AsyncSocket* socket);
  void OnCloseEvent(talk_base::AsyncSocket* socket, int error);
  void Flush();

  std::unique_ptr<talk_base::AsyncSocket> socket_;
  int state_;
  talk_base::ByteBuffer buffer_;
  // What Read may still take before the next read event.
  size_t read_budget_ = kMaxReadPerEvent;
};
