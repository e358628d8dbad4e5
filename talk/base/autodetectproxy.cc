/*
 * Finds the proxy for one destination URL and, when its kind is still open, works it out by
 * probing it on the job's worker thread. DoWork runs discovery, then starts the probe sequence and
 * spins the worker's message loop until Complete quits it. Next opens a fresh connection for the
 * probe at TEST_ORDER[next_] and arms a time-out. The connect, read, close and time-out handlers
 * either settle the kind through Complete or advance next_ and call Next again. socket_ and next_
 * are shared by all of these handlers and change only on the worker thread.
 */
#include "talk/base/autodetectproxy.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <mutex>

#include "talk/base/asyncsocket.h"
#include "talk/base/common.h"
#include "talk/base/httpcommon.h"
#include "talk/base/logging.h"
#include "talk/base/proxydetect.h"
#include "talk/base/socketserver.h"
#include "talk/base/stringutils.h"
#include "talk/base/thread.h"

namespace talk_base {

namespace {

// The probes in order; PROXY_UNKNOWN ends the probing.
const ProxyType TEST_ORDER[] = {PROXY_HTTPS, PROXY_SOCKS, PROXY_UNKNOWN};

// How long a probe waits for an answer.
const int kProbeTimeoutMs = 2000;

// Guards the process-wide probe host, which the owner sets while worker threads may be reading it.
std::mutex& ProbeHostLock() {
  static std::mutex lock;
  return lock;
}

std::string& ProbeHost() {
  static std::string host = "www.example.com";
  return host;
}

}  // namespace

void AutoDetectProxy::set_probe_host(const std::string& host) {
  std::lock_guard<std::mutex> lock(ProbeHostLock());
  ProbeHost() = host;
}

std::string AutoDetectProxy::probe_host() {
  std::lock_guard<std::mutex> lock(ProbeHostLock());
  return ProbeHost();
}

AutoDetectProxy::AutoDetectProxy(const std::string& user_agent)
    : agent_(user_agent), socket_(nullptr), next_(0) {}

AutoDetectProxy::~AutoDetectProxy() { delete socket_; }

void AutoDetectProxy::DoWork() {
  // With no server URL, discovery is skipped and proxy_ keeps its default settings.
  if (!server_url_.empty()) {
    LOG(LS_INFO) << "GetProxySettingsForUrl(" << server_url_ << ") - start";
    GetProxySettingsForUrl(agent_.c_str(), server_url_.c_str(), proxy_, true);
    LOG(LS_INFO) << "GetProxySettingsForUrl - stop";
  }
  Url<char> url(proxy_.address.IPAsString());
  if (url.valid()) {
    LOG(LS_WARNING) << "AutoDetectProxy removing http prefix on proxy host";
    proxy_.address.SetIP(url.host());
  }
  LOG(LS_INFO) << "AutoDetectProxy found proxy at " << proxy_.address;
  // Probing runs only when discovery left the kind open; a known kind or no proxy at all returns
  // at once.
  if (proxy_.type == PROXY_UNKNOWN) {
    LOG(LS_INFO) << "AutoDetectProxy initiating proxy classification";
    Next();
    // Complete (or a stop) quits the loop.
    Thread::Current()->ProcessMessages(kForever);
    delete socket_;
    socket_ = nullptr;
  }
}

void AutoDetectProxy::OnMessage(Message* msg) {
  // A probe that stays silent past its 2 s limit is handled like a close with ETIMEDOUT, which
  // moves on to the next probe.
  if (MSG_TIMEOUT == msg->message_id) {
    OnCloseEvent(socket_, ETIMEDOUT);
    return;
  }
  // The job may be gone once the base has handled the message: what the
  // log line needs is copied first.
  char agent[128], type[128], host[128], ip[128], port[128], autoconfig[128],
      autodetect[128], bypass[128], user[128], next[128];
  strcpyn(agent, sizeof(agent), agent_.c_str());
  strcpyn(next, sizeof(next), std::to_string(next_).c_str());
  strcpyn(type, sizeof(type), std::to_string(proxy_.type).c_str());
  strcpyn(host, sizeof(host), proxy_.address.hostname().c_str());
  strcpyn(ip, sizeof(ip), proxy_.address.ipaddr().ToString().c_str());
  strcpyn(port, sizeof(port), proxy_.address.PortAsString().c_str());
  strcpyn(autoconfig, sizeof(autoconfig), proxy_.autoconfig_url.c_str());
  strcpyn(autodetect, sizeof(autodetect), proxy_.autodetect ? "1" : "0");
  strcpyn(bypass, sizeof(bypass), proxy_.bypass_list.c_str());
  strcpyn(user, sizeof(user), proxy_.username.c_str());
  SignalThread::OnMessage(msg);
  LOG(LS_SENSITIVE) << agent << " " << next << " " << type << " " << host
                    << " " << ip << " " << port << " " << autoconfig << " "
                    << autodetect << " " << bypass << " " << user;
}

void AutoDetectProxy::Next() {
  // next_ 0 is the HTTPS probe and 1 the SOCKS probe; after both fail, next_ is 2, the
  // PROXY_UNKNOWN entry, so the kind stays open.
  if (TEST_ORDER[next_] >= PROXY_UNKNOWN) {
    Complete(PROXY_UNKNOWN);
    return;
  }

  LOG(LS_VERBOSE) << "AutoDetectProxy connecting to "
                  << proxy_.address.ToString();

  Thread* current = Thread::Current();
  if (socket_) {
    // The old probe's pending time-out is cleared so it cannot end the new probe early. The socket
    // is disposed rather than deleted because Next may be running inside that socket's own event
    // handler.
    current->Clear(this, MSG_TIMEOUT);
    socket_->Close();
    current->Dispose(socket_);
    socket_ = nullptr;
  }

  socket_ = current->socketserver()->CreateAsyncSocket(SOCK_STREAM);
  if (!socket_) {
    // No probe possible: the kind stays open.
    Complete(PROXY_UNKNOWN);
    return;
  }
  socket_->SignalConnectEvent.connect(this, &AutoDetectProxy::OnConnectEvent);
  socket_->SignalReadEvent.connect(this, &AutoDetectProxy::OnReadEvent);
  socket_->SignalCloseEvent.connect(this, &AutoDetectProxy::OnCloseEvent);
  // The time-out is armed before Connect, so a connect that never completes still ends after 2 s.
  current->PostDelayed(kProbeTimeoutMs, this, MSG_TIMEOUT);
  if (socket_->Connect(proxy_.address) != 0 && !socket_->IsBlocking()) {
    // Refused at once: no close event will come.
    OnCloseEvent(socket_, socket_->GetError());
  }
}

void AutoDetectProxy::OnConnectEvent(AsyncSocket* socket) {
  std::string probe;
  switch (TEST_ORDER[next_]) {
    case PROXY_HTTPS: {
      std::string host = probe_host();
      probe = "CONNECT " + host + ":443 HTTP/1.0\r\n"
              "User-Agent: " + agent_ + "\r\n"
              "Host: " + host + "\r\n"
              "Content-Length: 0\r\n"
              "Proxy-Connection: Keep-Alive\r\n"
              "\r\n";
      break;
    }
    case PROXY_SOCKS:
      // Version 5, one method: no authentication.
      probe.assign("\005\001\000", 3);
      break;
    default:
      ASSERT(false);
      return;
  }

  LOG(LS_VERBOSE) << "AutoDetectProxy probing type " << TEST_ORDER[next_]
                  << " sending " << probe.size() << " bytes";
  // The send result is not checked; a failed send surfaces later as a close or a time-out.
  socket->Send(probe.data(), probe.size());
}

void AutoDetectProxy::OnReadEvent(AsyncSocket* socket) {
  char data[257];
  // Reading at most 256 bytes into 257 leaves room for the terminator that strncmp relies on.
  int len = socket->Recv(data, 256);
  if (len > 0) {
    data[len] = 0;
    LOG(LS_VERBOSE) << "AutoDetectProxy read " << len << " bytes";
  } else if (len < 0 && socket->IsBlocking()) {
    // Nothing to read yet (or an end that the close event reports).
    return;
  }

  switch (TEST_ORDER[next_]) {
    case PROXY_HTTPS:
      // A reply to the CONNECT request that begins with byte 5 is taken as a SOCKS server, and any
      // "HTTP/" status line, even 407, as an HTTPS proxy.
      if ((len >= 2) && (data[0] == '\x05')) {
        Complete(PROXY_SOCKS);
        return;
      }
      if ((len >= 5) && (strncmp(data, "HTTP/", 5) == 0)) {
        Complete(PROXY_HTTPS);
        return;
      }
      break;
    case PROXY_SOCKS:
      if ((len >= 2) && (data[0] == '\x05')) {
        Complete(PROXY_SOCKS);
        return;
      }
      break;
    default:
      ASSERT(false);
      return;
  }

  // Nonsense, an empty read or a failed read all fall through to the next probe on a new
  // connection.
  ++next_;
  Next();
}

void AutoDetectProxy::OnCloseEvent(AsyncSocket* /*socket*/, int error) {
  LOG(LS_VERBOSE) << "AutoDetectProxy closed with error: " << error;
  ++next_;
  Next();
}

void AutoDetectProxy::Complete(ProxyType type) {
  Thread* current = Thread::Current();
  current->Clear(this, MSG_TIMEOUT);
  if (socket_)
    socket_->Close();

  proxy_.type = type;
  LoggingSeverity sev = (proxy_.type == PROXY_UNKNOWN) ? LS_ERROR : LS_INFO;
  LOG_V(sev) << "AutoDetectProxy detected " << proxy_.address.ToString()
             << " as type " << proxy_.type;

  // Quitting ends the ProcessMessages loop in DoWork, which then deletes the probe socket.
  current->Quit();
}

}  // namespace talk_base
