/*
 * Runs the life cycle every port shares. StartPort records the local address and, for a listener
 * only, binds through the derived LocalBind before raising SignalPortBind. AcceptPeer or
 * ConnectToPeer then start one worker running Run, which accepts, or creates and connects, and
 * enters the receive loop only once established_ is set. running_ is cleared before each join so a
 * receive loop can end.
 */
#include "rkcore/src/rkcore/jni/rkp2p/rkbaseport.h"

namespace RKP2P {

RKBasePort::RKBasePort(bool server)
    : local_port_(0),
      peer_port_(0),
      server_(server),
      running_(false),
      established_(false),
      first_event_(false) {}

RKBasePort::~RKBasePort() {
  // A derived port has closed itself already; this only joins.
  running_ = false;
  std::lock_guard<std::mutex> lock(worker_mu_);
  if (worker_.joinable())
    worker_.join();
}

bool RKBasePort::StartPort(const std::string& local_ip, int local_port) {
  local_ip_ = local_ip;
  local_port_ = local_port;
  if (!server_) {
    SignalPortBind(0);
    return true;
  }
  if (!LocalBind())
    return false;
  SignalPortBind(local_port_);
  return true;
}

void RKBasePort::StartWorker() {
  std::lock_guard<std::mutex> lock(worker_mu_);
  if (worker_.joinable())
    return;  // one worker per port
  running_ = true;
  worker_ = std::thread(&RKBasePort::RunThread, this);
}

void RKBasePort::AcceptPeer() { StartWorker(); }

void RKBasePort::ConnectToPeer(const char* ip, int port) {
  {
    std::lock_guard<std::mutex> lock(worker_mu_);
    // Once a worker runs it reads peer_ip_ and peer_port_, so a later call leaves them untouched.
    if (worker_.joinable())
      return;
    peer_ip_ = ip != nullptr ? ip : "";
    peer_port_ = port;
  }
  StartWorker();
}

void RKBasePort::ClosePort() {
  running_ = false;
  std::lock_guard<std::mutex> lock(worker_mu_);
  if (worker_.joinable())
    worker_.join();
}

int RKBasePort::RunThread(void* port) {
  if (port != nullptr)
    static_cast<RKBasePort*>(port)->Run();
  return 0;
}

void RKBasePort::Run() {
  if (server_) {
    SocketListen();
  } else {
    SocketCreate();
    SocketConnect();
  }
  if (established_)
    SocketReceive();
}

}  // namespace RKP2P
