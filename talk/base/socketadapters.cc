/*
 * Implements the handshake adapters declared in socketadapters.h. Each wraps an owned socket.
 * While a subclass has buffering on, BufferedReadAdapter::OnReadEvent reads the peer's bytes into
 * a fixed buffer and hands them to the subclass's ProcessInput. ProcessInput parses as many
 * complete handshake messages as are present, answers them through DirectSend, and leaves the rest
 * at the front of the buffer. Finishing turns buffering off; from then on Recv drains those
 * leftovers before reading the wrapped socket. The HTTPS-proxy client runs a line-based state
 * machine that can restart on a new connection after a 407, the SOCKS5 client and server step
 * through greeting, optional login and request states, and the logging adapter only records
 * traffic passing through.
 */
#include "talk/base/socketadapters.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "talk/base/bytebuffer.h"
#include "talk/base/httpcommon.h"

namespace talk_base {

// ---------------------------------------------------------------------------
// BufferedReadAdapter

BufferedReadAdapter::BufferedReadAdapter(AsyncSocket* socket,
                                         size_t buffer_size)
    : AsyncSocketAdapter(socket),
      buffer_(new char[buffer_size]),
      buffer_size_(buffer_size),
      data_len_(0),
      buffering_(false) {}

BufferedReadAdapter::~BufferedReadAdapter() {}

// Owner writes are held back while buffering, so owner data never lands in the middle of handshake
// messages sent through DirectSend.
int BufferedReadAdapter::Send(const void* pv, size_t cb) {
  if (buffering_) {
    socket_->SetError(EWOULDBLOCK);
    return -1;
  }
  return AsyncSocketAdapter::Send(pv, cb);
}

// Example: with 3 leftover bytes and cb = 10, the 3 bytes are copied first and the wrapped socket
// is asked for up to 7 more. If that receive fails with EWOULDBLOCK, the call still returns 3.
int BufferedReadAdapter::Recv(void* pv, size_t cb) {
  if (buffering_) {
    socket_->SetError(EWOULDBLOCK);
    return -1;
  }

  size_t read = 0;
  // Leftovers go out before new bytes so the owner sees the stream in arrival order.
  if (data_len_) {
    read = std::min(cb, data_len_);
    memcpy(pv, buffer_.get(), read);
    data_len_ -= read;
    // Shifting the unread tail to the front keeps the rule that pending bytes always occupy
    // buffer_[0, data_len_).
    if (data_len_ > 0)
      memmove(buffer_.get(), buffer_.get() + read, data_len_);
    pv = static_cast<char*>(pv) + read;
    cb -= read;
  }

  // The wrapped receive also re-arms the read readiness.
  int res = AsyncSocketAdapter::Recv(pv, cb);
  // When leftovers were copied, a failing wrapped receive is reported as a short success; its
  // error stays set on the wrapped socket.
  if (res < 0)
    return read ? static_cast<int>(read) : res;
  return res + static_cast<int>(read);
}

// Only flips the flag; pending bytes are kept either way and Recv hands them out once it is off.
void BufferedReadAdapter::BufferInput(bool on) { buffering_ = on; }

// Once buffering is off, read events go straight to the owner, which then collects any leftovers
// through Recv.
void BufferedReadAdapter::OnReadEvent(AsyncSocket* socket) {
  if (!buffering_) {
    AsyncSocketAdapter::OnReadEvent(socket);
    return;
  }

  // Reads only into the free tail, so no more than buffer_size_ bytes are ever pending.
  int len = socket_->Recv(buffer_.get() + data_len_, buffer_size_ - data_len_);
  // A failed read, would-block included, is only logged; the pending bytes stay for the next
  // event.
  if (len < 0) {
    LOG_ERR_EX(LS_INFO, socket_->GetError()) << "Recv";
    return;
  }
  data_len_ += len;
  // ProcessInput may consume bytes, finish the handshake or fail, so buffering_ is checked again
  // afterwards.
  ProcessInput(buffer_.get(), &data_len_);

  // A full buffer that the handshake could not consume holds one message
  // larger than any valid reply: dropping bytes would misparse the rest, so
  // the connection fails here instead.
  if (buffering_ && data_len_ >= buffer_size_) {
    LOG(LS_INFO) << "Input buffer overflow";
    data_len_ = 0;
    BufferInput(false);
    Close();
    socket_->SetError(EMSGSIZE);
    SignalCloseEvent(this, EMSGSIZE);
  }
}

// ---------------------------------------------------------------------------
// SSL-TCP framing

// An SSL 2.0-format client hello offering TLS 1.0, fifteen cipher specs and
// a fixed challenge.
const unsigned char kSslClientHello[72] = {
    0x80, 0x46, 0x01, 0x03, 0x01, 0x00, 0x2d, 0x00, 0x00, 0x00, 0x10, 0x01,
    0x00, 0x80, 0x03, 0x00, 0x80, 0x07, 0x00, 0xc0, 0x06, 0x00, 0x40, 0x02,
    0x00, 0x80, 0x04, 0x00, 0x80, 0x00, 0x00, 0x04, 0x00, 0xfe, 0xff, 0x00,
    0x00, 0x0a, 0x00, 0xfe, 0xfe, 0x00, 0x00, 0x09, 0x00, 0x00, 0x64, 0x00,
    0x00, 0x62, 0x00, 0x00, 0x03, 0x00, 0x00, 0x06, 0x1f, 0x17, 0x0c, 0xa6,
    0x2f, 0x00, 0x78, 0xfc, 0x46, 0x55, 0x2e, 0xb1, 0x83, 0x39, 0xf1, 0xea,
};

// A TLS 1.0 handshake record holding one ServerHello with fixed random and
// session id, cipher suite 0x0004, no compression.
const unsigned char kSslServerHello[79] = {
    0x16, 0x03, 0x01, 0x00, 0x4a, 0x02, 0x00, 0x00, 0x46, 0x03, 0x01, 0x42,
    0x85, 0x45, 0xa7, 0x27, 0xa9, 0x5d, 0xa0, 0xb3, 0xc5, 0xe7, 0x53, 0xda,
    0x48, 0x2b, 0x3f, 0xc6, 0x5a, 0xca, 0x89, 0xc1, 0x58, 0x52, 0xa1, 0x78,
    0x3c, 0x5b, 0x17, 0x46, 0x00, 0x85, 0x3f, 0x20, 0x0e, 0xd3, 0x06, 0x72,
    0x5b, 0x5b, 0x1b, 0x5f, 0x15, 0xac, 0x13, 0xf9, 0x88, 0x53, 0x9d, 0x9b,
    0xe8, 0x3d, 0x7b, 0x0c, 0x30, 0x32, 0x6e, 0x38, 0x4d, 0xa2, 0x75, 0x57,
    0x41, 0x6c, 0x34, 0x5c, 0x00, 0x04, 0x00,
};

namespace {

// Drops the first n of *len pending bytes.
void ConsumeFront(char* data, size_t* len, size_t n) {
  *len -= n;
  // n must not exceed *len, since the subtraction is on size_t; when nothing remains there is
  // nothing to move.
  if (*len > 0)
    memmove(data, data + n, *len);
}

}  // namespace

// 1024 bytes hold the 79-byte server hello with room for data that follows it.
AsyncSSLSocket::AsyncSSLSocket(AsyncSocket* socket)
    : BufferedReadAdapter(socket, 1024) {}

// Buffering is switched on before connecting, so the server's hello cannot reach the owner as
// data.
int AsyncSSLSocket::Connect(const SocketAddress& addr) {
  BufferInput(true);
  return BufferedReadAdapter::Connect(addr);
}

// The wrapped connect is not passed on: the owner's connect signal waits until the server hello
// has matched.
void AsyncSSLSocket::OnConnectEvent(AsyncSocket* socket) {
  RTC_UNUSED(socket);
  // A fresh connection takes 72 bytes at once; if it does not, the server
  // would wait forever for the rest, so fail instead.
  int res = DirectSend(kSslClientHello, sizeof(kSslClientHello));
  if (res != static_cast<int>(sizeof(kSslClientHello))) {
    // Example: a send of 40 bytes gives EMSGSIZE; a send returning -1 passes on the wrapped
    // socket's error.
    int error = (res < 0) ? socket_->GetError() : EMSGSIZE;
    LOG(LS_WARNING) << "SSL-TCP client hello not sent whole: " << res;
    BufferInput(false);
    Close();
    socket_->SetError(error);
    SignalCloseEvent(this, error);
  }
}

// Nothing is decided until all 79 bytes are in. Example: 100 bytes arrive and the first 79 match,
// so 21 bytes stay pending and SignalReadEvent tells the owner to collect them.
void AsyncSSLSocket::ProcessInput(char* data, size_t* len) {
  if (*len < sizeof(kSslServerHello))
    return;

  if (memcmp(kSslServerHello, data, sizeof(kSslServerHello)) != 0) {
    *len = 0;
    BufferInput(false);
    Close();
    SignalCloseEvent(this, 0);
    return;
  }

  ConsumeFront(data, len, sizeof(kSslServerHello));
  BufferInput(false);
  SignalConnectEvent(this);

  // The owner collects any bytes that followed the hello with Recv.
  if (*len > 0)
    SignalReadEvent(this);
}

// Buffering starts at construction because an accepted connection is already up and the client
// hello may arrive at once.
AsyncSSLServerSocket::AsyncSSLServerSocket(AsyncSocket* socket)
    : BufferedReadAdapter(socket, 1024) {
  BufferInput(true);
}

void AsyncSSLServerSocket::ProcessInput(char* data, size_t* len) {
  if (*len < sizeof(kSslClientHello))
    return;

  if (memcmp(kSslClientHello, data, sizeof(kSslClientHello)) != 0) {
    *len = 0;
    BufferInput(false);
    Close();
    SignalCloseEvent(this, 0);
    return;
  }

  ConsumeFront(data, len, sizeof(kSslClientHello));
  // The hello goes out through DirectSend while buffering is still on; its result is not checked.
  DirectSend(kSslServerHello, sizeof(kSslServerHello));
  BufferInput(false);

  // A client should wait for our hello; whatever it sent early is its data.
  if (*len > 0)
    SignalReadEvent(this);
}

// ---------------------------------------------------------------------------
// AsyncHttpsProxySocket

namespace {

// Logged once per process: a proxy that only offers schemes we cannot answer.
bool g_proxy_report_logged = false;

}  // namespace

// The state is PS_FAILED until Connect, so GetState reports CS_CLOSED before any connect.
AsyncHttpsProxySocket::AsyncHttpsProxySocket(AsyncSocket* socket,
                                             const std::string& user_agent,
                                             const SocketAddress& proxy,
                                             const std::string& username,
                                             const CryptString& password)
    : BufferedReadAdapter(socket, 1024),
      proxy_(proxy),
      agent_(user_agent),
      user_(username),
      pass_(password),
      force_connect_(false),
      content_length_(0),
      defer_error_(0),
      expect_close_(true),
      state_(PS_FAILED) {}

AsyncHttpsProxySocket::~AsyncHttpsProxySocket() {}

// The wrapped socket connects to the proxy, never to addr. Buffering is skipped for an
// uncontrolled port-80 destination, which is handed over untouched.
int AsyncHttpsProxySocket::Connect(const SocketAddress& addr) {
  LOG(LS_VERBOSE) << "AsyncHttpsProxySocket::Connect(" << proxy_.ToString()
                  << ")";
  dest_ = addr;
  state_ = PS_START;
  if (ShouldIssueConnect())
    BufferInput(true);
  return BufferedReadAdapter::Connect(proxy_);
}

SocketAddress AsyncHttpsProxySocket::GetRemoteAddress() const {
  return dest_;
}

// Clearing headers_ and context_ means a later Connect starts with no credentials from an earlier
// exchange.
int AsyncHttpsProxySocket::Close() {
  headers_.clear();
  state_ = PS_FAILED;
  dest_.Clear();
  context_.reset();
  return BufferedReadAdapter::Close();
}

// Relies on the enum order: every state before PS_OPEN counts as connecting, and PS_AWAIT_CLOSE
// and PS_FAILED count as closed.
Socket::ConnState AsyncHttpsProxySocket::GetState() const {
  if (state_ < PS_OPEN)
    return CS_CONNECTING;
  if (state_ == PS_OPEN)
    return CS_CONNECTED;
  return CS_CLOSED;
}

bool AsyncHttpsProxySocket::ShouldIssueConnect() const {
  return force_connect_ || (dest_.port() != 80);
}

// For a port-80 destination without force_connect_, the proxy connection itself is the result, so
// the owner is told at once.
void AsyncHttpsProxySocket::OnConnectEvent(AsyncSocket* socket) {
  RTC_UNUSED(socket);
  LOG(LS_VERBOSE) << "AsyncHttpsProxySocket::OnConnectEvent";
  if (!ShouldIssueConnect()) {
    state_ = PS_OPEN;
    SignalConnectEvent(this);
    return;
  }
  SendRequest();
}

// Reached both from the wrapped socket and directly from EndResponse. Only a clean close while
// waiting to retry triggers a reconnect; every other close goes to the owner.
void AsyncHttpsProxySocket::OnCloseEvent(AsyncSocket* socket, int err) {
  RTC_UNUSED(socket);
  LOG(LS_VERBOSE) << "AsyncHttpsProxySocket::OnCloseEvent(" << err << ")";
  if ((state_ == PS_AWAIT_CLOSE) && (err == 0)) {
    state_ = PS_FAILED;
    // A reconnect that fails at once would otherwise leave the owner waiting
    // for a signal that never comes.
    if (Connect(dest_) < 0) {
      // An unset error becomes -1 so the owner never sees a failed reconnect reported as error 0.
      int error = GetError() ? GetError() : -1;
      Error(error);
    }
  } else {
    SignalCloseEvent(this, err);
  }
}

// Example: pending "HTTP/1.0 200 OK\r\n\r\nabc". The first line moves the state to PS_OK_HEADERS,
// the empty line to PS_OPEN, and the loop stops with start at 'a', so "abc" stays pending and is
// signalled as readable.
void AsyncHttpsProxySocket::ProcessInput(char* data, size_t* len) {
  size_t start = 0;
  // The loop stops at PS_OPEN, so bytes after the headers are never parsed as lines.
  for (size_t pos = start; state_ < PS_OPEN && pos < *len;) {
    if (state_ == PS_DRAIN_BODY) {
      size_t consume = std::min(*len - pos, content_length_);
      pos += consume;
      start = pos;
      content_length_ -= consume;
      if (content_length_ == 0)
        EndResponse();
      continue;
    }

    // A line with no newline yet stays pending from start and is scanned again when more bytes
    // arrive.
    if (data[pos++] != '\n')
      continue;

    size_t end = pos - 1;
    if (end > start && data[end - 1] == '\r')
      --end;
    // The NUL overwrites the '\r' or '\n', making the line a C string for sscanf and strncasecmp.
    data[end] = 0;
    ProcessLine(data + start, end - start);
    start = pos;
  }

  // After a failure, or when the exchange starts over on a new connection,
  // nothing of the old one is wanted.
  if (state_ == PS_FAILED || state_ == PS_START) {
    *len = 0;
    return;
  }

  // Drops the lines handled and the body bytes skipped; any partial line remains.
  ConsumeFront(data, len, start);

  if (state_ == PS_OPEN) {
    BufferInput(false);
    SignalConnectEvent(this);
    if (*len > 0)
      SignalReadEvent(this);
  }
}

// headers_ carries a Proxy-Authorization line prepared from a 407 and is cleared once sent, so
// each credential is sent once. expect_close_ stays true unless the response announces keep-alive.
void AsyncHttpsProxySocket::SendRequest() {
  std::string request;
  request += "CONNECT " + dest_.ToString() + " HTTP/1.0\r\n";
  request += "User-Agent: " + agent_ + "\r\n";
  request += "Host: " + dest_.IPAsString() + "\r\n";
  request += "Content-Length: 0\r\n";
  request += "Proxy-Connection: Keep-Alive\r\n";
  request += headers_;
  request += "\r\n";
  // Goes out through DirectSend because buffering is on.
  DirectSend(request.data(), request.size());
  state_ = PS_STATUS_LINE;
  expect_close_ = true;
  content_length_ = 0;
  headers_.clear();
  LOG(LS_VERBOSE) << "AsyncHttpsProxySocket >> " << request;
}

// Header lines update state; the empty line that ends a header block triggers the action chosen
// for the current state.
void AsyncHttpsProxySocket::ProcessLine(char* data, size_t len) {
  LOG(LS_VERBOSE) << "AsyncHttpsProxySocket << " << data;

  if (len == 0) {
    if (state_ == PS_OK_HEADERS) {
      state_ = PS_OPEN;
    } else if (state_ == PS_FAIL_HEADERS) {
      Error(defer_error_);
    } else if (state_ == PS_RETRY_HEADERS) {
      if (content_length_) {
        state_ = PS_DRAIN_BODY;
      } else {
        EndResponse();
      }
    } else {
      if (!unknown_mechanisms_.empty() && !g_proxy_report_logged) {
        g_proxy_report_logged = true;
        LOG(LS_ERROR)
            << "Oops!\n\n"
            << "The connection failed because the HTTP proxy only offers "
               "authentication schemes that this client does not support. "
               "Please pass the following information on to the client's "
               "developers:\n"
            << unknown_mechanisms_;
      }
      // Reached at the end of a 407 whose challenges produced no answer, or for an empty line
      // where a status line was expected.
      Error(0);
    }
    return;
  }

  if (state_ == PS_STATUS_LINE) {
    unsigned int code;
    // The version is skipped. Example: "HTTP/1.1 407 Proxy Authentication Required" gives code
    // 407.
    if (sscanf(data, "HTTP/%*u.%*u %u", &code) != 1) {
      Error(0);
      return;
    }
    switch (code) {
      case 200:
        state_ = PS_OK_HEADERS;
        return;
      case 407:
        state_ = PS_AUTH_HEADERS;
        return;
      // Any other status, such as 403, fails with error 0 after its headers are skipped.
      default:
        defer_error_ = 0;
        state_ = PS_FAIL_HEADERS;
        return;
    }
  }

  // 19 is the length of "Proxy-Authenticate:". Once a scheme has been answered the state is
  // PS_RETRY_HEADERS, so later challenges in the same response are ignored.
  if ((state_ == PS_AUTH_HEADERS) &&
      (strncasecmp(data, "Proxy-Authenticate:", 19) == 0)) {
    std::string response, auth_method;
    // Ownership moves out of context_ for the call and back into it afterwards, so digest state
    // persists across a retry.
    HttpAuthContext* context = context_.release();
    HttpAuthOutcome outcome =
        HttpAuthenticate(data + 19, len - 19, proxy_, "CONNECT", "/", user_,
                         pass_, context, response, auth_method);
    context_.reset(context);
    switch (outcome) {
      // The state is unchanged, so a later Proxy-Authenticate line in the same response may offer
      // a usable scheme.
      case AUTH_SKIP:
        LOG(LS_VERBOSE) << "Ignoring Proxy-Authenticate: " << auth_method;
        if (!unknown_mechanisms_.empty())
          unknown_mechanisms_.append(", ");
        unknown_mechanisms_.append(auth_method);
        break;
      case AUTH_RESPOND:
        headers_ = "Proxy-Authorization: ";
        headers_.append(response);
        headers_.append("\r\n");
        state_ = PS_RETRY_HEADERS;
        unknown_mechanisms_.clear();
        break;
      case AUTH_NO_CREDENTIALS:
        defer_error_ = EACCES;
        state_ = PS_FAIL_HEADERS;
        unknown_mechanisms_.clear();
        break;
      case AUTH_FAILED:
        defer_error_ = 0;
        state_ = PS_FAIL_HEADERS;
        unknown_mechanisms_.clear();
        break;
    }
    return;
  }

  // 15 and 28 are the prefix lengths. strtoul with base 0 also accepts 0x-prefixed hex and
  // leading-zero octal, e.g. "010" gives 8.
  if (strncasecmp(data, "Content-Length:", 15) == 0) {
    content_length_ = strtoul(data + 15, nullptr, 0);
  } else if (strncasecmp(data, "Proxy-Connection: Keep-Alive", 28) == 0) {
    expect_close_ = false;
  }
}

// On a keep-alive connection the retry goes out on the same connection, carrying the prepared
// headers_.
void AsyncHttpsProxySocket::EndResponse() {
  if (!expect_close_) {
    SendRequest();
    return;
  }

  // The proxy closes this connection after its answer: start over on a new
  // one, keeping the destination and the prepared credentials.
  state_ = PS_AWAIT_CLOSE;
  // Closing the wrapped socket, not the adapter, keeps headers_ and context_ for the retry;
  // OnCloseEvent is then driven directly with err 0 so it reconnects to dest_.
  socket_->Close();
  OnCloseEvent(socket_, 0);
}

// Close sets PS_FAILED, which makes the ongoing ProcessInput drop all pending bytes.
void AsyncHttpsProxySocket::Error(int error) {
  BufferInput(false);
  Close();
  SetError(error);
  SignalCloseEvent(this, error);
}

// ---------------------------------------------------------------------------
// AsyncSocksProxySocket

AsyncSocksProxySocket::AsyncSocksProxySocket(AsyncSocket* socket,
                                             const SocketAddress& proxy,
                                             const std::string& username,
                                             const CryptString& password)
    : BufferedReadAdapter(socket, 1024),
      state_(SS_FAILED),
      proxy_(proxy),
      user_(username),
      pass_(password) {}

// Buffering is always on: every SOCKS5 exchange runs before the owner gets the connection.
int AsyncSocksProxySocket::Connect(const SocketAddress& addr) {
  dest_ = addr;
  state_ = SS_START;
  BufferInput(true);
  return BufferedReadAdapter::Connect(proxy_);
}

SocketAddress AsyncSocksProxySocket::GetRemoteAddress() const { return dest_; }

int AsyncSocksProxySocket::Close() {
  state_ = SS_FAILED;
  dest_.Clear();
  return BufferedReadAdapter::Close();
}

// Relies on the enum order, as the HTTPS proxy does.
Socket::ConnState AsyncSocksProxySocket::GetState() const {
  if (state_ < SS_TUNNEL)
    return CS_CONNECTING;
  if (state_ == SS_TUNNEL)
    return CS_CONNECTED;
  return CS_CLOSED;
}

void AsyncSocksProxySocket::OnConnectEvent(AsyncSocket* socket) {
  RTC_UNUSED(socket);
  SendHello();
}

// ByteBuffer reads fail on short data, so an incomplete message returns before ConsumeFront and
// *len is untouched. Example: the pending greeting reply 05 02 is consumed and SendAuth moves the
// state to SS_LOGIN; the loop then looks at any bytes that follow.
void AsyncSocksProxySocket::ProcessInput(char* data, size_t* len) {
  // One message per step; a message not yet complete is read again whole
  // when more bytes have arrived.
  while (state_ == SS_GREETING || state_ == SS_LOGIN || state_ == SS_REQUEST) {
    ByteBuffer response(data, *len);
    uint8 ver;

    if (state_ == SS_GREETING) {
      uint8 method;
      if (!response.ReadUInt8(&ver) || !response.ReadUInt8(&method))
        return;
      // *len minus the bytes still unread in response is the count just parsed.
      ConsumeFront(data, len, *len - response.Length());
      if (ver != 5) {
        Error(0);
        return;
      }
      if (method == 0) {
        SendConnect();
      } else if (method == 2) {
        SendAuth();
      } else {
        Error(0);
        return;
      }
    } else if (state_ == SS_LOGIN) {
      uint8 status;
      if (!response.ReadUInt8(&ver) || !response.ReadUInt8(&status))
        return;
      ConsumeFront(data, len, *len - response.Length());
      if ((ver != 1) || (status != 0)) {
        Error(EACCES);
        return;
      }
      SendConnect();
    } else {
      uint8 rep, rsv, atyp;
      if (!response.ReadUInt8(&ver) || !response.ReadUInt8(&rep) ||
          !response.ReadUInt8(&rsv) || !response.ReadUInt8(&atyp))
        return;
      // A refusal fails before the bound address is read, dropping all pending bytes.
      if ((ver != 5) || (rep != 0)) {
        *len = 0;
        Error(0);
        return;
      }
      uint16 port;
      // The bound address is read only to find the end of the reply and to log it. IPv4 makes a
      // 10-byte reply (4 + 4 + 2).
      if (atyp == 1) {
        uint32 addr;
        if (!response.ReadUInt32(&addr) || !response.ReadUInt16(&port))
          return;
        LOG(LS_VERBOSE) << "Bound on " << addr << ":" << port;
      } else if (atyp == 3) {
        uint8 length;
        std::string addr;
        // A domain-name reply is 4 + 1 + length + 2 bytes long.
        if (!response.ReadUInt8(&length) ||
            !response.ReadString(&addr, length) ||
            !response.ReadUInt16(&port))
          return;
        LOG(LS_VERBOSE) << "Bound on " << addr << ":" << port;
      } else if (atyp == 4) {
        std::string addr;
        // IPv6: 16 address bytes, making a 22-byte reply.
        if (!response.ReadString(&addr, 16) || !response.ReadUInt16(&port))
          return;
        LOG(LS_VERBOSE) << "Bound on <IPV6>:" << port;
      } else {
        *len = 0;
        Error(0);
        return;
      }
      ConsumeFront(data, len, *len - response.Length());
      state_ = SS_TUNNEL;
    }
  }

  if (state_ == SS_TUNNEL) {
    BufferInput(false);
    SignalConnectEvent(this);
    if (*len > 0)
      SignalReadEvent(this);
  }
}

// User name and password login is offered only when a user name was given, so the proxy cannot
// choose it otherwise.
void AsyncSocksProxySocket::SendHello() {
  ByteBuffer request;
  request.WriteUInt8(5);  // version
  if (user_.empty()) {
    request.WriteUInt8(1);  // one method:
    request.WriteUInt8(0);  // no authentication
  } else {
    request.WriteUInt8(2);  // two methods:
    request.WriteUInt8(0);  // no authentication,
    request.WriteUInt8(2);  // user name and password
  }
  DirectSend(request.Data(), request.Length());
  state_ = SS_GREETING;
}

// Layout: version 1, user length, user, password length, password. Example: a 3-byte user and
// 6-byte password make 12 bytes.
void AsyncSocksProxySocket::SendAuth() {
  // The one-byte length fields cannot carry longer credentials: sending a
  // truncated length would desynchronise the proxy, so refuse them here.
  size_t pass_len = pass_.GetLength();
  if (user_.size() > 255 || pass_len > 255) {
    LOG(LS_WARNING) << "SOCKS5 user name or password longer than 255 bytes";
    Error(EACCES);
    return;
  }

  FormatCryptString message;
  char byte = 1;  // sub-negotiation version
  message.Append(&byte, 1);
  byte = static_cast<char>(user_.size());
  message.Append(&byte, 1);
  message.Append(user_);
  byte = static_cast<char>(pass_len);
  message.Append(&byte, 1);
  message.Append(&pass_);
  DirectSend(message.GetData(), message.GetLength());
  state_ = SS_LOGIN;
}

// Layout: version, command, reserved, address type, address, port. Example: an IPv4 destination
// makes 10 bytes; an 11-byte host name makes 4 + 1 + 11 + 2 = 18.
void AsyncSocksProxySocket::SendConnect() {
  ByteBuffer request;
  request.WriteUInt8(5);  // version
  request.WriteUInt8(1);  // CONNECT
  request.WriteUInt8(0);  // reserved
  if (dest_.IsUnresolved()) {
    std::string hostname = dest_.hostname();
    if (hostname.size() > 255) {
      LOG(LS_WARNING) << "SOCKS5 destination name longer than 255 bytes";
      Error(0);
      return;
    }
    request.WriteUInt8(3);  // domain name
    request.WriteUInt8(static_cast<uint8>(hostname.size()));
    request.WriteString(hostname);
  } else if (dest_.ipaddr().family() == AF_INET6) {
    // The 16 address bytes go out as stored in in6_addr.
    in6_addr v6 = dest_.ipaddr().ipv6_address();
    request.WriteUInt8(4);  // IPv6
    request.WriteBytes(reinterpret_cast<const char*>(&v6), sizeof(v6));
  } else {
    request.WriteUInt8(1);  // IPv4
    request.WriteUInt32(dest_.ip());
  }
  request.WriteUInt16(dest_.port());
  DirectSend(request.Data(), request.Length());
  state_ = SS_REQUEST;
}

// GetError then reports EACCES whatever error the close signal carries.
void AsyncSocksProxySocket::Error(int error) {
  state_ = SS_FAILED;
  BufferInput(false);
  Close();
  SetError(EACCES);
  SignalCloseEvent(this, error);
}

// ---------------------------------------------------------------------------
// SOCKS5 server side

AsyncProxyServerSocket::AsyncProxyServerSocket(AsyncSocket* socket,
                                               size_t buffer_size)
    : BufferedReadAdapter(socket, buffer_size) {}

// Buffering is on from construction, so the greeting is read from the first byte the client sends.
AsyncSocksProxyServerSocket::AsyncSocksProxyServerSocket(AsyncSocket* socket)
    : AsyncProxyServerSocket(socket, 1024), state_(SS_GREETING) {
  BufferInput(true);
}

// Example: greeting 05 02 00 02 selects method 0 and skips the one remaining method byte, then
// SS_REQUEST follows; 05 01 02 leads to SS_LOGIN.
void AsyncSocksProxyServerSocket::ProcessInput(char* data, size_t* len) {
  // A message split over several reads is waited for, as the client does.
  while (state_ == SS_GREETING || state_ == SS_LOGIN ||
         state_ == SS_REQUEST) {
    ByteBuffer request(data, *len);
    uint8 ver;

    if (state_ == SS_GREETING) {
      uint8 count;
      // The whole method list must have arrived before the greeting is parsed.
      if (!request.ReadUInt8(&ver) || !request.ReadUInt8(&count) ||
          request.Length() < count)
        return;
      if (ver != 5) {
        *len = 0;
        Error(0);
        return;
      }
      // Only the first offered method is looked at. With count 0 it stays 0xFF, which is echoed
      // back and leads to SS_FAILED.
      uint8 method = 0xFF;
      if (count > 0)
        request.ReadUInt8(&method);
      request.Consume(count ? count - 1 : 0);
      ConsumeFront(data, len, *len - request.Length());

      ByteBuffer response;
      response.WriteUInt8(5);
      response.WriteUInt8(method);
      // The chosen method is sent even when unsupported, before the state becomes SS_FAILED.
      DirectSend(response.Data(), response.Length());
      if (method == 0) {
        state_ = SS_REQUEST;
      } else if (method == 2) {
        state_ = SS_LOGIN;
      } else {
        state_ = SS_FAILED;
      }
    } else if (state_ == SS_LOGIN) {
      // Any user name is accepted and the password is skipped unread; the reply is always version
      // 1, status 0.
      uint8 user_len, pass_len;
      std::string user;
      if (!request.ReadUInt8(&ver) || !request.ReadUInt8(&user_len) ||
          !request.ReadString(&user, user_len) ||
          !request.ReadUInt8(&pass_len) || request.Length() < pass_len)
        return;
      request.Consume(pass_len);
      ConsumeFront(data, len, *len - request.Length());

      ByteBuffer response;
      response.WriteUInt8(1);
      response.WriteUInt8(0);
      DirectSend(response.Data(), response.Length());
      state_ = SS_REQUEST;
    } else {
      uint8 command, reserved, addr_type;
      uint32 ip;
      uint16 port;
      if (!request.ReadUInt8(&ver) || !request.ReadUInt8(&command) ||
          !request.ReadUInt8(&reserved) || !request.ReadUInt8(&addr_type))
        return;
      // The fixed header is checked before the address has arrived, so a bad request fails as soon
      // as its first four bytes are in.
      if (ver != 5 || command != 1 || reserved != 0 || addr_type != 1) {
        *len = 0;
        Error(0);
        return;
      }
      // Nothing was consumed yet, so the whole request is parsed again once the address bytes are
      // in.
      if (!request.ReadUInt32(&ip) || !request.ReadUInt16(&port))
        return;
      ConsumeFront(data, len, *len - request.Length());
      // SS_CONNECT_PENDING ends the loop; later bytes stay pending, with buffering on, until
      // SendConnectResult.
      state_ = SS_CONNECT_PENDING;
      SignalConnectRequest(this, SocketAddress(ip, port));
    }
  }

  // A refused greeting leaves the connection open with its input ignored.
  if (state_ == SS_FAILED)
    *len = 0;
}

// The reply is 10 bytes: version, 0 for success or 1 otherwise, reserved, IPv4 type, address,
// port. Buffering ends even after a refusal.
void AsyncSocksProxyServerSocket::SendConnectResult(
    int result, const SocketAddress& addr) {
  if (state_ != SS_CONNECT_PENDING)
    return;

  ByteBuffer response;
  response.WriteUInt8(5);
  response.WriteUInt8(result ? 1 : 0);
  response.WriteUInt8(0);
  response.WriteUInt8(1);
  response.WriteUInt32(addr.ip());
  response.WriteUInt16(addr.port());
  DirectSend(response.Data(), response.Length());
  BufferInput(false);
  state_ = SS_TUNNEL;

  // Data the client sent right behind its request is the owner's now.
  if (result == 0 && pending_bytes() > 0)
    SignalReadEvent(this);
}

// As on the client side, GetError reports EACCES whatever error is signalled.
void AsyncSocksProxyServerSocket::Error(int error) {
  state_ = SS_FAILED;
  BufferInput(false);
  Close();
  SetError(EACCES);
  SignalCloseEvent(this, error);
}

// ---------------------------------------------------------------------------
// LoggingSocketAdapter

LoggingSocketAdapter::LoggingSocketAdapter(AsyncSocket* socket,
                                           LoggingSeverity level,
                                           const char* label, bool hex_mode)
    : AsyncSocketAdapter(socket),
      level_(level),
      label_(std::string("[") + label + "]"),
      hex_mode_(hex_mode) {}

// Only the bytes actually sent are logged: a Send of 100 bytes returning 60 logs 60.
int LoggingSocketAdapter::Send(const void* pv, size_t cb) {
  int res = AsyncSocketAdapter::Send(pv, cb);
  if (res > 0)
    LogMultiline(level_, label_.c_str(), false, pv, res, hex_mode_, &lms_);
  return res;
}

int LoggingSocketAdapter::SendTo(const void* pv, size_t cb,
                                 const SocketAddress& addr) {
  int res = AsyncSocketAdapter::SendTo(pv, cb, addr);
  if (res > 0)
    LogMultiline(level_, label_.c_str(), false, pv, res, hex_mode_, &lms_);
  return res;
}

// The direction flag is true for received data and false for sent data, the same split used by
// Close and OnCloseEvent.
int LoggingSocketAdapter::Recv(void* pv, size_t cb) {
  int res = AsyncSocketAdapter::Recv(pv, cb);
  if (res > 0)
    LogMultiline(level_, label_.c_str(), true, pv, res, hex_mode_, &lms_);
  return res;
}

int LoggingSocketAdapter::RecvFrom(void* pv, size_t cb,
                                   SocketAddress* paddr) {
  int res = AsyncSocketAdapter::RecvFrom(pv, cb, paddr);
  if (res > 0)
    LogMultiline(level_, label_.c_str(), true, pv, res, hex_mode_, &lms_);
  return res;
}

// One empty-data call per direction goes through lms_ before the close line; the wrapped socket is
// closed directly.
int LoggingSocketAdapter::Close() {
  LogMultiline(level_, label_.c_str(), false, nullptr, 0, hex_mode_, &lms_);
  LogMultiline(level_, label_.c_str(), true, nullptr, 0, hex_mode_, &lms_);
  LOG_V(level_) << label_ << " Closed locally";
  return socket_->Close();
}

void LoggingSocketAdapter::OnConnectEvent(AsyncSocket* socket) {
  LOG_V(level_) << label_ << " Connected";
  AsyncSocketAdapter::OnConnectEvent(socket);
}

// Both directions get the same empty-data call as in Close before the close is passed on to the
// owner.
void LoggingSocketAdapter::OnCloseEvent(AsyncSocket* socket, int err) {
  LogMultiline(level_, label_.c_str(), false, nullptr, 0, hex_mode_, &lms_);
  LogMultiline(level_, label_.c_str(), true, nullptr, 0, hex_mode_, &lms_);
  LOG_V(level_) << label_ << " Closed with error: " << err;
  AsyncSocketAdapter::OnCloseEvent(socket, err);
}

}  // namespace talk_base
