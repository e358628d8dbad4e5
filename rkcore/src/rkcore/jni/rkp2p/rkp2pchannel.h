#pragma once

// One candidate path between the two clients of an RKP2P stream, bound to
// one local IPv4 address and named by a 16-character channel id (cid) that
// both sides use to pair their channels. A "stun" channel learns its public
// address (RKStun), punches through to the peer's and runs UDT over the same
// socket (RKStunPort); a "local" channel is a direct UDT connection on the
// local network (RKLocalPort).
//
// Threads: everything that changes the channel runs on the channel thread
// (the login thread): its start-up messages, the peer announcements, the
// time-out and the teardown. Port events that happen on port threads
// (established, closed, received bytes) are posted to it in the order the
// port raised them, so SignalChannelState and SignalChannelRead are always
// raised there. Received bytes waiting on the queue are bounded: a port
// thread waits while too many are queued. Write may run on any thread.
//
// Ownership: the channel manager owns channels; a channel owns its ports and
// its STUN client.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"

namespace talk_base {
class Thread;
}

namespace RKP2P {

class RKBasePort;
class RKStun;
class RKStunPort;

class RKP2PChannel : public talk_base::MessageHandler,
                     public sigslot::has_slots<> {
 public:
  enum eChannelState {
    E_CHANNEL_STATE_INIT = -1,
    E_CHANNEL_STATE_LOCAL_LISTEN = 1,
    E_CHANNEL_STATE_STUN_START = 2,
    E_CHANNEL_STATE_STUN_BINDING = 3,
    E_CHANNEL_STATE_STUN_READY = 4,
    E_CHANNEL_STATE_PEER_CONNECTING = 5,
    E_CHANNEL_STATE_PEER_ESTABISH = 6,
    E_CHANNEL_STATE_PEER_DISCONNECT = 7,
    E_CHANNEL_STATE_TIMEOUT = 8,
    E_CHANNEL_STATE_CLOSE = 9,
    E_CHANNEL_STATE_UNINIT = 10,
  };
  enum {
    MSG_CONNECT_STUN = 0,
    MSG_CONNECT_TIMEOUT = 1,
    MSG_LISTEN_LOCAL_PORT = 2,
    MSG_CONNECT_LOCAL_PORT = 3,
    // Port events on their way from port threads.
    MSG_PORT_ESTABLISHED = 4,
    MSG_PORT_CLOSE = 5,
    MSG_PORT_READ = 6,
  };
  static constexpr int kConnectTimeout = 10000;
  // Received bytes allowed on the channel thread's queue before the port's
  // receive thread waits.
  static constexpr size_t kReadBacklog = 4 * 1024 * 1024;

  RKP2PChannel(const char* local_address, int local_port,
               const std::string& cid, talk_base::Thread* thread);
  // Tears the ports down without signals.
  ~RKP2PChannel() override;

  bool InitStunChannel(const std::string& server);
  // A channel mirroring the peer's stun channel: punches as soon as its own
  // public address is known.
  bool InitStunChannel(const std::string& server,
                       const std::string& peer_address, int peer_port);
  bool ListenLocalChannel();
  bool ConnectLocalChannel(const std::string& peer_address, int peer_port);

  // The peer announced the address of the paired channel; ignored after
  // UninitChannel.
  void OnPeerStunReady(const std::string& address, int port);
  void OnPeerChannelReady(const std::string& address, int port);

  // Bytes written or -1 as the port answers; -202 unless established (or
  // without a port of the channel's type). Any thread.
  int Write(const char* data, int length);

  const std::string& ChannelId() const { return cid_; }
  const std::string& ChannelIP() const { return channel_address_; }
  int ChannelPort() const { return channel_port_; }
  eChannelState GetChannelState() const { return state_; }
  const std::string& type() const { return type_; }

  // Stops and deletes the ports and the STUN client, then state 10.
  // Channel thread.
  void UninitChannel();

  void OnMessage(talk_base::Message* msg) override;

  sigslot::signal2<RKP2PChannel*, eChannelState> SignalChannelState;
  sigslot::signal1<RKP2PChannel*> SignalConnectTimeout;
  sigslot::signal3<RKP2PChannel*, const char*, int> SignalChannelRead;

 private:
  void SetChannelState(eChannelState state);
  void ConnectToStun();
  void ListenLocalPort();
  void ConnectLocalPort();
  void StartLocalPort(bool listener);
  void StunConnectPeer();
  void ChannelConnectPeer();
  void OnConnectTimeout();
  void Teardown();
  // Wakes a port thread that waits for room on the queue, for good.
  void StopPorts();

  // Channel thread.
  void OnLocalPortBind(int port);
  void OnAddressReady(RKStun* stun, int socket);
  void OnPortEstabish();
  void OnPortClose();
  // STUN client's receive thread.
  void OnReadStunPacket(RKStun* stun, const char* data, size_t length,
                        const talk_base::SocketAddress& from);
  void OnReadPacket(const char* data, size_t length,
                    const talk_base::SocketAddress& from);
  void OnPortReady();
  // Port threads.
  void PostPortEstablished();
  void PostPortClose();
  void OnStunPortRead(RKStunPort* port, const char* data, int length);
  void OnLocalPortRead(RKBasePort* port, const char* data, int length);
  void PostRead(const char* data, int length);

  std::string cid_;
  std::string type_;
  std::string stun_server_;
  std::string local_address_;
  int local_port_;
  RKStun* rk_stun_;
  RKStunPort* rk_stun_port_;
  RKBasePort* rk_local_port_;
  std::string channel_address_;
  int channel_port_;
  std::string peer_address_;
  int peer_port_;
  talk_base::Thread* channel_thread_;
  std::atomic<eChannelState> state_;

  // Writers hold it shared while they use a port; teardown takes it
  // exclusively before deleting the ports.
  std::shared_mutex port_mu_;
  std::mutex backlog_mu_;
  std::condition_variable backlog_room_;
  size_t backlog_;       // backlog_mu_
  bool stopping_;        // backlog_mu_
};

}  // namespace RKP2P
