#pragma once
// Socket adapters that speak a short handshake before handing the connection
// to their owner: SSL-TCP hello framing (both sides), HTTPS-proxy CONNECT and
// SOCKS5 clients, a SOCKS5 server side, and a logging pass-through.
//
// Every adapter owns the socket it wraps and runs on the thread whose socket
// server made that socket; none takes a lock. A failed handshake closes the
// adapter and emits SignalCloseEvent with an error: 0 for protocol failures,
// EACCES for refused proxy credentials, EMSGSIZE for a peer message that does
// not fit the handshake buffer. While a handshake runs the owner's Send and
// Recv fail with EWOULDBLOCK; the connect signal says the handshake is over.

#include <stddef.h>

#include <memory>
#include <string>

#include "talk/base/asyncsocket.h"
#include "talk/base/cryptstring.h"
#include "talk/base/logging.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"

namespace talk_base {

class HttpAuthContext;

// Hides the connection from its owner while a subclass reads a handshake:
// the peer's bytes collect in a fixed buffer and go to ProcessInput; once the
// subclass switches buffering off the adapter is a transparent pass-through,
// and bytes the handshake left over are the first that Recv returns.
class BufferedReadAdapter : public AsyncSocketAdapter {
 public:
  // Takes ownership of socket; buffer_size bytes of handshake buffer.
  BufferedReadAdapter(AsyncSocket* socket, size_t buffer_size);
  ~BufferedReadAdapter() override;

  // While buffering: -1 with EWOULDBLOCK on the wrapped socket.
  int Send(const void* pv, size_t cb) override;
  // While buffering: -1 with EWOULDBLOCK. Otherwise the left-over handshake
  // bytes first, then what the wrapped socket has; a failing wrapped receive
  // after copied bytes returns the copied count and keeps its error.
  int Recv(void* pv, size_t cb) override;

 protected:
  // Sends whatever the buffering state; handshake messages go out this way.
  int DirectSend(const void* pv, size_t cb) {
    return AsyncSocketAdapter::Send(pv, cb);
  }

  void BufferInput(bool on = true);
  bool buffering() const { return buffering_; }
  // Bytes received but not yet handed to the owner.
  size_t pending_bytes() const { return data_len_; }

  // One handshake step over the pending bytes data[0, *len). On return *len
  // holds the bytes left, moved to the front of data. A subclass that
  // finishes switches buffering off, emits SignalConnectEvent and, when bytes
  // are left, SignalReadEvent; one that fails closes and emits
  // SignalCloseEvent.
  virtual void ProcessInput(char* data, size_t* len) = 0;

  void OnReadEvent(AsyncSocket* socket) override;

  // Drops the pending bytes (a subclass that starts over on a new
  // connection).
  void DiscardInput() { data_len_ = 0; }

 private:
  std::unique_ptr<char[]> buffer_;
  size_t buffer_size_;
  size_t data_len_;
  bool buffering_;

  DISALLOW_EVIL_CONSTRUCTORS(BufferedReadAdapter);
};

// The fixed hello records of SSL-TCP framing: the client sends the first,
// the server answers with the second; after that bytes pass unchanged (no
// encryption). Relay servers' SSL-TCP ports expect exactly these.
extern const unsigned char kSslClientHello[72];
extern const unsigned char kSslServerHello[79];

// Client side of SSL-TCP framing. SignalConnectEvent comes only when the
// server's hello has arrived and matched.
class AsyncSSLSocket : public BufferedReadAdapter {
 public:
  explicit AsyncSSLSocket(AsyncSocket* socket);

  int Connect(const SocketAddress& addr) override;

 protected:
  void OnConnectEvent(AsyncSocket* socket) override;
  void ProcessInput(char* data, size_t* len) override;

 private:
  DISALLOW_EVIL_CONSTRUCTORS(AsyncSSLSocket);
};

// Server side of SSL-TCP framing, over an accepted connection: waits for the
// client hello and answers with the server hello. No connect signal (the
// connection is already up); bytes after the client hello reach the owner.
class AsyncSSLServerSocket : public BufferedReadAdapter {
 public:
  explicit AsyncSSLServerSocket(AsyncSocket* socket);

 protected:
  void ProcessInput(char* data, size_t* len) override;

 private:
  DISALLOW_EVIL_CONSTRUCTORS(AsyncSSLServerSocket);
};

// A TCP tunnel through an HTTP proxy with CONNECT. A 407 challenge is
// answered with basic or digest credentials, once per scheme, on the same
// connection when the proxy keeps it alive and on a new one otherwise.
// Destinations on port 80 are not tunnelled: the proxy connection itself is
// handed over as soon as it is up.
class AsyncHttpsProxySocket : public BufferedReadAdapter {
 public:
  // Takes ownership of socket; the other arguments are copied.
  AsyncHttpsProxySocket(AsyncSocket* socket, const std::string& user_agent,
                        const SocketAddress& proxy,
                        const std::string& username,
                        const CryptString& password);
  ~AsyncHttpsProxySocket() override;

  // Connects to the proxy; the tunnel leads to addr.
  int Connect(const SocketAddress& addr) override;
  // The destination, not the proxy.
  SocketAddress GetRemoteAddress() const override;
  int Close() override;
  ConnState GetState() const override;

  // Tunnel with CONNECT even to port 80.
  void set_force_connect(bool force) { force_connect_ = force; }

 protected:
  void OnConnectEvent(AsyncSocket* socket) override;
  void OnCloseEvent(AsyncSocket* socket, int err) override;
  void ProcessInput(char* data, size_t* len) override;

  bool ShouldIssueConnect() const;
  void SendRequest();
  void ProcessLine(char* data, size_t len);
  void EndResponse();
  void Error(int error);

 private:
  enum ProxyState {
    PS_START,          // connecting to the proxy
    PS_STATUS_LINE,    // CONNECT sent, waiting for the status line
    PS_AUTH_HEADERS,   // 407 received, reading its headers
    PS_RETRY_HEADERS,  // credentials ready, skipping the rest of the 407
    PS_FAIL_HEADERS,   // failed, skipping headers before reporting
    PS_OK_HEADERS,     // 200 received, skipping headers
    PS_DRAIN_BODY,     // skipping the 407 body
    PS_OPEN,           // tunnel open, pass-through
    PS_AWAIT_CLOSE,    // closed by us, to retry on a new connection
    PS_FAILED,         // initial, closed or failed
  };

  SocketAddress proxy_;
  SocketAddress dest_;
  std::string agent_;
  std::string user_;
  std::string headers_;  // extra request lines: a Proxy-Authorization line
  CryptString pass_;
  bool force_connect_;
  size_t content_length_;  // 407 body bytes still to skip
  int defer_error_;        // close error to report after a failed response
  bool expect_close_;      // the proxy closes after the current response
  ProxyState state_;
  std::unique_ptr<HttpAuthContext> context_;
  std::string unknown_mechanisms_;  // schemes skipped so far, ", " between

  DISALLOW_EVIL_CONSTRUCTORS(AsyncHttpsProxySocket);
};

// A connection through a SOCKS version 5 proxy (RFC 1928), with user name
// and password login (RFC 1929) when the proxy asks for it. The destination
// goes out as a host name when unresolved, else as its IP address.
class AsyncSocksProxySocket : public BufferedReadAdapter {
 public:
  // Takes ownership of socket; the other arguments are copied.
  AsyncSocksProxySocket(AsyncSocket* socket, const SocketAddress& proxy,
                        const std::string& username,
                        const CryptString& password);

  int Connect(const SocketAddress& addr) override;
  // The destination, not the proxy.
  SocketAddress GetRemoteAddress() const override;
  int Close() override;
  ConnState GetState() const override;

 protected:
  void OnConnectEvent(AsyncSocket* socket) override;
  void ProcessInput(char* data, size_t* len) override;

  void SendHello();
  void SendConnect();
  void SendAuth();
  void Error(int error);

 private:
  enum SocksState {
    SS_START,     // connecting to the proxy
    SS_GREETING,  // greeting sent
    SS_LOGIN,     // user name and password sent
    SS_REQUEST,   // CONNECT sent
    SS_TUNNEL,    // pass-through
    SS_FAILED,    // initial, closed or failed
  };

  SocksState state_;
  SocketAddress proxy_;
  SocketAddress dest_;
  std::string user_;
  CryptString pass_;

  DISALLOW_EVIL_CONSTRUCTORS(AsyncSocksProxySocket);
};

// Server side of a proxy handshake over an accepted connection: the owner
// hears the requested destination through SignalConnectRequest, connects
// where it likes and answers with SendConnectResult.
class AsyncProxyServerSocket : public BufferedReadAdapter {
 public:
  AsyncProxyServerSocket(AsyncSocket* socket, size_t buffer_size);

  sigslot::signal2<AsyncProxyServerSocket*, const SocketAddress&>
      SignalConnectRequest;

  // result 0: the destination is connected; anything else: refused (the
  // owner then closes the socket). Either way the adapter passes bytes
  // through afterwards.
  virtual void SendConnectResult(int result, const SocketAddress& addr) = 0;

 private:
  DISALLOW_EVIL_CONSTRUCTORS(AsyncProxyServerSocket);
};

// SOCKS5 server side: accepts no authentication or any user name and
// password, and CONNECT to IPv4 destinations only.
class AsyncSocksProxyServerSocket : public AsyncProxyServerSocket {
 public:
  explicit AsyncSocksProxyServerSocket(AsyncSocket* socket);

  // Only while the request waits for its answer; ignored otherwise.
  void SendConnectResult(int result, const SocketAddress& addr) override;

 protected:
  void ProcessInput(char* data, size_t* len) override;

  void Error(int error);

 private:
  enum SocksState {
    SS_GREETING,         // waiting for the greeting
    SS_LOGIN,            // waiting for user name and password
    SS_REQUEST,          // waiting for the CONNECT request
    SS_CONNECT_PENDING,  // the owner is connecting
    SS_TUNNEL,           // pass-through
    SS_FAILED,           // refused or failed
  };

  SocksState state_;

  DISALLOW_EVIL_CONSTRUCTORS(AsyncSocksProxyServerSocket);
};

// Passes everything through and writes every byte sent and received, and
// connects and closes, to the log under a label.
class LoggingSocketAdapter : public AsyncSocketAdapter {
 public:
  // Takes ownership of socket.
  LoggingSocketAdapter(AsyncSocket* socket, LoggingSeverity level,
                       const char* label, bool hex_mode = false);

  int Send(const void* pv, size_t cb) override;
  int SendTo(const void* pv, size_t cb, const SocketAddress& addr) override;
  int Recv(void* pv, size_t cb) override;
  int RecvFrom(void* pv, size_t cb, SocketAddress* paddr) override;
  int Close() override;

 protected:
  void OnConnectEvent(AsyncSocket* socket) override;
  void OnCloseEvent(AsyncSocket* socket, int err) override;

 private:
  LoggingSeverity level_;
  std::string label_;
  bool hex_mode_;
  LogMultilineState lms_;

  DISALLOW_EVIL_CONSTRUCTORS(LoggingSocketAdapter);
};

}  // namespace talk_base
