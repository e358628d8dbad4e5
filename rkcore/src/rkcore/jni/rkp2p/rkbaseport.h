#pragma once

// The port behind a "local" channel: a UDT connection made directly on the
// local network. A listener binds a UDT socket of its own on the local
// address and accepts one peer; a connector connects to the announced
// address. Bytes flow both ways without framing.
//
// Threads: StartPort (with SignalPortBind), WriteToPort and ClosePort run on
// the caller's thread; the worker thread runs the accept or connect and the
// receive loop and raises the other three signals. Receivers that keep state
// elsewhere post to their own thread.
//
// Ownership: the channel owns the port; the port owns its worker and UDT
// sockets. The destructor stops and joins the worker as ClosePort does.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "talk/base/sigslot.h"

namespace RKP2P {

class RKBasePort : public sigslot::has_slots<> {
 public:
  explicit RKBasePort(bool server);
  ~RKBasePort() override;

  // Connector: SignalPortBind(0), true. Listener: LocalBind, then
  // SignalPortBind(bound port) and true, or false without a signal.
  bool StartPort(const std::string& local_ip, int local_port);
  // Listener: starts the worker, which accepts one peer.
  void AcceptPeer();
  // Connector: starts the worker, which connects to the peer.
  void ConnectToPeer(const char* ip, int port);
  // Stops the worker and joins it. Never from the worker itself.
  virtual void ClosePort();
  virtual int WriteToPort(const char* data, int length) = 0;
  bool IsServer() const { return server_; }
  int LocalPort() const { return local_port_; }

  static int RunThread(void* port);

  sigslot::signal1<int> SignalPortBind;
  sigslot::signal0<> SignalPortEstablished;
  sigslot::signal0<> SignalPortClose;
  sigslot::signal3<RKBasePort*, const char*, int> SignalPortRead;

 protected:
  virtual bool LocalBind() = 0;
  virtual bool SocketCreate() = 0;
  virtual void SocketListen() = 0;
  virtual void SocketConnect() = 0;
  virtual void SocketReceive() = 0;
  virtual void SocketReceiveEx() = 0;
  void Run();
  void StartWorker();

  std::string local_ip_;
  int local_port_;
  std::string peer_ip_;
  int peer_port_;
  bool server_;
  std::atomic<bool> running_;
  std::thread worker_;
  std::atomic<bool> established_;
  std::atomic<bool> first_event_;
  std::mutex worker_mu_;  // starting and joining the worker
};

class RKLocalPort : public RKBasePort {
 public:
  explicit RKLocalPort(bool server);
  ~RKLocalPort() override;

  void ClosePort() override;
  int WriteToPort(const char* data, int length) override;
  void SetUDTSocketOpt(int udt_socket);
  // Receives with UDT's event polling instead of blocking receives.
  void set_event_receive(bool on) { event_receive_ = on; }

 protected:
  bool LocalBind() override;
  bool SocketCreate() override;
  void SocketListen() override;
  void SocketConnect() override;
  void SocketReceive() override;
  void SocketReceiveEx() override;

 private:
  // Sockets are registered under mu_ so ClosePort can close what the worker
  // is blocked on; after ClosePort began a new socket is closed at once.
  bool Keep(int* slot, int udt_socket);
  void Forget(int* slot);

  std::mutex mu_;
  bool closing_;      // mu_
  int listen_socket_;  // mu_
  int connect_socket_;  // mu_: still connecting
  std::atomic<int> data_socket_;
  bool event_receive_;
};

}  // namespace RKP2P
