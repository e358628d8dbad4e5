#include "talk/session/tunnel/pseudotcpchannel.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/scoped_ptr.h"
#include "talk/base/socket.h"
#include "talk/base/socketserver.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/candidate.h"
#include "talk/p2p/base/transportchannel.h"
#include "talk/p2p/client/session.h"
#include "talk/p2p/client/sessionmanager.h"

namespace cricket {

namespace {
// The path MTU assumed until a route change proves another; the platform's
// sockets give no estimate, so it stays.
const uint16 DEFAULT_MTU = 1280;

// Send errors that say the path cannot carry datagrams for now: this
// computer's network or route is gone, the transport's connection is not (or
// no longer) connected, or the sending side is short of buffers. Each of
// them mends itself when the network comes back or the transport finds
// another connection; anything else describes the call itself and stays.
// 0: a channel handle not yet bound to a transport channel gives no code.
bool IsPathUnusableError(int error) {
  switch (error) {
    case 0:
    case ENETUNREACH:
    case ENETDOWN:
    case ENETRESET:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENOTCONN:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ETIMEDOUT:
    case EADDRNOTAVAIL:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:  // a packet filter refusing, which its owner may lift
    case EACCES:
      return true;
    default:
      return false;
  }
}
}  // namespace

std::atomic<int> PseudoTcpChannel::live_count_(0);

// The user's face of the channel. Every call goes to the owner until Close
// forgets it; afterwards the stream only reports itself closed.
class PseudoTcpChannel::InternalStream : public talk_base::StreamInterface {
 public:
  explicit InternalStream(PseudoTcpChannel* owner) : owner_(owner) {}
  ~InternalStream() override { Close(); }

  talk_base::StreamState GetState() const override {
    return owner_ ? owner_->GetState() : talk_base::SS_CLOSED;
  }
  talk_base::StreamResult Read(void* buffer, size_t buffer_len, size_t* read,
                               int* error) override {
    if (!owner_) {
      if (error)
        *error = ENOTCONN;
      return talk_base::SR_ERROR;
    }
    return owner_->Read(buffer, buffer_len, read, error);
  }
  talk_base::StreamResult Write(const void* data, size_t data_len, size_t* written,
                                int* error) override {
    if (!owner_) {
      if (error)
        *error = ENOTCONN;
      return talk_base::SR_ERROR;
    }
    return owner_->Write(data, data_len, written, error);
  }
  void Close() override {
    if (!owner_)
      return;
    // The owner may post its own deletion inside Close: forget it first.
    PseudoTcpChannel* owner = owner_;
    owner_ = nullptr;
    owner->Close();
  }

 private:
  PseudoTcpChannel* owner_;
};

PseudoTcpChannel::PseudoTcpChannel(talk_base::Thread* stream_thread, Session* session)
    : signal_thread_(session->session_manager()->signaling_thread()),
      worker_thread_(nullptr),
      stream_thread_(stream_thread),
      session_(session),
      channel_(nullptr),
      tcp_(nullptr),
      stream_(nullptr),
      read_event_posted_(false),
      connect_on_writable_(false),
      ever_connected_(false),
      stream_requested_(false),
      session_gone_(false) {
  ASSERT(signal_thread_->IsCurrent());
  ASSERT(NULL != session_);
  ++live_count_;
  session_->SignalState.connect(this, &PseudoTcpChannel::OnSessionState);
}

PseudoTcpChannel::~PseudoTcpChannel() {
  ASSERT(signal_thread_->IsCurrent());
  ASSERT(worker_thread_ == NULL);
  ASSERT(session_ == NULL);
  ASSERT(channel_ == NULL);
  ASSERT(stream_ == NULL);
  ASSERT(tcp_ == NULL);
  --live_count_;
}

bool PseudoTcpChannel::Connect(const std::string& content_name,
                               const std::string& channel_name) {
  ASSERT(signal_thread_->IsCurrent());
  talk_base::CritScope lock(&cs_);
  if (channel_ || !session_)
    return false;

  ASSERT(session_ != NULL);
  worker_thread_ = session_->session_manager()->worker_thread();
  session_content_ = content_name;
  channel_ = session_->CreateChannel(content_name, channel_name);
  if (!channel_) {
    worker_thread_ = nullptr;
    return false;
  }
  ever_connected_ = true;
  transport_channel_name_ = channel_name;
  channel_->SetOption(talk_base::Socket::OPT_DONTFRAGMENT, 1);

  channel_->SignalDestroyed.connect(this, &PseudoTcpChannel::OnChannelDestroyed);
  channel_->SignalWritableState.connect(this, &PseudoTcpChannel::OnChannelWritableState);
  channel_->SignalReadPacket.connect(this, &PseudoTcpChannel::OnChannelRead);
  channel_->SignalRouteChange.connect(this, &PseudoTcpChannel::OnChannelConnectionChanged);
  channel_->SignalRouteRestored.connect(this, &PseudoTcpChannel::OnChannelRouteRestored);

  ASSERT(tcp_ == NULL);
  tcp_ = new PseudoTcp(this, 0);
  for (const auto& option : options_)
    tcp_->SetOption(option.first, option.second);
  options_.clear();
  if (stream_requested_ && !stream_) {
    // The user gave the stream up before the session was accepted: the
    // tunnel ends at once instead of running for nobody.
    tcp_->Close(false);
    AdjustClock();
    return true;
  }
  if (session_->initiator()) {
    // The initiating side opens once the path can carry the connect
    // segment; the other side listens for it.
    connect_on_writable_ = true;
  }
  return true;
}

talk_base::StreamInterface* PseudoTcpChannel::GetStream() {
  ASSERT(signal_thread_->IsCurrent());
  talk_base::CritScope lock(&cs_);
  ASSERT(NULL != session_);
  if (!stream_ && !stream_requested_) {
    stream_ = new InternalStream(this);
    stream_requested_ = true;
  }
  return stream_;
}

void PseudoTcpChannel::OnSessionTerminate(Session* session) {
  ASSERT(signal_thread_->IsCurrent());
  talk_base::CritScope lock(&cs_);
  if (session_ != session || channel_ || ever_connected_)
    return;  // the transport channel's destruction does the work
  LOG(LS_INFO) << "Destroying unconnected PseudoTcpChannel";
  session_ = nullptr;
  if (stream_)
    PostStreamEvent(talk_base::SE_CLOSE, -1);
}

void PseudoTcpChannel::OnSessionState(BaseSession* session, BaseSession::State state) {
  if (state != BaseSession::STATE_DEINIT)
    return;
  ASSERT(signal_thread_->IsCurrent());
  talk_base::CritScope lock(&cs_);
  session_gone_ = true;
  if (ever_connected_)
    return;  // the session destroys the transport channel next
  // The session goes away without a channel ever made (its tunnel let go of
  // us just before): a stream still out is told, and a channel whose stream
  // is closed or was never asked for has no one left to end it.
  if (session_ == session) {
    session_ = nullptr;
    if (stream_)
      PostStreamEvent(talk_base::SE_CLOSE, -1);
  }
  CheckDestroy();
}

void PseudoTcpChannel::GetOption(PseudoTcp::Option opt, int* value) {
  ASSERT(signal_thread_->IsCurrent());
  talk_base::CritScope lock(&cs_);
  if (tcp_) {
    tcp_->GetOption(opt, value);
    return;
  }
  for (const auto& option : options_) {
    if (option.first == opt)
      *value = option.second;
  }
}

void PseudoTcpChannel::SetOption(PseudoTcp::Option opt, int value) {
  ASSERT(signal_thread_->IsCurrent());
  talk_base::CritScope lock(&cs_);
  if (tcp_) {
    tcp_->SetOption(opt, value);
    return;
  }
  // Kept for Connect; a channel that already ended keeps them for nobody.
  if (!ever_connected_)
    options_.emplace_back(opt, value);
}

// ------------------------------------------------------------- the stream

talk_base::StreamState PseudoTcpChannel::GetState() const {
  talk_base::CritScope lock(&cs_);
  ASSERT(stream_ != NULL && stream_thread_->IsCurrent());
  if (!session_)
    return talk_base::SS_CLOSED;
  if (!tcp_)
    return talk_base::SS_OPENING;
  switch (tcp_->State()) {
    case PseudoTcp::TCP_LISTEN:
    case PseudoTcp::TCP_SYN_SENT:
    case PseudoTcp::TCP_SYN_RECEIVED:
      return talk_base::SS_OPENING;
    case PseudoTcp::TCP_ESTABLISHED:
      return talk_base::SS_OPEN;
    case PseudoTcp::TCP_CLOSED:
    default:
      return talk_base::SS_CLOSED;
  }
}

talk_base::StreamResult PseudoTcpChannel::Read(void* buffer, size_t buffer_len, size_t* read,
                                               int* error) {
  talk_base::CritScope lock(&cs_);
  ASSERT(stream_ != NULL && stream_thread_->IsCurrent());
  if (!tcp_)
    return talk_base::SR_BLOCK;
  int result = tcp_->Recv(static_cast<char*>(buffer), buffer_len);
  // A read that opens the window may have sent an update.
  AdjustClock();
  if (result > 0) {
    if (read)
      *read = static_cast<size_t>(result);
    // Bytes may be left behind: bring the reader back until it sees a block.
    if (!read_event_posted_) {
      read_event_posted_ = true;
      PostStreamEvent(talk_base::SE_READ, 0, true);
    }
    return talk_base::SR_SUCCESS;
  }
  if (talk_base::IsBlockingError(tcp_->GetError()))
    return talk_base::SR_BLOCK;
  if (error)
    *error = tcp_->GetError();
  return talk_base::SR_ERROR;
}

talk_base::StreamResult PseudoTcpChannel::Write(const void* data, size_t data_len,
                                                size_t* written, int* error) {
  talk_base::CritScope lock(&cs_);
  ASSERT(stream_ != NULL && stream_thread_->IsCurrent());
  if (!tcp_)
    return talk_base::SR_BLOCK;
  int result = tcp_->Send(static_cast<const char*>(data), data_len);
  // Arms the retransmission timer for what was just sent.
  AdjustClock();
  if (result > 0) {
    if (written)
      *written = static_cast<size_t>(result);
    return talk_base::SR_SUCCESS;
  }
  if (talk_base::IsBlockingError(tcp_->GetError()))
    return talk_base::SR_BLOCK;
  if (error)
    *error = tcp_->GetError();
  return talk_base::SR_ERROR;
}

void PseudoTcpChannel::Close() {
  talk_base::CritScope lock(&cs_);
  ASSERT(stream_ != NULL && stream_thread_->IsCurrent());
  stream_ = nullptr;
  // No event may reach a closed stream.
  stream_thread_->Clear(this, MSG_ST_NOTIFY);
  if (tcp_) {
    tcp_->Close(false);
    AdjustClock();
  } else {
    CheckDestroy();
  }
}

// ---------------------------------------------------- the transport channel

void PseudoTcpChannel::OnChannelDestroyed(TransportChannel* channel) {
  ASSERT(signal_thread_->IsCurrent());
  talk_base::CritScope lock(&cs_);
  LOG_F(LS_INFO) << "(" << channel->name() << ")";
  ASSERT(channel == channel_);
  signal_thread_->Clear(this, MSG_SI_DESTROYCHANNEL);
  if (worker_thread_) {
    // After the purge no worker message of this channel remains.
    worker_thread_->Clear(this, MSG_WK_TICK);
    worker_thread_->Post(this, MSG_WK_PURGE);
  }
  session_ = nullptr;
  channel_ = nullptr;
  if (stream_ && (!tcp_ || tcp_->State() != PseudoTcp::TCP_CLOSED))
    PostStreamEvent(talk_base::SE_CLOSE, 0);
  if (tcp_) {
    tcp_->Close(true);
    AdjustClock();
  }
  SignalChannelClosed(this);
}

void PseudoTcpChannel::OnChannelWritableState(TransportChannel* channel) {
  talk_base::CritScope lock(&cs_);
  if (!channel_) {
    LOG_F(LS_WARNING) << "NULL channel";
    return;
  }
  ASSERT(worker_thread_->IsCurrent());
  LOG_F(LS_VERBOSE) << "[" << channel->name() << "]";
  if (!tcp_) {
    LOG_F(LS_WARNING) << "NULL tcp";
    return;
  }
  if (!channel->writable())
    return;
  if (connect_on_writable_) {
    connect_on_writable_ = false;
    tcp_->Connect();
    AdjustClock();
    return;
  }
  // The path is back: what went out while it was not is lost. Waiting for
  // the retransmission time-out would cost what the outage backed it off to
  // (seconds, up to a minute); the far side often opens before our own path
  // is writable too, and our connect reply would wait out its 3 s.
  tcp_->NotifyWritable();
  AdjustClock();
}

void PseudoTcpChannel::OnChannelRouteRestored(TransportChannel* channel) {
  // The channel stayed writable, but what went out while its route did not
  // answer is lost (the route answers again, or the channel moved to one
  // that does): the same as a channel that becomes writable again.
  OnChannelWritableState(channel);
}

void PseudoTcpChannel::OnChannelRead(TransportChannel* channel, const char* data, size_t size) {
  talk_base::CritScope lock(&cs_);
  if (!channel_) {
    LOG_F(LS_WARNING) << "NULL channel";
    return;
  }
  ASSERT(worker_thread_->IsCurrent());
  if (!tcp_) {
    LOG_F(LS_WARNING) << "NULL tcp";
    return;
  }
  (void)channel;
  tcp_->NotifyPacket(data, size);
  AdjustClock();
}

void PseudoTcpChannel::OnChannelConnectionChanged(TransportChannel* channel,
                                                  const Candidate& candidate) {
  talk_base::CritScope lock(&cs_);
  if (!channel_) {
    LOG_F(LS_WARNING) << "NULL channel";
    return;
  }
  ASSERT(worker_thread_->IsCurrent());
  LOG_F(LS_VERBOSE) << "[" << channel->name() << "]";
  if (!tcp_) {
    LOG_F(LS_WARNING) << "NULL tcp";
    return;
  }
  uint16 mtu = DEFAULT_MTU;
  talk_base::scoped_ptr<talk_base::Socket> probe(
      worker_thread_->socketserver()->CreateSocket(SOCK_DGRAM));
  if (probe.get()) {
    uint16 estimate = mtu;
    if (probe->Connect(candidate.address()) < 0 || probe->EstimateMTU(&estimate) < 0) {
      LOG_F(LS_WARNING) << "Failed to estimate MTU, error=" << probe->GetError();
    } else {
      mtu = estimate;
    }
  }
  LOG_F(LS_VERBOSE) << "Using MTU of " << mtu << " bytes";
  tcp_->NotifyMTU(mtu);
  AdjustClock();
}

// -------------------------------------------------------------- pseudo-TCP

void PseudoTcpChannel::OnTcpOpen(PseudoTcp* tcp) {
  ASSERT(cs_.CurrentThreadIsOwner());
  ASSERT(worker_thread_ != NULL && worker_thread_->IsCurrent());
  ASSERT(tcp == tcp_);
  LOG_F(LS_VERBOSE) << "[" << transport_channel_name_ << "]";
  if (!stream_)
    return;
  read_event_posted_ = true;
  PostStreamEvent(talk_base::SE_OPEN | talk_base::SE_READ | talk_base::SE_WRITE, 0);
}

void PseudoTcpChannel::OnTcpReadable(PseudoTcp* tcp) {
  ASSERT(cs_.CurrentThreadIsOwner());
  ASSERT(tcp == tcp_);
  (void)tcp;
  if (!stream_ || read_event_posted_)
    return;
  read_event_posted_ = true;
  PostStreamEvent(talk_base::SE_READ, 0);
}

void PseudoTcpChannel::OnTcpWriteable(PseudoTcp* tcp) {
  ASSERT(cs_.CurrentThreadIsOwner());
  ASSERT(tcp == tcp_);
  (void)tcp;
  if (stream_)
    PostStreamEvent(talk_base::SE_WRITE, 0);
}

void PseudoTcpChannel::OnTcpClosed(PseudoTcp* tcp, uint32 error) {
  ASSERT(cs_.CurrentThreadIsOwner());
  ASSERT(tcp == tcp_);
  (void)tcp;
  LOG_F(LS_VERBOSE) << "[" << transport_channel_name_ << "]";
  if (stream_)
    PostStreamEvent(talk_base::SE_CLOSE, static_cast<int>(error));
}

IPseudoTcpNotify::WriteResult PseudoTcpChannel::TcpWritePacket(PseudoTcp* tcp, const char* data,
                                                               size_t len) {
  ASSERT(cs_.CurrentThreadIsOwner());
  ASSERT(tcp == tcp_);
  (void)tcp;
  ASSERT(NULL != channel_);
  if (!channel_)
    return WR_SENT;  // the channel went: the segment counts as lost
  int sent = channel_->SendPacket(data, len);
  if (sent > 0)
    return WR_SENT;
  int error = channel_->GetError();
  if (talk_base::IsBlockingError(error)) {
    LOG_F(LS_VERBOSE) << "Blocking";
    return WR_SENT;
  }
  if (error == EMSGSIZE) {
    LOG_F(LS_ERROR) << "EMSGSIZE";
    return WR_TOO_LARGE;
  }
  LOG_ERR_EX(LS_ERROR, error) << "PseudoTcpChannel::TcpWritePacket";
  // A path that is down for now loses the segment; the pseudo-TCP's
  // time-outs and send limit decide, as when a path goes silent.
  return IsPathUnusableError(error) ? WR_REFUSED : WR_ERROR;
}

// ----------------------------------------------------------------- helpers

void PseudoTcpChannel::AdjustClock(bool clear) {
  ASSERT(cs_.CurrentThreadIsOwner());
  ASSERT(tcp_ != NULL);
  long timeout = 0;
  if (tcp_->GetNextClock(PseudoTcp::Now(), timeout)) {
    ASSERT(NULL != channel_);
    if (clear)
      worker_thread_->Clear(this, MSG_WK_TICK);
    worker_thread_->PostDelayed(static_cast<int>(std::max<long>(timeout, 0)), this,
                                MSG_WK_TICK);
    return;
  }
  delete tcp_;
  tcp_ = nullptr;
  connect_on_writable_ = false;
  if (channel_)
    signal_thread_->Post(this, MSG_SI_DESTROYCHANNEL);
}

bool PseudoTcpChannel::Unused() const {
  if (worker_thread_ || stream_)
    return false;
  // Until a channel connects, its tunnel session may still call it: it
  // outlives its session.
  return ever_connected_ || session_gone_;
}

void PseudoTcpChannel::CheckDestroy() {
  ASSERT(cs_.CurrentThreadIsOwner());
  if (Unused())
    signal_thread_->Post(this, MSG_SI_DESTROY);
}

void PseudoTcpChannel::PostStreamEvent(int events, int error, bool time_sensitive) {
  ASSERT(cs_.CurrentThreadIsOwner());
  stream_thread_->Post(this, MSG_ST_NOTIFY, new EventData(events, error), time_sensitive);
}

void PseudoTcpChannel::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case MSG_WK_TICK: {
      talk_base::CritScope lock(&cs_);
      ASSERT(worker_thread_ != NULL && worker_thread_->IsCurrent());
      if (tcp_) {
        tcp_->NotifyClock(PseudoTcp::Now());
        AdjustClock(false);
      }
      break;
    }
    case MSG_WK_PURGE: {
      LOG_F(LS_INFO) << "(MSG_WK_PURGE)";
      talk_base::CritScope lock(&cs_);
      ASSERT(worker_thread_ != NULL && worker_thread_->IsCurrent());
      ASSERT(NULL == session_);
      ASSERT(NULL == channel_);
      worker_thread_ = nullptr;
      CheckDestroy();
      break;
    }
    case MSG_ST_NOTIFY: {
      EventData* data = static_cast<EventData*>(msg->pdata);
      InternalStream* stream;
      {
        talk_base::CritScope lock(&cs_);
        ASSERT(stream_thread_->IsCurrent());
        stream = stream_;
        if (data->events & talk_base::SE_READ)
          read_event_posted_ = false;
      }
      ASSERT(stream != NULL);
      // Close clears queued events, and only the stream thread closes: the
      // stream is alive for the whole delivery.
      if (stream)
        stream->SignalEvent(stream, data->events, data->error);
      delete data;
      break;
    }
    case MSG_SI_DESTROYCHANNEL: {
      LOG_F(LS_INFO) << "(MSG_SI_DESTROYCHANNEL)";
      ASSERT(signal_thread_->IsCurrent());
      Session* session;
      std::string content;
      std::string name;
      {
        talk_base::CritScope lock(&cs_);
        session = session_;
        content = session_content_;
        name = transport_channel_name_;
      }
      // Without the lock: destroying a channel waits for the worker thread,
      // which may be waiting for the lock.
      if (session)
        session->DestroyChannel(content, name);
      break;
    }
    case MSG_SI_DESTROY: {
      LOG_F(LS_INFO) << "(MSG_SI_DESTROY)";
      ASSERT(signal_thread_->IsCurrent());
      {
        talk_base::CritScope lock(&cs_);
        if (!Unused())
          break;  // taken up again since the post; a later check ends it
      }
      delete this;
      break;
    }
    default:
      ASSERT(false);
      break;
  }
}

}  // namespace cricket
