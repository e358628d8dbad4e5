/*
 * Connects one channel to its peer, either through STUN with a stun port or directly with a local
 * port, on channel_thread_. The public start calls post a start message and a delayed
 * MSG_CONNECT_TIMEOUT; the start handler builds the port and wires its signals. Port threads touch
 * no channel state: establish and close events are posted back to OnMessage, and reads travel as
 * copies through a byte backlog that blocks the port thread while too much is queued.
 * SetChannelState updates state_ and raises SignalChannelState, and UNINIT makes later handlers
 * return. Teardown stops ports before deleting them under port_mu_, which Write holds shared.
 */
#include "rkcore/src/rkcore/jni/rkp2p/rkp2pchannel.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "rkcore/src/rkcore/jni/rkp2p/rkbaseport.h"
#include "rkcore/src/rkcore/jni/rkp2p/rkstun.h"
#include "rkcore/src/rkcore/jni/rkp2p/rkstunport.h"
#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"

namespace RKP2P {

namespace {

// Copies the bytes so the posted message stays valid after the port's read buffer is reused.
struct ReadData : public talk_base::MessageData {
  ReadData(const char* data, int length) : bytes(data, length) {}
  std::string bytes;
};

// "ip:port" split at the last colon.
void SplitAddress(const std::string& text, std::string* ip, int* port) {
  // "a:5000" gives ip "a" and port 5000; text without a colon becomes the ip with port 0, and a
  // non-numeric port reads as 0 through atoi.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *ip = text;
    *port = 0;
    return;
  }
  *ip = text.substr(0, colon);
  *port = atoi(text.c_str() + colon + 1);
}

}  // namespace

RKP2PChannel::RKP2PChannel(const char* local_address, int local_port,
                           const std::string& cid, talk_base::Thread* thread)
    : cid_(cid),
      local_address_(local_address ? local_address : ""),
      local_port_(local_port),
      rk_stun_(NULL),
      rk_stun_port_(NULL),
      rk_local_port_(NULL),
      channel_port_(0),
      peer_port_(0),
      channel_thread_(thread),
      state_(E_CHANNEL_STATE_INIT),
      backlog_(0),
      stopping_(false) {
  ASSERT(channel_thread_ != NULL);
}

RKP2PChannel::~RKP2PChannel() {
  SignalChannelState.disconnect_all();
  SignalConnectTimeout.disconnect_all();
  SignalChannelRead.disconnect_all();
  Teardown();
}

void RKP2PChannel::SetChannelState(eChannelState state) {
  state_ = state;
  SignalChannelState(this, state);
}

bool RKP2PChannel::InitStunChannel(const std::string& server) {
  type_ = "stun";
  stun_server_ = server;
  // OnPortEstabish clears this timeout; otherwise OnConnectTimeout runs after kConnectTimeout.
  channel_thread_->Post(this, MSG_CONNECT_STUN);
  channel_thread_->PostDelayed(kConnectTimeout, this, MSG_CONNECT_TIMEOUT);
  return true;
}

bool RKP2PChannel::InitStunChannel(const std::string& server,
                                   const std::string& peer_address,
                                   int peer_port) {
  // Stored before the start is posted so OnAddressReady can connect to the peer as soon as its own
  // address is known.
  peer_address_ = peer_address;
  peer_port_ = peer_port;
  return InitStunChannel(server);
}

bool RKP2PChannel::ListenLocalChannel() {
  type_ = "local";
  channel_thread_->Post(this, MSG_LISTEN_LOCAL_PORT);
  channel_thread_->PostDelayed(kConnectTimeout, this, MSG_CONNECT_TIMEOUT);
  return true;
}

bool RKP2PChannel::ConnectLocalChannel(const std::string& peer_address,
                                       int peer_port) {
  peer_address_ = peer_address;
  peer_port_ = peer_port;
  type_ = "local";
  channel_thread_->Post(this, MSG_CONNECT_LOCAL_PORT);
  channel_thread_->PostDelayed(kConnectTimeout, this, MSG_CONNECT_TIMEOUT);
  return true;
}

void RKP2PChannel::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case MSG_CONNECT_STUN:
      ConnectToStun();
      break;
    case MSG_CONNECT_TIMEOUT:
      OnConnectTimeout();
      break;
    case MSG_LISTEN_LOCAL_PORT:
      ListenLocalPort();
      break;
    case MSG_CONNECT_LOCAL_PORT:
      ConnectLocalPort();
      break;
    case MSG_PORT_ESTABLISHED:
      OnPortEstabish();
      break;
    case MSG_PORT_CLOSE:
      OnPortClose();
      break;
    case MSG_PORT_READ: {
      // The handler takes ownership of the copied bytes, and pdata is cleared so nothing else
      // frees them.
      std::unique_ptr<ReadData> data(static_cast<ReadData*>(msg->pdata));
      msg->pdata = NULL;
      {
        std::lock_guard<std::mutex> lock(backlog_mu_);
        // The room is returned before the state check, so bytes dropped after UninitChannel still
        // free backlog for port threads waiting in PostRead.
        backlog_ -= data->bytes.size();
        backlog_room_.notify_all();
      }
      if (state_ != E_CHANNEL_STATE_UNINIT)
        SignalChannelRead(this, data->bytes.data(),
                          static_cast<int>(data->bytes.size()));
      break;
    }
    default:
      break;
  }
}

void RKP2PChannel::ConnectToStun() {
  ASSERT(rk_stun_port_ == NULL);
  // A repeated start, or one after UninitChannel, does nothing; the ASSERT only flags the first
  // case.
  if (rk_stun_port_ != NULL || state_ == E_CHANNEL_STATE_UNINIT)
    return;
  rk_stun_port_ = new RKStunPort();
  // OnPortReady is connected directly rather than posted, because it must run before the port
  // thread continues.
  rk_stun_port_->SignalPortReady.connect(this, &RKP2PChannel::OnPortReady);
  rk_stun_port_->SignalPortEstablished.connect(
      this, &RKP2PChannel::PostPortEstablished);
  rk_stun_port_->SignalPortClose.connect(this, &RKP2PChannel::PostPortClose);
  rk_stun_port_->SignalPortRead.connect(this, &RKP2PChannel::OnStunPortRead);
  rk_stun_ = new RKStun(local_address_.c_str(), local_port_,
                        stun_server_.c_str(), channel_thread_);
  rk_stun_->SignalAddressReady.connect(this, &RKP2PChannel::OnAddressReady);
  rk_stun_->SignalReadPacket.connect(this, &RKP2PChannel::OnReadStunPacket);
  SetChannelState(E_CHANNEL_STATE_STUN_START);
  rk_stun_->Start();
  SetChannelState(E_CHANNEL_STATE_STUN_BINDING);
}

void RKP2PChannel::ListenLocalPort() { StartLocalPort(true); }

void RKP2PChannel::ConnectLocalPort() { StartLocalPort(false); }

// StartPort raises SignalPortBind on this thread, so OnLocalPortBind runs before it returns. A
// listener that fails to bind raises nothing and the channel stays put until the timeout.
void RKP2PChannel::StartLocalPort(bool listener) {
  ASSERT(rk_local_port_ == NULL);
  if (rk_local_port_ != NULL || state_ == E_CHANNEL_STATE_UNINIT)
    return;
  rk_local_port_ = new RKLocalPort(listener);
  rk_local_port_->SignalPortBind.connect(this, &RKP2PChannel::OnLocalPortBind);
  rk_local_port_->SignalPortEstablished.connect(
      this, &RKP2PChannel::PostPortEstablished);
  rk_local_port_->SignalPortClose.connect(this, &RKP2PChannel::PostPortClose);
  rk_local_port_->SignalPortRead.connect(this, &RKP2PChannel::OnLocalPortRead);
  rk_local_port_->StartPort(local_address_, local_port_);
}

void RKP2PChannel::OnLocalPortBind(int port) {
  channel_address_ = local_address_;
  // A connector reports 0, so channel_port_ is 0 for it; a listener reports the port it bound.
  channel_port_ = port;
  if (rk_local_port_->IsServer()) {
    rk_local_port_->AcceptPeer();
    SetChannelState(E_CHANNEL_STATE_LOCAL_LISTEN);
    return;
  }
  // A connector needs the peer from ConnectLocalChannel; without it nothing connects and only the
  // timeout ends the attempt.
  if (peer_address_.empty() || peer_port_ == 0) {
    ASSERT(0);
    return;
  }
  OnPeerChannelReady(peer_address_, peer_port_);
}

// channel_address_ and channel_port_ become the address the STUN server reported, split by
// SplitAddress. If InitStunChannel was given a peer, connecting starts here; otherwise
// OnPeerStunReady starts it later.
void RKP2PChannel::OnAddressReady(RKStun* stun, int socket) {
  std::string address = stun->GlobalAddress();
  LOG(LS_INFO) << "RKP2PChannel::OnAddressReady " << cid_ << " " << address;
  SplitAddress(address, &channel_address_, &channel_port_);
  ASSERT(rk_stun_port_ != NULL);
  if (rk_stun_port_ == NULL)
    return;
  rk_stun_port_->OnAddressReady(stun, socket);
  SetChannelState(E_CHANNEL_STATE_STUN_READY);
  if (!peer_address_.empty() && peer_port_ != 0)
    OnPeerStunReady(peer_address_, peer_port_);
}

void RKP2PChannel::OnPeerStunReady(const std::string& address, int port) {
  if (state_ == E_CHANNEL_STATE_UNINIT)
    return;
  peer_address_ = address;
  peer_port_ = port;
  StunConnectPeer();
}

void RKP2PChannel::OnPeerChannelReady(const std::string& address, int port) {
  if (state_ == E_CHANNEL_STATE_UNINIT)
    return;
  peer_address_ = address;
  peer_port_ = port;
  ChannelConnectPeer();
}

void RKP2PChannel::StunConnectPeer() {
  printf("RKP2PChannel::StunConnectPeer cid:%s\n", cid_.c_str());
  if (rk_stun_port_ != NULL)
    rk_stun_port_->ConnectToPeer(peer_address_.c_str(), peer_port_);
  SetChannelState(E_CHANNEL_STATE_PEER_CONNECTING);
}

void RKP2PChannel::ChannelConnectPeer() {
  printf("RKP2PChannel::ChannelConnectPeer cid:%s\n", cid_.c_str());
  if (rk_local_port_ != NULL)
    rk_local_port_->ConnectToPeer(peer_address_.c_str(), peer_port_);
  SetChannelState(E_CHANNEL_STATE_PEER_CONNECTING);
}

void RKP2PChannel::OnReadStunPacket(RKStun*, const char* data, size_t length,
                                    const talk_base::SocketAddress& from) {
  OnReadPacket(data, length, from);
}

void RKP2PChannel::OnReadPacket(const char* data, size_t length,
                                const talk_base::SocketAddress& from) {
  printf("RKP2PChannel::OnReadPacket cid: %s from: %s\n", cid_.c_str(),
         from.ToString().c_str());
  // The port lives until teardown has stopped this receive thread.
  if (rk_stun_port_ != NULL) {
    printf("RKP2PChannel::OnReadPacket to rk_stun_port_: \n");
    rk_stun_port_->OnReadPacket(data, length, from);
  }
}

void RKP2PChannel::OnPortReady() {
  // Synchronous: the STUN client must stop receiving before UDT reads.
  if (rk_stun_ != NULL)
    rk_stun_->OnPortReady();
  printf("RKP2PChannel::OnPortReady cid: %s\n", cid_.c_str());
}

// Raised on a port thread; posting moves the handling onto channel_thread_, where state_ is
// changed.
void RKP2PChannel::PostPortEstablished() {
  channel_thread_->Post(this, MSG_PORT_ESTABLISHED);
}

void RKP2PChannel::PostPortClose() {
  channel_thread_->Post(this, MSG_PORT_CLOSE);
}

void RKP2PChannel::OnPortEstabish() {
  if (state_ == E_CHANNEL_STATE_UNINIT)
    return;
  // Cancelling the timeout here keeps an established channel from being reported as TIMEOUT.
  channel_thread_->Clear(this, MSG_CONNECT_TIMEOUT);
  if (rk_stun_ != NULL)
    rk_stun_->OnPortEstabish();
  SetChannelState(E_CHANNEL_STATE_PEER_ESTABISH);
  printf("RKP2PChannel::OnPortEstabish cid: %s\n", cid_.c_str());
}

void RKP2PChannel::OnPortClose() {
  if (state_ == E_CHANNEL_STATE_UNINIT)
    return;
  SetChannelState(E_CHANNEL_STATE_CLOSE);
}

void RKP2PChannel::OnStunPortRead(RKStunPort*, const char* data, int length) {
  PostRead(data, length);
}

void RKP2PChannel::OnLocalPortRead(RKBasePort*, const char* data,
                                   int length) {
  PostRead(data, length);
}

// Runs on the port thread and blocks it while backlog_ has reached kReadBacklog, until OnMessage
// drains queued reads. The check comes before the add, so one read can push backlog_ past the
// limit by up to its own length. Once StopPorts ran, the read is dropped.
void RKP2PChannel::PostRead(const char* data, int length) {
  if (length <= 0)
    return;
  {
    std::unique_lock<std::mutex> lock(backlog_mu_);
    backlog_room_.wait(lock, [&] {
      return stopping_ || backlog_ < kReadBacklog;
    });
    if (stopping_)
      return;
    backlog_ += static_cast<size_t>(length);
  }
  channel_thread_->Post(this, MSG_PORT_READ, new ReadData(data, length));
}

void RKP2PChannel::OnConnectTimeout() {
  printf("RKP2PChannel::OnConnectTimeout cid: %s\n", cid_.c_str());
  // Every other state, CLOSE included, becomes TIMEOUT and raises SignalConnectTimeout.
  if (state_ == E_CHANNEL_STATE_PEER_ESTABISH)
    return;
  SetChannelState(E_CHANNEL_STATE_TIMEOUT);
  SignalConnectTimeout(this);
}

// Returns -202 unless established with a port of the channel's type, else the port's own result.
// The shared lock keeps Teardown from deleting the port while a write is inside it.
int RKP2PChannel::Write(const char* data, int length) {
  if (state_ != E_CHANNEL_STATE_PEER_ESTABISH)
    return -202;
  std::shared_lock<std::shared_mutex> lock(port_mu_);
  if (type_ == "local" && rk_local_port_ != NULL)
    return rk_local_port_->WriteToPort(data, length);
  if (type_ == "stun" && rk_stun_port_ != NULL)
    return rk_stun_port_->WriteToUDT(data, length);
  return -202;
}

// Wakes port threads blocked in PostRead and makes them drop their reads, so ClosePort's join in
// Teardown does not wait on a worker that is waiting for backlog room.
void RKP2PChannel::StopPorts() {
  {
    std::lock_guard<std::mutex> lock(backlog_mu_);
    stopping_ = true;
    backlog_room_.notify_all();
  }
}

void RKP2PChannel::Teardown() {
  StopPorts();
  // Order: no datagram may reach the punched port while it goes, and no
  // port thread may still raise anything when the objects are deleted.
  if (rk_stun_ != NULL)
    rk_stun_->StopReceiving();
  if (rk_stun_port_ != NULL)
    rk_stun_port_->Shutdown();
  if (rk_local_port_ != NULL)
    rk_local_port_->ClosePort();
  {
    // Writers still inside a port (their sends failed when the sockets
    // closed) leave before the ports go.
    std::unique_lock<std::shared_mutex> lock(port_mu_);
    // Deleted under the exclusive lock, so a Write holding the shared lock finishes first.
    delete rk_local_port_;
    rk_local_port_ = NULL;
    delete rk_stun_port_;
    rk_stun_port_ = NULL;
    delete rk_stun_;
    rk_stun_ = NULL;
  }
  // Port events still queued describe ports that are gone.
  channel_thread_->Clear(this, MSG_PORT_ESTABLISHED);
  channel_thread_->Clear(this, MSG_PORT_CLOSE);
  channel_thread_->Clear(this, MSG_PORT_READ);
}

void RKP2PChannel::UninitChannel() {
  // Afterwards UNINIT makes the posted handlers that check it return early.
  Teardown();
  SetChannelState(E_CHANNEL_STATE_UNINIT);
}

}  // namespace RKP2P
