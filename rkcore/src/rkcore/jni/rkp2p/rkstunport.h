#pragma once

// The punched port of a "stun" channel: punches through both sides' NATs by
// exchanging "shake" and "hello" datagrams on the STUN client's UDP socket
// (which also decides who listens and who connects), binds UDT to that same
// socket, and carries length-prefixed frames over the UDT connection.
//
// Threads: the punch thread sends shakes; the STUN client's receive thread
// delivers datagrams (OnReadPacket, the hello answer, SignalPortReady); the
// run thread accepts or connects and receives frames (SignalPortEstablished,
// SignalPortRead, SignalPortClose); WriteToUDT runs on the caller's thread;
// Shutdown on the destroying thread. The signals come straight from those
// threads: receivers that keep state elsewhere post to their own thread.
//
// Teardown: Shutdown (and so the destructor) waits for a datagram being
// handled on the STUN client's thread, ready signal and all, and joins the
// port's own threads; afterwards nothing of the port runs or raises
// anything. Whatever connected the port to the STUN client's datagrams
// stops that delivery first (RKStun::StopReceiving): the STUN client's
// signal is its own, and the port cannot leave it while it is raised.
//
// Ownership: the channel owns the port. The port owns its threads and UDT
// sockets; UDT is given its own duplicate of the STUN client's descriptor
// (and StartListening keeps one more for the listener's record), so each
// side closes only what it opened.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"

namespace RKP2P {

class RKStun;

// The two punching datagrams, NUL included.
extern const char szStunShakehand[6];
extern const char szStunHello[6];

// What a received datagram is to the punching exchange: its bytes up to the
// first NUL (or its end) must be exactly "shake" or "hello".
enum PunchDatagram { kPunchOther = 0, kPunchShake = 1, kPunchHello = 2 };
PunchDatagram ClassifyPunchDatagram(const char* data, size_t length);

// The frame receive buffer; a frame's payload length L must keep to
// 0 < L < UDT_BUF (0 < L < UDT_MSG_BUF in message mode).
const int UDT_BUF = 500000;
const int UDT_MSG_BUF = 100000;

// A frame length field (4 bytes, little-endian, signed) and its check.
int DecodeFrameLength(const unsigned char bytes[4]);
void EncodeFrameLength(int length, unsigned char bytes[4]);
bool IsValidFrameLength(int length, int limit);

// Why a frame receiver stopped.
enum FrameStop {
  kFramesStopped = 0,  // more() turned false
  kFrameHeaderLost,    // the length field could not be read whole
  kFrameBadLength,     // a length outside the frame format
  kFramePayloadLost,   // the payload could not be read whole
};
// The frame receiver of both connection kinds: reads a length field and
// then its payload with recv_exact (true only when it filled the whole
// span), into buffer (grown to limit), and hands each frame to on_frame,
// while more() holds. A length the peer sends outside 0 < L < limit ends it
// before a byte of the payload is read.
FrameStop ReceiveFrames(const std::function<bool(char*, int)>& recv_exact,
                        int limit, std::vector<char>* buffer,
                        const std::function<bool()>& more,
                        const std::function<void(const char*, int)>& on_frame);

class RKStunPort : public sigslot::has_slots<> {
 public:
  RKStunPort();
  // Shutdown.
  ~RKStunPort() override;

  // The STUN client knows the mapped address: keeps its socket and starts
  // the run thread, which waits for punching to finish.
  void OnAddressReady(RKStun* stun, int socket);
  // Starts (or re-aims) punching towards the peer; nothing before
  // OnAddressReady.
  void ConnectToPeer(const char* ip, int port);
  // A datagram the STUN client received (its receive thread). Ignored
  // before OnAddressReady.
  void OnReadPacket(const char* data, size_t length,
                    const talk_base::SocketAddress& from);
  void OnReadStunPacket(RKStun* stun, const char* data, size_t length,
                        const talk_base::SocketAddress& from);

  // Sends the bytes as frames (one per UDT_BUF - 1 bytes), each whole:
  // the length, or -1 without a connection or on a send failure (a frame
  // already begun is then cut, and the peer sees a broken stream).
  int WriteToUDT(const char* data, int length);
  // The same in message mode (frames below UDT_MSG_BUF).
  int WriteToUDT2(const char* data, int length);

  // Stops punching and the connection and joins both threads. Idempotent;
  // never from the port's own threads.
  void Shutdown();
  void SetUDTSocketOpt(int udt_socket);

  bool IsReady() const { return port_ready_; }
  bool IsEstablished() const { return established_; }
  // True for the side that received the shake and listens.
  bool IsServer() const { return role_; }
  // Selects the message-mode connection (rendezvous, UDT messages) instead
  // of the stream; before OnAddressReady.
  void set_message_mode(bool on) { message_mode_ = on; }
  // Tests: takes the STUN client's socket as OnAddressReady does but starts
  // no thread, so the punching exchange runs alone: the port answers and
  // becomes ready, and nothing listens or connects afterwards.
  void SetSocketForTest(int socket);

  static int RunThread(void* port);
  static int PortConnectThread(void* port);

  sigslot::signal0<> SignalPortReady;
  sigslot::signal0<> SignalPortEstablished;
  sigslot::signal0<> SignalPortClose;
  sigslot::signal3<RKStunPort*, const char*, int> SignalPortRead;

 private:
  void Run();
  void PortConnect();
  void UDTListen();
  void UDTConnect();
  void UDTReceive();
  void UDTConnect2();
  void ConnectOverPunchedSocket(bool message_mode);
  void UDTReceive2();
  // Both receivers: frames until the connection breaks or the port stops.
  void ReceiveOnDataSocket(bool message_mode);
  // Waits until the port is ready or stopped; true when ready.
  bool WaitingForPortReady();
  // Registers a UDT socket the run thread made so Shutdown can close it;
  // false (and the socket closed) once Shutdown began.
  bool Keep(int* slot, int udt_socket);
  void Forget(int* slot);
  void CloseDataSocket();
  int SendAll(int udt_socket, const char* data, int length);
  bool RecvAll(int udt_socket, char* data, int length);

  std::atomic<bool> running_;
  std::thread run_thread_;
  std::thread punch_thread_;
  // The STUN client's socket, -1 until OnAddressReady; set on the STUN
  // thread, read on the others.
  std::atomic<int> udp_socket_;
  std::atomic<bool> port_ready_;
  std::string peer_ip_;  // mu_
  int peer_port_;        // mu_
  std::atomic<bool> role_;
  int listen_socket_;  // mu_
  int connect_socket_;  // mu_: a socket still connecting
  std::atomic<int> data_socket_;
  std::atomic<bool> established_;
  bool message_mode_;
  bool stopping_;  // mu_

  // Taken by OnReadPacket for the whole of its work, the ready signal
  // included, and by Shutdown before anything stops; never with mu_ held.
  std::mutex deliver_mu_;
  bool closed_;  // deliver_mu_: Shutdown began, datagrams are ignored

  std::mutex mu_;
  std::condition_variable wake_;  // ready, re-aimed or stopping
  std::mutex write_mu_;           // one frame at a time on the wire
  std::vector<char> frame_;       // run thread
};

// Thread entries kept beside the port; they return at once.
int TCP2UDTThread(void*);
int UDT2TCPThread(void*);

}  // namespace RKP2P
