#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/base/stream.h"
#include "talk/base/taskparent.h"
#include "talk/p2p/base/fakechannel_testutil.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/p2p/client/sessionmanagertask.h"
#include "talk/p2p/client/stanzabus_testutil.h"
#include "talk/session/tunnel/tunnelsessionclient.h"

namespace talk_base {
class Thread;
}

namespace cricket {
namespace testing {

class ChannelLink;

// A fake implementation channel that can be joined to another: what one end
// sends, the other receives as one datagram on its own thread (the thread
// that made it, the transport's worker thread), in order, unless the link
// drops it. Unjoined it takes every packet and delivers none.
class LinkedChannel : public FakeTransportChannel {
 public:
  LinkedChannel(const std::string& name, const std::string& content_type, Transport* transport);
  ~LinkedChannel() override;

  int SendPacket(const char* data, size_t len) override;
  int GetError() override { return error_; }

  talk_base::Thread* thread() const { return thread_; }
  const std::shared_ptr<ChannelLink>& link() const { return link_; }

 private:
  friend class ChannelLink;
  talk_base::Thread* thread_;
  std::shared_ptr<ChannelLink> link_;
  int error_;
};

// The wire between two linked channels. Any thread.
class ChannelLink : public talk_base::MessageHandler {
 public:
  ~ChannelLink() override;

  // Joins the two ends and makes both writable on their own threads, or
  // only `a` when `b_writable` is false (the test then calls b's
  // SetWritable). An end refuses sends with EWOULDBLOCK until writable, as a
  // transport channel without a writable connection does.
  static void Join(LinkedChannel* a, LinkedChannel* b, bool b_writable = true);

  // Every later datagram is dropped with this probability (seeded, so a run
  // repeats).
  void set_drop_rate(double rate, unsigned seed = 1);
  // The next `count` sends (negative: every send until cleared) fail with
  // this error; 0 sends again.
  void set_send_error(int error, int count = -1);
  // A datagram that arrives at `to` as if its peer had sent it.
  void Inject(LinkedChannel* to, const std::string& datagram);
  // Datagrams carried and dropped so far.
  int carried() const;
  int dropped() const;

 protected:
  void OnMessage(talk_base::Message* msg) override;

 private:
  friend class LinkedChannel;
  ChannelLink() {}
  int Send(LinkedChannel* from, const char* data, size_t len);
  void Deliver(int to, const std::string& datagram);
  void Detach(LinkedChannel* end);

  mutable std::mutex mu_;
  LinkedChannel* ends_[2] = {nullptr, nullptr};
  talk_base::Thread* threads_[2] = {nullptr, nullptr};
  double drop_rate_ = 0;
  std::mt19937 rng_;
  int send_error_ = 0;
  int send_error_count_ = 0;
  int carried_ = 0;
  int dropped_ = 0;
};

// Installs LinkedChannel as the P2P transports' channel for its lifetime.
class ScopedLinkedChannelFactory {
 public:
  ScopedLinkedChannelFactory();
  ~ScopedLinkedChannelFactory();
};

// The implementation channel under a session's tunnel channel ("tcp" of the
// remote description's tunnel content), or null while there is none.
// Signalling thread.
LinkedChannel* TunnelChannelOf(Session* session);
// Joins the tunnel channels of the two ends of one session; false while one
// of them has no channel yet. Signalling thread.
bool JoinTunnel(Session* a, Session* b, bool b_writable = true);

// One signed-in side on a stanza bus: its session manager (with an optional
// worker thread of its own) and tunnel session client, with the hub's
// session options. Incoming tunnels are recorded and answered by `answer`
// when set. Test thread, which is the signalling thread.
class TunnelSide : public sigslot::has_slots<> {
 public:
  TunnelSide(talk_base::TaskParent* pump, buzz::testing::StanzaBus* bus, const std::string& jid,
             talk_base::Thread* worker = nullptr);
  ~TunnelSide() override;

  // Destroys the tunnel client (and so every session that has a tunnel),
  // then the manager.
  void Shutdown();

  std::string jid;
  buzz::testing::BusClient* client;  // owned by the pump
  std::unique_ptr<SessionManager> manager;
  std::unique_ptr<TunnelSessionClient> tunnels;

  struct Incoming {
    Session* session;
    std::string sid;
    std::string description;
  };
  std::vector<Incoming> incoming;
  std::function<void(Session*, const std::string&)> answer;
  std::vector<std::string> destroyed_sids;

 private:
  void OnSessionCreate(Session* session, bool received);
  void OnSessionDestroy(Session* session);
  void OnIncomingTunnel(TunnelSessionClient* client, buzz::Jid peer, std::string description,
                        Session* session);
};

// Watches one tunnel stream on its thread: records every event, and on
// SE_READ reads according to its mode. Delete on the stream's thread.
class StreamWatcher : public sigslot::has_slots<> {
 public:
  enum Mode {
    NOTE_ONLY,     // record events, read nothing
    READ_ONE,      // one Read of `chunk` bytes per SE_READ
    READ_ALL,      // Read until the stream blocks
    ECHO,          // READ_ALL and write every byte back (buffered on block)
  };
  explicit StreamWatcher(talk_base::StreamInterface* stream, Mode mode = NOTE_ONLY,
                         size_t chunk = 4096);
  ~StreamWatcher() override;

  // Writes what fits of `data` now and the rest on SE_WRITE.
  void Send(const std::string& data);
  // Closes and deletes the stream (once).
  void CloseStream();

  talk_base::StreamInterface* stream;
  Mode mode;
  size_t chunk;
  std::vector<std::pair<int, int> > events;  // (bits, error)
  std::string received;
  int reads_ok = 0;
  int reads_blocked = 0;
  std::string pending;  // bytes waiting for send space
  std::function<void(int events, int error)> on_event;
  // Close and delete the stream when told it closed.
  bool close_on_close = false;

  int CountEvents(int bits) const;
  bool closed_event() const { return CountEvents(talk_base::SE_CLOSE) > 0; }
  int close_error() const;

 private:
  // What an echo holds back before it stops reading.
  static const size_t kEchoBacklog = 256 * 1024;

  void OnEvent(talk_base::StreamInterface* s, int events, int error);
  void ReadSome();
  void Flush();
};

}  // namespace testing
}  // namespace cricket
