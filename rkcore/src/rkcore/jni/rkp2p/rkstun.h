#pragma once

// The STUN client of one "stun" channel: a UDP socket on the channel's local
// address that learns its public (mapped) address from the service's STUN
// server, keeps that binding alive, and receives every datagram on the socket
// until the channel's hole punching is over.
//
// Threads: construction, Start, destruction and every binding timer run on
// the channel's thread. Datagrams are received on a thread of our own; those
// from the STUN server are handed to the channel's thread, so the request
// manager is only ever touched there, and SignalAddressReady and
// SignalAddressError are raised there too. SignalReadPacket and
// SignalUnknownAddress are raised on the receive thread: the punching reaction
// must stop the receive loop before UDT starts reading the same socket.
//
// Ownership: the channel owns RKStun and deletes it after the punched port.
// RKStun owns its socket, its receive thread, its request manager (with the
// outstanding requests) and its name lookup.

#include <atomic>
#include <string>
#include <thread>

#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"
#include "talk/p2p/base/stun.h"
#include "talk/p2p/base/stunrequest.h"

namespace talk_base {
class AsyncPacketSocket;
class AsyncResolver;
class SignalThread;
class Thread;
}  // namespace talk_base

namespace RKP2P {

class RKStun : public talk_base::MessageHandler, public sigslot::has_slots<> {
 public:
  // The server is "host:port" (a name or an IPv4 literal). Opens nothing.
  RKStun(const char* local_ip, int local_port, const char* server,
         talk_base::Thread* thread);
  ~RKStun() override;

  // Queues the initialisation on the thread; false without a thread.
  bool Start();
  void OnMessage(talk_base::Message* msg) override;

  // "ip:port" of the last mapped address, empty until the first.
  std::string GlobalAddress() const;

  // The punched port finished punching: the receive loop ends and SendTo
  // refuses, as UDT reads and writes the socket from now on. Any thread.
  void OnPortReady();
  void OnPortEstabish();

  // Ends the receive loop and joins its thread; the socket stays open. The
  // channel calls it first at teardown, so no datagram reaches the punched
  // port while it goes. Channel thread.
  void StopReceiving();

  // One datagram from the socket; -1 once the port took the socket over.
  int SendTo(const void* data, size_t size, const talk_base::SocketAddress& to,
             bool unused);
  virtual void SendBindingResponse(cricket::StunMessage* request,
                                   const talk_base::SocketAddress& to);
  virtual void SendBindingErrorResponse(cricket::StunMessage* request,
                                        const talk_base::SocketAddress& to,
                                        int code, const std::string& reason);
  std::string ToString() const { return "RKStun"; }

  // Routes one datagram (test entry and the packet-socket form).
  void OnSocketReadPacket(talk_base::AsyncPacketSocket* socket,
                          const char* data, size_t size,
                          const talk_base::SocketAddress& from);
  static int UdpSocketRecvThread(void* rkstun);

  // The socket's descriptor, -1 before initialisation.
  int socket() const { return socket_; }
  // The local port the socket is bound to, 0 before initialisation.
  int BoundPort() const;

  sigslot::signal2<RKStun*, int> SignalAddressReady;
  sigslot::signal1<RKStun*> SignalAddressError;
  sigslot::signal5<RKStun*, const talk_base::SocketAddress&,
                   cricket::StunMessage*, const std::string&, bool>
      SignalUnknownAddress;
  sigslot::signal4<RKStun*, const char*, size_t,
                   const talk_base::SocketAddress&>
      SignalReadPacket;

 private:
  friend class StunPortBindingRequest;
  enum { MSG_INIT = 0, MSG_SERVER_PACKET = 1 };

  void InitStun();
  void UnintStun();
  void PrepareAddress();
  void ResolveStunAddress();
  void OnResolveResult(talk_base::SignalThread* thread);
  void AddAddress(const talk_base::SocketAddress& address,
                  const std::string& protocol, bool final);
  void OnSendPacket(const void* data, size_t size,
                    cricket::StunRequest* request);
  void UdpSocketRecv();
  void OnUDPSocketReadPacket(const char* data, size_t size,
                             const talk_base::SocketAddress& from);
  void OnReadPacket(const char* data, size_t size,
                    const talk_base::SocketAddress& from);
  bool GetStunMessage(const char* data, size_t size,
                      const talk_base::SocketAddress& from,
                      cricket::StunMessage** out_msg,
                      std::string* out_username);
  bool IsFromServer(const talk_base::SocketAddress& from) const;

  std::string local_ip_;
  int local_port_;
  std::string server_;
  std::string mapped_address_;  // channel thread
  std::atomic<bool> address_known_;
  std::atomic<bool> port_ready_;
  std::atomic<bool> port_established_;
  talk_base::Thread* thread_;
  std::atomic<bool> running_;
  std::atomic<bool> receiving_;  // the receive loop has not ended yet
  int socket_;
  std::thread recv_thread_;
  // Channel thread only; the receive thread compares senders with
  // server_key_ (IPv4 and port packed, 0 while unresolved).
  talk_base::SocketAddress server_addr_;
  std::atomic<uint64_t> server_key_;
  cricket::StunRequestManager requests_;
  talk_base::AsyncResolver* resolver_;
  int error_;
};

// One retransmitting Binding Request to the STUN server; a response or an
// error response or a time-out chains the next request (keep-alive).
class StunPortBindingRequest : public cricket::StunRequest {
 public:
  StunPortBindingRequest(RKStun* stun, bool keep_alive,
                         const talk_base::SocketAddress& server);
  const talk_base::SocketAddress& server_addr() const { return server_addr_; }

 protected:
  void Prepare(cricket::StunMessage* request) override;
  void OnResponse(cricket::StunMessage* response) override;
  void OnErrorResponse(cricket::StunMessage* response) override;
  void OnTimeout() override;

 private:
  // A further request when this one is young enough, else none.
  void Chain(int delay);

  RKStun* stun_;
  bool keep_alive_;
  talk_base::SocketAddress server_addr_;
  uint32 start_time_;
};

}  // namespace RKP2P
