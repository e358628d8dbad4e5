#pragma once

#include <atomic>
#include <map>
#include <vector>

#include "talk/base/asyncfile.h"
#include "talk/base/asyncsocket.h"
#include "talk/base/criticalsection.h"
#include "talk/base/scoped_ptr.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketserver.h"

namespace talk_base {

class AsyncResolver;
class PhysicalSocketServer;
class PosixSignalDispatcher;
class SignalThread;
class Signaler;

// Event bits, requested through GetRequestedEvents and delivered to
// OnPreEvent/OnEvent.
enum DispatcherEvent {
  DE_READ = 0x0001,
  DE_WRITE = 0x0002,
  DE_CONNECT = 0x0004,  // a connect in progress: writability is its result
  DE_CLOSE = 0x0008,    // delivered only
  DE_ACCEPT = 0x0010,   // a listener: readability is a waiting connection
};

// Anything with a descriptor that wants to hear about its readiness from a
// PhysicalSocketServer. Its operations run on the server's thread, inside
// Wait, with the server's list lock held.
class Dispatcher {
 public:
  virtual ~Dispatcher() {}
  virtual uint32 GetRequestedEvents() = 0;
  virtual void OnPreEvent(uint32 ff) = 0;
  virtual void OnEvent(uint32 ff, int err) = 0;
  virtual int GetDescriptor() = 0;
  virtual bool IsDescriptorClosed() = 0;
  // Whether a ready descriptor's pending error (SO_ERROR) tells something:
  // a stream socket's failed connect or reset. Datagram sockets and pipes
  // are spared the system call on every event.
  virtual bool ChecksSocketError() { return false; }
};

// The select() loop in which a thread waits between messages. Wait: the
// owning thread only. WakeUp, Add, Remove: any thread.
//
// Descriptors at or above FD_SETSIZE cannot be watched: the sockets made
// here refuse them (closed, EMFILE) and Wait never puts one into its sets.
class PhysicalSocketServer : public SocketServer {
 public:
  PhysicalSocketServer();
  virtual ~PhysicalSocketServer();

  // SocketFactory
  virtual Socket* CreateSocket(int type) override;
  virtual AsyncSocket* CreateAsyncSocket(int type) override;

  // A registered non-blocking socket over an existing, connected descriptor
  // (accepted connections). The descriptor is owned from here on. NULL (the
  // descriptor closed, EMFILE logged) when it is too large for select().
  AsyncSocket* WrapSocket(int s);

  // A registered file dispatcher over |fd|, which stays the caller's. NULL
  // when |fd| is too large for select().
  AsyncFile* CreateFile(int fd);

  virtual bool Wait(int cms, bool process_io) override;
  virtual void WakeUp() override;

  // Registers |dispatcher| (not owned; it must unregister before it dies).
  void Add(Dispatcher* dispatcher);
  void Remove(Dispatcher* dispatcher);

  // Routes POSIX signal |signum| to |handler| on this server's thread;
  // SIG_IGN and SIG_DFL restore the system's handling.
  virtual bool SetPosixSignalHandler(int signum, void (*handler)(int));

  PosixSignalDispatcher* signal_dispatcher() {
    return signal_dispatcher_.get();
  }

  static bool InstallSignal(int signum, void (*handler)(int));

 private:
  // One registration. |id| grows with every Add, so a dispatcher added
  // during a pass (maybe on a descriptor number just closed and reused) is
  // recognisably newer than the sets that pass built.
  struct Entry {
    Dispatcher* dispatcher;
    uint64 id;
  };
  typedef std::vector<Entry> DispatcherList;

  scoped_ptr<PosixSignalDispatcher> signal_dispatcher_;
  DispatcherList dispatchers_;
  // The size of |dispatchers_|, readable without |crit_|.
  std::atomic<size_t> dispatcher_count_;
  uint64 next_id_;
  scoped_ptr<Signaler> signal_wakeup_;
  CriticalSection crit_;
  bool fWait_;

  DISALLOW_COPY_AND_ASSIGN(PhysicalSocketServer);
};

// The non-blocking IPv4 socket of the system. Everything on the thread of
// its server.
class PhysicalSocket : public AsyncSocket, public sigslot::has_slots<> {
 public:
  // |s| is an existing descriptor (taken over) or -1.
  PhysicalSocket(PhysicalSocketServer* ss, int s = -1);
  virtual ~PhysicalSocket();

  // Makes a new descriptor of |type| (after closing any old one).
  virtual bool Create(int type);

  virtual SocketAddress GetLocalAddress() const override;
  virtual SocketAddress GetRemoteAddress() const override;
  virtual int Bind(const SocketAddress& addr) override;
  virtual int Connect(const SocketAddress& addr) override;
  virtual int Send(const void* pv, size_t cb) override;
  virtual int SendTo(const void* pv, size_t cb, const SocketAddress& addr) override;
  virtual int Recv(void* pv, size_t cb) override;
  virtual int RecvFrom(void* pv, size_t cb, SocketAddress* paddr) override;
  virtual int Listen(int backlog) override;
  virtual AsyncSocket* Accept(SocketAddress* paddr) override;
  virtual int Close() override;
  virtual int GetError() const override;
  virtual void SetError(int error) override;
  virtual ConnState GetState() const override;
  virtual int EstimateMTU(uint16* mtu) override;
  virtual int GetOption(Option opt, int* value) override;
  virtual int SetOption(Option opt, int value) override;

  int DoConnect(const SocketAddress& addr);
  void OnResolveResult(SignalThread* thread);
  void UpdateLastError();
  static int TranslateOption(Option opt, int* slevel, int* sopt);

 protected:
  // Refuses a descriptor that select() cannot watch: closes it and sets
  // EMFILE. True when |s_| is usable.
  bool CheckDescriptorRange();

  PhysicalSocketServer* ss_;
  int s_;
  uint8 enabled_events_;
  bool udp_;
  int error_;
  ConnState state_;
  AsyncResolver* resolver_;

 private:
  DISALLOW_COPY_AND_ASSIGN(PhysicalSocket);
};

// A PhysicalSocket registered with its server, turning readiness into the
// four AsyncSocket signals.
class SocketDispatcher : public Dispatcher, public PhysicalSocket {
 public:
  explicit SocketDispatcher(PhysicalSocketServer* ss);
  SocketDispatcher(int s, PhysicalSocketServer* ss);
  virtual ~SocketDispatcher();

  // Registers with the server and makes the descriptor non-blocking.
  bool Initialize();

  virtual bool Create(int type) override;

  virtual uint32 GetRequestedEvents() override;
  virtual void OnPreEvent(uint32 ff) override;
  virtual void OnEvent(uint32 ff, int err) override;
  virtual int GetDescriptor() override;
  virtual bool IsDescriptorClosed() override;
  virtual bool ChecksSocketError() override { return !udp_; }

  virtual int Close() override;

 private:
  // The server reads SO_ERROR on every readiness, which clears it. A stream
  // connection's error that came with a write event is kept here so that the
  // close reported on a later pass still carries it (a reset must not look
  // like an orderly end of stream).
  int pending_error_ = 0;
};

}  // namespace talk_base
