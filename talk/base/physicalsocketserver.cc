#include "talk/base/physicalsocketserver.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "talk/base/asyncresolver.h"
#include "talk/base/common.h"
#include "talk/base/logging.h"

namespace talk_base {

namespace {

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int64 MonotonicMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool FitsInSelect(int fd) {
  return fd >= 0 && fd < FD_SETSIZE;
}

// How long Wait may block when its wake-up pipe could not be made: without
// it a post could not end the wait, so the wait degrades to polling.
const int kBrokenWakeupPollMs = 50;

}  // namespace

//------------------------------------------------------------------
// Wake-up: an auto-reset event. A wait that watches sockets sleeps in
// select() and is woken by a byte in a pipe; a wait that watches nothing
// else sleeps on a condition variable, which wakes faster and needs no
// byte. A signal that finds no wait running only raises the pending flag:
// the next wait of either kind sees it and returns after one pass, without
// blocking and without a byte.
//
// The pending flag is the wake-up; a byte only carries it into a running
// select(). A byte whose signal was taken before it could be read (the wait
// ended for another reason while the signaller was still writing) is
// drained later and ends no wait.

class EventDispatcher : public Dispatcher {
 public:
  explicit EventDispatcher(PhysicalSocketServer* ss) : ss_(ss) {
    if (pipe(afd_) < 0) {
      LOG(LS_ERROR) << "pipe failed";
      afd_[0] = afd_[1] = -1;
    } else if (!SetNonBlocking(afd_[0])) {
      // Draining must never block on a byte still being written.
      LOG_ERR(LS_ERROR) << "fcntl failed";
      close(afd_[0]);
      close(afd_[1]);
      afd_[0] = afd_[1] = -1;
    }
    ss_->Add(this);
  }

  virtual ~EventDispatcher() {
    ss_->Remove(this);
    if (afd_[0] >= 0) close(afd_[0]);
    if (afd_[1] >= 0) close(afd_[1]);
  }

  bool IsValid() const { return afd_[0] >= 0 && afd_[1] >= 0; }

  // Any thread. Any number of signals before the wait takes them count as
  // one and write one byte at most.
  virtual void Signal() {
    // Already pending: the waiter has not taken it yet and looks at its
    // queue again once it has.
    if (signaled_.load(std::memory_order_acquire)) return;
    Mode mode;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (signaled_.load(std::memory_order_relaxed)) return;
      signaled_.store(true, std::memory_order_release);
      mode = mode_;
      if (mode == kSelect) {
        if (!IsValid()) return;  // such a wait polls on its own
        byte_for_signal_ = true;
        ++bytes_owed_;
      }
    }
    // Outside the lock, so that the waiter does not wake into a held
    // mutex. The caller keeps the server alive until WakeUp returns.
    if (mode == kCondition) {
      cv_.notify_one();
    } else if (mode == kSelect) {
      uint8 b[1] = {0};
      ssize_t n = write(afd_[1], b, sizeof(b));
      if (!VERIFY(1 == n)) {
        std::lock_guard<std::mutex> lock(mu_);
        --bytes_owed_;
        byte_for_signal_ = false;  // the next select() wait only polls
      }
    }
  }

  // Owning thread: a wait for a signal only, up to |cms| ms (kForever:
  // without limit). Takes the signal when one came.
  void WaitWithoutIo(int cms) {
    std::unique_lock<std::mutex> lock(mu_);
    mode_ = kCondition;
    auto pending = [this] {
      return signaled_.load(std::memory_order_relaxed);
    };
    if (cms == kForever) {
      cv_.wait(lock, pending);
    } else if (cms > 0) {
      cv_.wait_for(lock, std::chrono::milliseconds(cms), pending);
    }
    if (pending()) TakeLocked();
    mode_ = kIdle;
  }

  // Owning thread, before a select() wait: from here on a signal comes as
  // a byte. True when a signal is pending that no byte carries (it came
  // before the wait, or its write failed): the wait must not block.
  bool BeginSelect() {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = kSelect;
    return signaled_.load(std::memory_order_relaxed) && !byte_for_signal_;
  }

  // Owning thread, after a select() wait; |take_signal| when BeginSelect
  // said a signal was pending (the wait returns for it).
  void EndSelect(bool take_signal) {
    std::lock_guard<std::mutex> lock(mu_);
    if (take_signal && signaled_.load(std::memory_order_relaxed)) {
      TakeLocked();
    }
    mode_ = kIdle;
  }

  virtual uint32 GetRequestedEvents() override { return DE_READ; }

  // Reset before the event is handled, so a signal from now on writes anew.
  virtual void OnPreEvent(uint32 /* ff */) override {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
    took_signal_ = signaled_.load(std::memory_order_relaxed);
    if (took_signal_) TakeLocked();
  }

  virtual void OnEvent(uint32 /* ff */, int /* err */) override { ASSERT(false); }

  virtual int GetDescriptor() override { return afd_[0]; }
  virtual bool IsDescriptorClosed() override { return false; }

 protected:
  // Whether the last OnPreEvent took a signal (a stray byte takes none).
  // Owning thread only.
  bool took_signal_ = false;

 private:
  enum Mode { kIdle, kCondition, kSelect };

  // |mu_| held: the pending signal is consumed, and the bytes written so
  // far are read, all in one read.
  void TakeLocked() {
    signaled_.store(false, std::memory_order_release);
    byte_for_signal_ = false;
    DrainLocked();
  }

  void DrainLocked() {
    if (bytes_owed_ == 0) return;
    uint8 b[4];
    ssize_t n = read(afd_[0], b, sizeof(b));
    // Fewer (even none): the rest is still being written.
    if (n > 0) bytes_owed_ -= std::min<int>(bytes_owed_, n);
  }

  PhysicalSocketServer* ss_;
  int afd_[2];
  // Guards |mode_|, |byte_for_signal_|, |bytes_owed_| and every change of
  // |signaled_|, which is also read without it as a fast check. Taken under
  // a thread's lock (a Send's reply wakes the sender while holding it) and under the server's
  // list lock (OnPreEvent); nothing is taken under it. Never held across
  // a write or a notification.
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> signaled_{false};
  // The pending signal has a byte written (or being written) for it.
  bool byte_for_signal_ = false;
  // Bytes written (or being written) and not yet read.
  int bytes_owed_ = 0;
  Mode mode_ = kIdle;
};

class Signaler : public EventDispatcher {
 public:
  Signaler(PhysicalSocketServer* ss, bool* pf)
      : EventDispatcher(ss), pf_(pf) {}

  virtual void OnEvent(uint32 /* ff */, int /* err */) override {
    if (pf_ && took_signal_) *pf_ = false;
  }

 private:
  bool* pf_;
};

//------------------------------------------------------------------
// POSIX signals, turned into events on a socket server's thread.

class PosixSignalHandler {
 public:
  static const int kNumPosixSignals = 128;

  static PosixSignalHandler* Instance() {
    static PosixSignalHandler* const instance = new PosixSignalHandler;
    return instance;
  }

  bool IsSignalSet(int signum) const {
    ASSERT(signum < kNumPosixSignals);
    if (signum < 0 || signum >= kNumPosixSignals) return false;
    return received_signal_[signum] != 0;
  }

  void ClearSignal(int signum) {
    ASSERT(signum < kNumPosixSignals);
    if (signum < 0 || signum >= kNumPosixSignals) return;
    received_signal_[signum] = 0;
  }

  int GetDescriptor() const { return afd_[0]; }

  // Runs inside a signal handler: async-signal-safe calls only.
  void OnPosixSignalReceived(int signum) {
    if (signum < 0 || signum >= kNumPosixSignals) return;
    received_signal_[signum] = 1;
    const uint8 b[1] = {0};
    ssize_t n = write(afd_[1], b, sizeof(b));
    (void)n;  // a full pipe already wakes the reader
  }

 private:
  PosixSignalHandler() {
    if (pipe(afd_) < 0) {
      LOG_ERR(LS_ERROR) << "pipe failed";
      afd_[0] = afd_[1] = -1;
      return;
    }
    if (fcntl(afd_[0], F_SETFL, O_NONBLOCK) < 0) {
      LOG_ERR(LS_WARNING) << "fcntl #1 failed";
    }
    if (fcntl(afd_[1], F_SETFL, O_NONBLOCK) < 0) {
      LOG_ERR(LS_WARNING) << "fcntl #2 failed";
    }
    memset(const_cast<void*>(static_cast<volatile void*>(received_signal_)),
           0, sizeof(received_signal_));
  }

  int afd_[2];
  volatile sig_atomic_t received_signal_[kNumPosixSignals];
};

static void GlobalSignalHandler(int signum) {
  PosixSignalHandler::Instance()->OnPosixSignalReceived(signum);
}

class PosixSignalDispatcher : public Dispatcher {
 public:
  typedef void (*Handler)(int);

  explicit PosixSignalDispatcher(PhysicalSocketServer* owner)
      : owner_(owner) {
    owner_->Add(this);
  }

  virtual ~PosixSignalDispatcher() { owner_->Remove(this); }

  virtual uint32 GetRequestedEvents() override { return DE_READ; }

  virtual void OnPreEvent(uint32 /* ff */) override {
    uint8 b[16];
    ssize_t ret = read(GetDescriptor(), b, sizeof(b));
    if (ret < 0) {
      LOG_ERR(LS_WARNING) << "Error in read()";
    } else if (ret == 0) {
      LOG(LS_WARNING) << "Should have read at least one byte";
    }
  }

  virtual void OnEvent(uint32 /* ff */, int /* err */) override {
    for (int signum = 0; signum < PosixSignalHandler::kNumPosixSignals;
         ++signum) {
      if (PosixSignalHandler::Instance()->IsSignalSet(signum)) {
        PosixSignalHandler::Instance()->ClearSignal(signum);
        HandlerMap::iterator i = handlers_.find(signum);
        if (i == handlers_.end()) {
          LOG(LS_INFO) << "Received signal with no handler: " << signum;
        } else {
          (*i->second)(signum);
        }
      }
    }
  }

  virtual int GetDescriptor() override {
    return PosixSignalHandler::Instance()->GetDescriptor();
  }
  virtual bool IsDescriptorClosed() override { return false; }

  void SetHandler(int signum, Handler handler) { handlers_[signum] = handler; }
  void ClearHandler(int signum) { handlers_.erase(signum); }
  bool HasHandlers() { return !handlers_.empty(); }

 private:
  typedef std::map<int, Handler> HandlerMap;

  HandlerMap handlers_;
  PhysicalSocketServer* owner_;
};

//------------------------------------------------------------------
// File dispatcher: a caller-owned descriptor watched level-triggered.

class FileDispatcher : public Dispatcher, public AsyncFile {
 public:
  FileDispatcher(int fd, PhysicalSocketServer* ss)
      : ss_(ss), fd_(fd), flags_(0) {
    set_readable(true);
    ss_->Add(this);
    SetNonBlocking(fd_);
  }

  virtual ~FileDispatcher() { ss_->Remove(this); }

  virtual uint32 GetRequestedEvents() override { return flags_; }
  virtual void OnPreEvent(uint32 /* ff */) override {}
  virtual void OnEvent(uint32 ff, int err) override {
    if ((ff & DE_READ) != 0) SignalReadEvent(this);
    if ((ff & DE_WRITE) != 0) SignalWriteEvent(this);
    if ((ff & DE_CLOSE) != 0) SignalCloseEvent(this, err);
  }
  virtual int GetDescriptor() override { return fd_; }
  virtual bool IsDescriptorClosed() override { return false; }

  virtual bool readable() override { return (flags_ & DE_READ) != 0; }
  virtual void set_readable(bool value) override {
    flags_ = value ? (flags_ | DE_READ) : (flags_ & ~DE_READ);
  }
  virtual bool writable() override { return (flags_ & DE_WRITE) != 0; }
  virtual void set_writable(bool value) override {
    flags_ = value ? (flags_ | DE_WRITE) : (flags_ & ~DE_WRITE);
  }

 private:
  PhysicalSocketServer* ss_;
  int fd_;
  uint32 flags_;
};

//------------------------------------------------------------------
// PhysicalSocketServer

PhysicalSocketServer::PhysicalSocketServer()
    : dispatcher_count_(0), next_id_(1), fWait_(false) {
  signal_wakeup_.reset(new Signaler(this, &fWait_));
}

PhysicalSocketServer::~PhysicalSocketServer() {
  signal_dispatcher_.reset();
  signal_wakeup_.reset();
  ASSERT(dispatchers_.empty());
}

void PhysicalSocketServer::WakeUp() {
  signal_wakeup_->Signal();
}

Socket* PhysicalSocketServer::CreateSocket(int type) {
  PhysicalSocket* socket = new PhysicalSocket(this);
  if (socket->Create(type)) {
    return socket;
  }
  delete socket;
  return NULL;
}

AsyncSocket* PhysicalSocketServer::CreateAsyncSocket(int type) {
  SocketDispatcher* dispatcher = new SocketDispatcher(this);
  if (dispatcher->Create(type)) {
    return dispatcher;
  }
  delete dispatcher;
  return NULL;
}

AsyncSocket* PhysicalSocketServer::WrapSocket(int s) {
  if (!FitsInSelect(s)) {
    LOG(LS_ERROR) << "WrapSocket: descriptor " << s
                  << " is beyond what select() can watch; closed";
    if (s >= 0) close(s);
    errno = EMFILE;
    return NULL;
  }
  SocketDispatcher* dispatcher = new SocketDispatcher(s, this);
  dispatcher->Initialize();
  return dispatcher;
}

AsyncFile* PhysicalSocketServer::CreateFile(int fd) {
  if (!FitsInSelect(fd)) {
    LOG(LS_ERROR) << "CreateFile: descriptor " << fd
                  << " is beyond what select() can watch";
    errno = EMFILE;
    return NULL;
  }
  return new FileDispatcher(fd, this);
}

void PhysicalSocketServer::Add(Dispatcher* pdispatcher) {
  CritScope cs(&crit_);
  for (size_t i = 0; i < dispatchers_.size(); ++i) {
    if (dispatchers_[i].dispatcher == pdispatcher) return;
  }
  Entry entry = {pdispatcher, next_id_++};
  dispatchers_.push_back(entry);
  dispatcher_count_.store(dispatchers_.size(), std::memory_order_release);
}

void PhysicalSocketServer::Remove(Dispatcher* pdispatcher) {
  CritScope cs(&crit_);
  DispatcherList::iterator pos = dispatchers_.begin();
  while (pos != dispatchers_.end() && pos->dispatcher != pdispatcher) ++pos;
  if (!VERIFY(pos != dispatchers_.end())) {
    return;  // not registered: the list stays as it is
  }
  dispatchers_.erase(pos);
  dispatcher_count_.store(dispatchers_.size(), std::memory_order_release);
}

bool PhysicalSocketServer::Wait(int cmsWait, bool process_io) {
  // With no descriptor to watch but the wake-up, select() would only wait
  // for the pipe's byte: wait on the wake-up's condition variable instead.
  // A dispatcher that another thread registers meanwhile is watched from
  // the next wait on, as a select() pass would only see it on its next pass.
  const bool watch_io =
      process_io && dispatcher_count_.load(std::memory_order_acquire) > 1;
  if (!watch_io) {
    signal_wakeup_->WaitWithoutIo(cmsWait);
    return true;
  }

  // From here on wake-ups come as the pipe's byte; one that came before
  // turns the wait into one polling pass.
  const bool pending_without_byte = signal_wakeup_->BeginSelect();
  struct EndSelect {
    ~EndSelect() { signaler->EndSelect(take_signal); }
    EventDispatcher* signaler;
    bool take_signal;
  } end_select = {signal_wakeup_.get(), pending_without_byte};

  // The stop time is kept on the monotonic clock, so a change of the wall
  // clock neither stretches nor cuts a wait.
  int64 stop_us = 0;
  struct timeval tvWait;
  struct timeval* ptvWait = NULL;
  const bool wakeup_broken = !signal_wakeup_->IsValid();
  int cms = pending_without_byte ? 0 : cmsWait;
  if (wakeup_broken && (cms == kForever || cms > kBrokenWakeupPollMs)) {
    cms = kBrokenWakeupPollMs;
  }
  if (cms != kForever) {
    tvWait.tv_sec = cms / 1000;
    tvWait.tv_usec = (cms % 1000) * 1000;
    ptvWait = &tvWait;
    stop_us = MonotonicMicros() + static_cast<int64>(cms) * 1000;
  }

  fd_set fdsRead;
  fd_set fdsWrite;

  fWait_ = true;
  while (fWait_) {
    // The sets are built afresh on every pass: a descriptor that was closed
    // during the previous pass must not reach select() (EBADF would end the
    // thread's loop), and one reused by a new socket must not inherit the
    // old socket's bits.
    FD_ZERO(&fdsRead);
    FD_ZERO(&fdsWrite);
    int fdmax = -1;
    uint64 built_before;
    {
      CritScope cr(&crit_);
      built_before = next_id_;
      for (size_t i = 0; i < dispatchers_.size(); ++i) {
        Dispatcher* pdispatcher = dispatchers_[i].dispatcher;
        ASSERT(pdispatcher);
        if (!process_io && (pdispatcher != signal_wakeup_.get())) continue;
        int fd = pdispatcher->GetDescriptor();
        if (!FitsInSelect(fd)) continue;
        if (fd > fdmax) fdmax = fd;
        uint32 ff = pdispatcher->GetRequestedEvents();
        if (ff & (DE_READ | DE_ACCEPT)) FD_SET(fd, &fdsRead);
        if (ff & (DE_WRITE | DE_CONNECT)) FD_SET(fd, &fdsWrite);
      }
    }

    int n = select(fdmax + 1, &fdsRead, &fdsWrite, NULL, ptvWait);

    if (n < 0) {
      if (errno != EINTR) {
        LOG_ERR(LS_ERROR) << "select";
        return false;
      }
      // A signal ended select() early: go on with the remaining time.
    } else if (n == 0) {
      return true;
    } else {
      CritScope cr(&crit_);
      for (size_t i = 0; i < dispatchers_.size(); ++i) {
        // Registered during this pass: the sets say nothing about it.
        if (dispatchers_[i].id >= built_before) continue;
        Dispatcher* pdispatcher = dispatchers_[i].dispatcher;
        if (!process_io && (pdispatcher != signal_wakeup_.get())) continue;
        int fd = pdispatcher->GetDescriptor();
        if (!FitsInSelect(fd)) continue;
        uint32 ff = 0;
        int errcode = 0;

        bool readable = FD_ISSET(fd, &fdsRead);
        bool writable = FD_ISSET(fd, &fdsWrite);
        if ((readable || writable) && pdispatcher->ChecksSocketError()) {
          socklen_t len = sizeof(errcode);
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &errcode, &len);
        }

        if (readable) {
          FD_CLR(fd, &fdsRead);
          if (pdispatcher->GetRequestedEvents() & DE_ACCEPT) {
            ff |= DE_ACCEPT;
          } else if (errcode || pdispatcher->IsDescriptorClosed()) {
            ff |= DE_CLOSE;
          } else {
            ff |= DE_READ;
          }
        }

        if (writable) {
          FD_CLR(fd, &fdsWrite);
          if (pdispatcher->GetRequestedEvents() & DE_CONNECT) {
            if (!errcode) {
              ff |= DE_CONNECT;
            } else {
              ff |= DE_CLOSE;
            }
          } else {
            ff |= DE_WRITE;
          }
        }

        if (ff != 0) {
          pdispatcher->OnPreEvent(ff);
          pdispatcher->OnEvent(ff, errcode);
        }
      }
    }

    // The wake-up that came before the wait is served by this one pass, as
    // its byte would have been.
    if (pending_without_byte) break;

    if (ptvWait) {
      ptvWait->tv_sec = 0;
      ptvWait->tv_usec = 0;
      int64 left_us = stop_us - MonotonicMicros();
      if (left_us > 0) {
        ptvWait->tv_sec = static_cast<time_t>(left_us / 1000000);
        ptvWait->tv_usec = static_cast<suseconds_t>(left_us % 1000000);
      }
    }
  }

  return true;
}

bool PhysicalSocketServer::InstallSignal(int signum, void (*handler)(int)) {
  struct sigaction act;
  memset(&act, 0, sizeof(act));
  if (sigemptyset(&act.sa_mask) != 0) {
    LOG_ERR(LS_ERROR) << "Couldn't set mask";
    return false;
  }
  act.sa_handler = handler;
  act.sa_flags = SA_RESTART;
  if (sigaction(signum, &act, NULL) != 0) {
    LOG_ERR(LS_ERROR) << "Couldn't set sigaction";
    return false;
  }
  return true;
}

bool PhysicalSocketServer::SetPosixSignalHandler(int signum,
                                                 void (*handler)(int)) {
  if (handler == SIG_IGN || handler == SIG_DFL) {
    if (!InstallSignal(signum, handler)) {
      return false;
    }
    if (signal_dispatcher_.get()) {
      signal_dispatcher_->ClearHandler(signum);
      if (!signal_dispatcher_->HasHandlers()) {
        signal_dispatcher_.reset();
      }
    }
  } else {
    if (!signal_dispatcher_.get()) {
      signal_dispatcher_.reset(new PosixSignalDispatcher(this));
    }
    signal_dispatcher_->SetHandler(signum, handler);
    if (!InstallSignal(signum, &GlobalSignalHandler)) {
      return false;
    }
  }
  return true;
}

//------------------------------------------------------------------
// PhysicalSocket

PhysicalSocket::PhysicalSocket(PhysicalSocketServer* ss, int s)
    : ss_(ss),
      s_(s),
      enabled_events_(0),
      udp_(false),
      error_(0),
      state_((s == -1) ? CS_CLOSED : CS_CONNECTED),
      resolver_(NULL) {
  if (s_ != -1) {
    enabled_events_ = DE_READ | DE_WRITE;
    int type = SOCK_STREAM;
    socklen_t len = sizeof(type);
    VERIFY(0 == getsockopt(s_, SOL_SOCKET, SO_TYPE, &type, &len));
    udp_ = (SOCK_DGRAM == type);
  }
}

PhysicalSocket::~PhysicalSocket() {
  Close();
}

bool PhysicalSocket::CheckDescriptorRange() {
  if (s_ == -1 || FitsInSelect(s_)) return true;
  LOG(LS_ERROR) << "Socket descriptor " << s_
                << " is beyond what select() can watch; closed";
  close(s_);
  s_ = -1;
  state_ = CS_CLOSED;
  enabled_events_ = 0;
  error_ = EMFILE;
  return false;
}

bool PhysicalSocket::Create(int type) {
  Close();
  s_ = ::socket(AF_INET, type, 0);
  udp_ = (SOCK_DGRAM == type);
  UpdateLastError();
  if (!CheckDescriptorRange()) return false;
  if (udp_) enabled_events_ = DE_READ | DE_WRITE;
  return s_ != -1;
}

namespace {

// getsockname or getpeername into an address; the empty address (and a
// warning naming |what|) when the call fails.
SocketAddress QueryAddress(int s,
                           int (*query)(int, sockaddr*, socklen_t*),
                           const char* what) {
  sockaddr_in addr;
  socklen_t addrlen = sizeof(addr);
  SocketAddress address;
  if (query(s, reinterpret_cast<sockaddr*>(&addr), &addrlen) >= 0) {
    ASSERT(addrlen == sizeof(addr));
    address.FromSockAddr(addr);
  } else {
    LOG(LS_WARNING) << what << ", socket=" << s;
  }
  return address;
}

}  // namespace

SocketAddress PhysicalSocket::GetLocalAddress() const {
  return QueryAddress(s_, ::getsockname,
                      "GetLocalAddress: unable to get local addr");
}

SocketAddress PhysicalSocket::GetRemoteAddress() const {
  return QueryAddress(s_, ::getpeername,
                      "GetRemoteAddress: unable to get remote addr");
}

int PhysicalSocket::Bind(const SocketAddress& addr) {
  sockaddr_in saddr;
  addr.ToSockAddr(&saddr);
  int err = ::bind(s_, reinterpret_cast<sockaddr*>(&saddr), sizeof(saddr));
  UpdateLastError();
  return err;
}

int PhysicalSocket::Connect(const SocketAddress& addr) {
  if ((s_ == -1) && !Create(SOCK_STREAM)) {
    return SOCKET_ERROR;
  }
  if (addr.IsUnresolved()) {
    if (state_ != CS_CLOSED) {
      SetError(EALREADY);
      return SOCKET_ERROR;
    }
    LOG(LS_ERROR) << "Resolving addr in PhysicalSocket::Connect";
    resolver_ = new AsyncResolver();
    resolver_->set_address(addr);
    resolver_->SignalWorkDone.connect(this, &PhysicalSocket::OnResolveResult);
    resolver_->Start();
    state_ = CS_CONNECTING;
    return 0;
  }
  return DoConnect(addr);
}

int PhysicalSocket::DoConnect(const SocketAddress& addr) {
  sockaddr_in saddr;
  addr.ToSockAddr(&saddr);
  int err = ::connect(s_, reinterpret_cast<sockaddr*>(&saddr), sizeof(saddr));
  UpdateLastError();
  if (err == 0) {
    state_ = CS_CONNECTED;
  } else if (IsBlockingError(error_)) {
    state_ = CS_CONNECTING;
    enabled_events_ |= DE_CONNECT;
  } else {
    return SOCKET_ERROR;
  }
  enabled_events_ |= DE_READ | DE_WRITE;
  return 0;
}

void PhysicalSocket::OnResolveResult(SignalThread* thread) {
  if (thread != resolver_) {
    return;
  }
  int error = resolver_->error();
  if (error == 0) {
    error = DoConnect(resolver_->address());
  } else {
    Close();
  }
  if (error) {
    error_ = error;
    SignalCloseEvent(this, error_);
  }
}

int PhysicalSocket::Send(const void* pv, size_t cb) {
  // MSG_NOSIGNAL: a peer that closed gives EPIPE, never SIGPIPE.
  int sent = static_cast<int>(::send(s_, reinterpret_cast<const char*>(pv),
                                     static_cast<int>(cb), MSG_NOSIGNAL));
  UpdateLastError();
  ASSERT(sent <= static_cast<int>(cb));
  if ((sent < 0) && IsBlockingError(error_)) {
    enabled_events_ |= DE_WRITE;
  }
  return sent;
}

int PhysicalSocket::SendTo(const void* pv, size_t cb,
                           const SocketAddress& addr) {
  sockaddr_in saddr;
  addr.ToSockAddr(&saddr);
  int sent = static_cast<int>(::sendto(
      s_, reinterpret_cast<const char*>(pv), static_cast<int>(cb),
      MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&saddr), sizeof(saddr)));
  UpdateLastError();
  ASSERT(sent <= static_cast<int>(cb));
  if ((sent < 0) && IsBlockingError(error_)) {
    enabled_events_ |= DE_WRITE;
  }
  return sent;
}

int PhysicalSocket::Recv(void* pv, size_t cb) {
  int received = static_cast<int>(::recv(s_, static_cast<char*>(pv),
                                         static_cast<int>(cb), 0));
  if ((received == 0) && (cb != 0) && !udp_) {
    // An orderly end of stream: report it as a close event from the next
    // pass, so the reader first sees a would-block result.
    LOG(LS_WARNING) << "EOF from socket; deferring close event";
    enabled_events_ |= DE_READ;
    error_ = EWOULDBLOCK;
    return SOCKET_ERROR;
  }
  UpdateLastError();
  bool success = (received >= 0) || IsBlockingError(error_);
  if (udp_ || success) {
    enabled_events_ |= DE_READ;
  }
  if (!success) {
    LOG_F(LS_VERBOSE) << "Error = " << error_;
  }
  return received;
}

int PhysicalSocket::RecvFrom(void* pv, size_t cb, SocketAddress* paddr) {
  sockaddr_in saddr;
  socklen_t cbAddr = sizeof(saddr);
  int received = static_cast<int>(
      ::recvfrom(s_, static_cast<char*>(pv), static_cast<int>(cb), 0,
                 reinterpret_cast<sockaddr*>(&saddr), &cbAddr));
  UpdateLastError();
  if ((received >= 0) && (paddr != NULL)) {
    paddr->FromSockAddr(saddr);
  }
  bool success = (received >= 0) || IsBlockingError(error_);
  if (udp_ || success) {
    enabled_events_ |= DE_READ;
  }
  if (!success) {
    LOG_F(LS_VERBOSE) << "Error = " << error_;
  }
  return received;
}

int PhysicalSocket::Listen(int backlog) {
  int err = ::listen(s_, backlog);
  UpdateLastError();
  if (err == 0) {
    state_ = CS_CONNECTING;
    enabled_events_ |= DE_ACCEPT;
  }
  return err;
}

AsyncSocket* PhysicalSocket::Accept(SocketAddress* paddr) {
  sockaddr_in saddr;
  socklen_t cbAddr = sizeof(saddr);
  int s = ::accept(s_, reinterpret_cast<sockaddr*>(&saddr), &cbAddr);
  UpdateLastError();
  // Listen again also after a failure (a connection reset before accept):
  // otherwise the listener would never hear of another connection.
  enabled_events_ |= DE_ACCEPT;
  if (s == -1) {
    return NULL;
  }
  if (paddr != NULL) {
    paddr->FromSockAddr(saddr);
  }
  AsyncSocket* socket = ss_->WrapSocket(s);
  if (!socket) {
    error_ = EMFILE;
  }
  return socket;
}

int PhysicalSocket::Close() {
  if (s_ == -1) {
    return 0;
  }
  int err = ::close(s_);
  UpdateLastError();
  s_ = -1;
  state_ = CS_CLOSED;
  enabled_events_ = 0;
  if (resolver_) {
    resolver_->Destroy(false);
    resolver_ = NULL;
  }
  return err;
}

int PhysicalSocket::GetError() const {
  return error_;
}

void PhysicalSocket::SetError(int error) {
  error_ = error;
}

Socket::ConnState PhysicalSocket::GetState() const {
  return state_;
}

int PhysicalSocket::EstimateMTU(uint16* /* mtu */) {
  SocketAddress addr = GetRemoteAddress();
  if (addr.IsAny()) {
    error_ = ENOTCONN;
  } else {
    error_ = EINVAL;
  }
  return -1;
}

int PhysicalSocket::GetOption(Option opt, int* value) {
  int slevel;
  int sopt;
  if (TranslateOption(opt, &slevel, &sopt) == -1) {
    return -1;
  }
  socklen_t optlen = sizeof(*value);
  return ::getsockopt(s_, slevel, sopt, value, &optlen);
}

int PhysicalSocket::SetOption(Option opt, int value) {
  int slevel;
  int sopt;
  if (TranslateOption(opt, &slevel, &sopt) == -1) {
    return -1;
  }
  return ::setsockopt(s_, slevel, sopt, &value, sizeof(value));
}

void PhysicalSocket::UpdateLastError() {
  error_ = errno;
}

int PhysicalSocket::TranslateOption(Option opt, int* slevel, int* sopt) {
  switch (opt) {
    case OPT_DONTFRAGMENT:
      LOG(LS_WARNING) << "Socket::OPT_DONTFRAGMENT not supported.";
      return -1;
    case OPT_RCVBUF:
      *slevel = SOL_SOCKET;
      *sopt = SO_RCVBUF;
      break;
    case OPT_SNDBUF:
      *slevel = SOL_SOCKET;
      *sopt = SO_SNDBUF;
      break;
    case OPT_NODELAY:
      *slevel = IPPROTO_TCP;
      *sopt = TCP_NODELAY;
      break;
    case OPT_KEEPALIVE:
      *slevel = SOL_SOCKET;
      *sopt = SO_KEEPALIVE;
      break;
    case OPT_KEEPIDLE:
      *slevel = IPPROTO_TCP;
      *sopt = TCP_KEEPIDLE;
      break;
    case OPT_KEEPINTVL:
      *slevel = IPPROTO_TCP;
      *sopt = TCP_KEEPINTVL;
      break;
    case OPT_KEEPCNT:
      *slevel = IPPROTO_TCP;
      *sopt = TCP_KEEPCNT;
      break;
    case OPT_USER_TIMEOUT:
      *slevel = IPPROTO_TCP;
      *sopt = TCP_USER_TIMEOUT;
      break;
    case OPT_SYNCNT:
      *slevel = IPPROTO_TCP;
      *sopt = TCP_SYNCNT;
      break;
    default:
      ASSERT(false);
      return -1;
  }
  return 0;
}

//------------------------------------------------------------------
// SocketDispatcher

SocketDispatcher::SocketDispatcher(PhysicalSocketServer* ss)
    : PhysicalSocket(ss) {}

SocketDispatcher::SocketDispatcher(int s, PhysicalSocketServer* ss)
    : PhysicalSocket(ss, s) {}

SocketDispatcher::~SocketDispatcher() {
  Close();
}

bool SocketDispatcher::Initialize() {
  ss_->Add(this);
  SetNonBlocking(s_);
  return true;
}

bool SocketDispatcher::Create(int type) {
  if (!PhysicalSocket::Create(type)) return false;
  return Initialize();
}

uint32 SocketDispatcher::GetRequestedEvents() {
  return enabled_events_;
}

void SocketDispatcher::OnPreEvent(uint32 ff) {
  if ((ff & DE_CONNECT) != 0) state_ = CS_CONNECTED;
  if ((ff & DE_CLOSE) != 0) state_ = CS_CLOSED;
}

void SocketDispatcher::OnEvent(uint32 ff, int err) {
  if (!udp_) {
    if (err != 0 && (ff & DE_CLOSE) == 0)
      pending_error_ = err;
    else if ((ff & DE_CLOSE) != 0 && err == 0)
      err = pending_error_;
  }
  if ((ff & DE_READ) != 0) {
    enabled_events_ &= ~DE_READ;
    SignalReadEvent(this);
  }
  if ((ff & DE_WRITE) != 0) {
    enabled_events_ &= ~DE_WRITE;
    SignalWriteEvent(this);
  }
  if ((ff & DE_CONNECT) != 0) {
    enabled_events_ &= ~DE_CONNECT;
    SignalConnectEvent(this);
  }
  if ((ff & DE_ACCEPT) != 0) {
    enabled_events_ &= ~DE_ACCEPT;
    SignalReadEvent(this);
  }
  if ((ff & DE_CLOSE) != 0) {
    enabled_events_ = 0;
    SignalCloseEvent(this, err);
  }
}

int SocketDispatcher::GetDescriptor() {
  return s_;
}

bool SocketDispatcher::IsDescriptorClosed() {
  // A datagram socket is never closed by what arrives: an empty datagram is
  // a datagram, delivered as a read of 0 bytes.
  if (udp_) return false;
  char ch;
  ssize_t res = ::recv(s_, &ch, 1, MSG_PEEK);
  if (res > 0) {
    return false;
  } else if (res == 0) {
    return true;
  } else {
    switch (errno) {
      case EBADF:
      case ECONNRESET:
        return true;
      default:
        LOG_ERR(LS_WARNING) << "Assuming benign blocking error";
        return false;
    }
  }
}

int SocketDispatcher::Close() {
  if (s_ == -1) {
    return 0;
  }
  ss_->Remove(this);
  return PhysicalSocket::Close();
}

}  // namespace talk_base
