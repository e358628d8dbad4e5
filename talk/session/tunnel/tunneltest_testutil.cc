/*
 * Test plumbing for tunnel tests. While a ScopedLinkedChannelFactory lives, P2PTransport makes
 * LinkedChannels, and a ChannelLink shared by two of them posts each sent packet as a message to
 * the other end's thread, with optional drops and injected send errors. TunnelSide wires a bus
 * client, a session manager and a TunnelSessionClient for one JID, and records created, destroyed
 * and incoming sessions. StreamWatcher owns a stream, records its events, and reads, echoes or
 * writes through it. The link's state is guarded by a mutex, and deliveries and writability reach
 * a channel only through ChannelLink::OnMessage on that channel's own thread.
 */
#include "talk/session/tunnel/tunneltest_testutil.h"

#include <errno.h>

#include "talk/base/thread.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/base/p2ptransport.h"
#include "talk/p2p/base/transportchannelproxy.h"
#include "talk/p2p/client/session.h"

namespace cricket {
namespace testing {

namespace {

// Message ids the link posts to itself; a Datagram's `to` is the index, 0 or 1, of the receiving
// end in ends_.
enum { MSG_DELIVER = 1, MSG_WRITABLE = 2 };

class Datagram : public talk_base::MessageData {
 public:
  Datagram(int to, const std::string& bytes) : to(to), bytes(bytes) {}
  int to;
  std::string bytes;
};

// Fits P2PTransport's factory signature; the port allocator is ignored, so no real ports are ever
// gathered.
TransportChannelImpl* MakeLinkedChannel(const std::string& name, const std::string& content_type,
                                        P2PTransport* transport, PortAllocator*) {
  return new LinkedChannel(name, content_type, transport);
}

}  // namespace

// ------------------------------------------------------------ LinkedChannel

LinkedChannel::LinkedChannel(const std::string& name, const std::string& content_type,
                             Transport* transport)
    : FakeTransportChannel(name, content_type, transport),
      thread_(talk_base::Thread::Current()),
      error_(0) {}

// Detaching nulls this end in the link, so later sends from the peer and deliveries already queued
// for this end are dropped instead of reaching a deleted channel.
LinkedChannel::~LinkedChannel() {
  if (link_)
    link_->Detach(this);
}

// Behaves like a blocked socket (EWOULDBLOCK, -1) until the end is both linked and writable;
// writability arrives only through the MSG_WRITABLE messages that Join posts.
int LinkedChannel::SendPacket(const char* data, size_t len) {
  if (!link_ || !writable()) {
    error_ = EWOULDBLOCK;
    return -1;
  }
  return link_->Send(this, data, len);
}

// -------------------------------------------------------------- ChannelLink

ChannelLink::~ChannelLink() {}

void ChannelLink::Join(LinkedChannel* a, LinkedChannel* b, bool b_writable) {
  // Both ends hold the link through a shared pointer, so the link outlives whichever end is
  // destroyed first and that end's Detach still has a link to work on.
  std::shared_ptr<ChannelLink> link(new ChannelLink());
  link->ends_[0] = a;
  link->ends_[1] = b;
  link->threads_[0] = a->thread();
  link->threads_[1] = b->thread();
  a->link_ = link;
  b->link_ = link;
  // Writability changes fire on the channel's own thread, as a real one's.
  a->thread()->Post(link.get(), MSG_WRITABLE, new Datagram(0, ""));
  if (b_writable)
    b->thread()->Post(link.get(), MSG_WRITABLE, new Datagram(1, ""));
}

void ChannelLink::set_drop_rate(double rate, unsigned seed) {
  std::lock_guard<std::mutex> lock(mu_);
  drop_rate_ = rate;
  // A fixed seed makes the sequence of drops the same on every run.
  rng_.seed(seed);
}

// count > 0 fails that many sends and then stops (2 means the first two sends fail and the third
// passes); a negative count fails every send, because it is never decremented; a count of 0 or an
// error of 0 turns this off.
void ChannelLink::set_send_error(int error, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  send_error_ = error;
  send_error_count_ = count;
}

// Queues the datagram for `to` as though its peer had sent it; it bypasses errors and drops and is
// not counted in carried_.
void ChannelLink::Inject(LinkedChannel* to, const std::string& datagram) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < 2; ++i) {
    if (ends_[i] == to)
      threads_[i]->Post(this, MSG_DELIVER, new Datagram(i, datagram));
  }
}

int ChannelLink::carried() const {
  std::lock_guard<std::mutex> lock(mu_);
  return carried_;
}

int ChannelLink::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

int ChannelLink::Send(LinkedChannel* from, const char* data, size_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  // Injected errors take precedence over drops and over a missing peer.
  if (send_error_ && send_error_count_ != 0) {
    from->error_ = send_error_;
    if (send_error_count_ > 0)
      --send_error_count_;
    return -1;
  }
  int to = ends_[0] == from ? 1 : 0;
  // The sender still sees full success, as with a lossy network.
  if (!ends_[to])
    return static_cast<int>(len);  // the far end is gone: lost on the way
  // Each send draws one uniform number; at rate 0.25 roughly one send in four is counted as
  // dropped and still reported as sent.
  if (drop_rate_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < drop_rate_) {
    ++dropped_;
    return static_cast<int>(len);
  }
  ++carried_;
  // The bytes are copied because the caller's buffer is not kept after the call.
  threads_[to]->Post(this, MSG_DELIVER, new Datagram(to, std::string(data, len)));
  return static_cast<int>(len);
}

void ChannelLink::Detach(LinkedChannel* end) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < 2; ++i) {
    if (ends_[i] == end)
      ends_[i] = nullptr;
  }
}

void ChannelLink::OnMessage(talk_base::Message* msg) {
  // Owning the Datagram here frees it on every path, including the early return for a detached
  // end.
  std::unique_ptr<Datagram> datagram(static_cast<Datagram*>(msg->pdata));
  LinkedChannel* end;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Read under the lock because Detach can run on the other end's thread.
    end = ends_[datagram->to];
  }
  // An end is destroyed only on its own thread, which is this one: it stays
  // alive through the call, made without the lock so the receiver may send.
  if (!end)
    return;
  if (msg->message_id == MSG_WRITABLE)
    end->SetWritable(true);
  else
    end->SignalReadPacket(end, datagram->bytes.data(), datagram->bytes.size());
}

// ---------------------------------------------- ScopedLinkedChannelFactory

ScopedLinkedChannelFactory::ScopedLinkedChannelFactory() {
  // Every P2PTransport channel made while this object lives is a LinkedChannel; the destructor
  // puts back the null factory.
  P2PTransport::set_channel_factory(&MakeLinkedChannel);
}

ScopedLinkedChannelFactory::~ScopedLinkedChannelFactory() {
  P2PTransport::set_channel_factory(nullptr);
}

// Uses only the first tunnel-type content of the remote description and its "tcp" channel; returns
// null before the session has a remote description or when there is no such channel.
LinkedChannel* TunnelChannelOf(Session* session) {
  const SessionDescription* remote = session->remote_description();
  const ContentInfo* content = remote ? remote->FirstContentByType(NS_TUNNEL) : nullptr;
  if (!content)
    return nullptr;
  TransportChannelProxy* proxy =
      static_cast<TransportChannelProxy*>(session->GetChannel(content->name, "tcp"));
  return proxy ? static_cast<LinkedChannel*>(proxy->impl()) : nullptr;
}

// Joins nothing and returns false unless both sessions already have a linked tunnel channel.
bool JoinTunnel(Session* a, Session* b, bool b_writable) {
  LinkedChannel* ca = TunnelChannelOf(a);
  LinkedChannel* cb = TunnelChannelOf(b);
  if (!ca || !cb)
    return false;
  ChannelLink::Join(ca, cb, b_writable);
  return true;
}

// --------------------------------------------------------------- TunnelSide

TunnelSide::TunnelSide(talk_base::TaskParent* pump, buzz::testing::StanzaBus* bus,
                       const std::string& jid, talk_base::Thread* worker)
    : jid(jid),
      client(new buzz::testing::BusClient(pump, bus, jid)),
      manager(new SessionManager(nullptr, worker)) {
  client->Start();
  SessionManagerTask* task = new SessionManagerTask(client, manager.get());
  task->EnableOutgoingMessages();
  task->Start();
  // The side's own create and destroy slots are connected before the tunnel client is made.
  manager->SignalSessionCreate.connect(this, &TunnelSide::OnSessionCreate);
  manager->SignalSessionDestroy.connect(this, &TunnelSide::OnSessionDestroy);
  tunnels.reset(new TunnelSessionClient(buzz::Jid(jid), manager.get()));
  tunnels->SignalIncomingTunnel.connect(this, &TunnelSide::OnIncomingTunnel);
}

TunnelSide::~TunnelSide() { Shutdown(); }

// The client goes before the manager, because the client's destructor destroys its sessions
// through the manager; a second call does nothing, since both pointers are already null.
void TunnelSide::Shutdown() {
  tunnels.reset();
  manager.reset();
}

void TunnelSide::OnSessionCreate(Session* session, bool) {
  // The hub's options for every session of this system.
  session->set_current_protocol(SIGNALING_GINGLE);
  session->set_allow_local_ips(true);
}

// Kept in destroy order; the client-destruction test compares it with the creation order.
void TunnelSide::OnSessionDestroy(Session* session) { destroyed_sids.push_back(session->id()); }

void TunnelSide::OnIncomingTunnel(TunnelSessionClient*, buzz::Jid, std::string description,
                                  Session* session) {
  // Recorded before the answer runs, so tests can read incoming.back() for the session that was
  // just answered.
  incoming.push_back(Incoming{session, session->id(), description});
  if (answer)
    answer(session, description);
}

// ------------------------------------------------------------ StreamWatcher

StreamWatcher::StreamWatcher(talk_base::StreamInterface* stream, Mode mode, size_t chunk)
    : stream(stream), mode(mode), chunk(chunk) {
  stream->SignalEvent.connect(this, &StreamWatcher::OnEvent);
}

StreamWatcher::~StreamWatcher() { CloseStream(); }

// The member is nulled before Close so that events raised while closing or deleting find no stream
// and do not read or write through it.
void StreamWatcher::CloseStream() {
  if (!stream)
    return;
  talk_base::StreamInterface* s = stream;
  stream = nullptr;
  s->Close();
  delete s;
}

// An event counts when it shares any bit with `bits`.
int StreamWatcher::CountEvents(int bits) const {
  int n = 0;
  for (const auto& e : events) {
    if (e.first & bits)
      ++n;
  }
  return n;
}

// Reports the error of the first close event only.
int StreamWatcher::close_error() const {
  for (const auto& e : events) {
    if (e.first & talk_base::SE_CLOSE)
      return e.second;
  }
  return 12345;
}

void StreamWatcher::Send(const std::string& data) {
  pending.append(data);
  Flush();
}

// Stops at the first result that is not success (a block or an error); what stays unwritten
// remains in pending until the next SE_WRITE flushes it.
void StreamWatcher::Flush() {
  while (stream && !pending.empty()) {
    size_t written = 0;
    int error = 0;
    if (stream->Write(pending.data(), pending.size(), &written, &error) != talk_base::SR_SUCCESS)
      return;
    pending.erase(0, written);
  }
}

// Order per event: record it, read, flush and reopen an echo, call the hook, and close last, so
// the hook still sees a live stream.
void StreamWatcher::OnEvent(talk_base::StreamInterface*, int bits, int error) {
  events.push_back(std::make_pair(bits, error));
  if (stream && (bits & talk_base::SE_READ) && mode != NOTE_ONLY)
    ReadSome();
  if (stream && (bits & talk_base::SE_WRITE)) {
    Flush();
    // An echo that stopped reading for want of send space reads again.
    if (mode == ECHO && pending.size() < kEchoBacklog)
      ReadSome();
  }
  if (on_event)
    on_event(bits, error);
  if ((bits & talk_base::SE_CLOSE) && close_on_close)
    CloseStream();
}

void StreamWatcher::ReadSome() {
  std::vector<char> buffer(chunk);
  // Bounded: a stream that never blocks is a fault the test will see.
  for (int i = 0; i < 100000 && stream; ++i) {
    // Caps an echo's unsent backlog at kEchoBacklog instead of buffering without limit.
    if (mode == ECHO && pending.size() >= kEchoBacklog)
      break;  // the far side waits for our window; it reopens on SE_WRITE
    size_t read = 0;
    int err = 0;
    talk_base::StreamResult result = stream->Read(buffer.data(), buffer.size(), &read, &err);
    if (result != talk_base::SR_SUCCESS) {
      if (result == talk_base::SR_BLOCK)
        ++reads_blocked;
      break;
    }
    ++reads_ok;
    received.append(buffer.data(), read);
    if (mode == ECHO)
      Send(std::string(buffer.data(), read));
    // READ_ONE takes a single chunk per read event, so the rest waits for the next SE_READ.
    if (mode == READ_ONE)
      break;
  }
}

}  // namespace testing
}  // namespace cricket
