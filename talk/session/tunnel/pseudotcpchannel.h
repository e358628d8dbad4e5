#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "talk/base/criticalsection.h"
#include "talk/base/messagehandler.h"
#include "talk/base/messagequeue.h"
#include "talk/base/sigslot.h"
#include "talk/base/stream.h"
#include "talk/p2p/base/pseudotcp.h"
#include "talk/p2p/client/session.h"

namespace talk_base {
class Thread;
}

namespace cricket {

class Candidate;
class TransportChannel;

// The payload of a stream event handed to the stream thread: SE_* bits and
// the error that goes with SE_CLOSE.
class EventData : public talk_base::MessageData {
 public:
  EventData(int events, int error) : events(events), error(error) {}
  int events;
  int error;
};

// One reliable byte stream made of one session: a transport channel of the
// session carries the datagrams of one PseudoTcp, and the user reads and
// writes an InternalStream.
//
// Three threads meet here: the session manager's signalling thread (creation,
// Connect, GetStream, the transport channel's destruction, deletion), its
// worker thread (the transport channel's packets and the pseudo-TCP's timers)
// and the stream thread given at construction (the stream's calls and every
// stream event). One recursive lock guards all state; work crosses threads
// only as posted messages, and stream events are never fired under the lock,
// so a handler may call Read, Write and Close.
//
// The creator never deletes the channel: it deletes itself on the signalling
// thread once the worker side has let go (the transport channel is gone) and
// the stream side has let go (the stream was closed or never handed out).
// A user that keeps its stream open keeps the channel. A channel that never
// connected also waits for its session's deletion (its tunnel session may
// call it until then), and then goes once its stream is closed or if none
// was ever asked for.
//
// Write calls into the pseudo-TCP on the stream thread, which then sends
// through the transport channel on that thread (under the lock); in this
// system the three threads are one.
class PseudoTcpChannel : public IPseudoTcpNotify,
                         public talk_base::MessageHandler,
                         public sigslot::has_slots<> {
 public:
  // On the signalling thread; `session` must outlive the channel's use of it
  // (the channel forgets it when its transport channel is destroyed or the
  // session terminates unconnected).
  PseudoTcpChannel(talk_base::Thread* stream_thread, Session* session);

  // Signalling thread. Makes the transport channel `channel_name` of the
  // content and the pseudo-TCP over it; false when a transport channel
  // already exists.
  bool Connect(const std::string& content_name, const std::string& channel_name);
  // Signalling thread. The same stream on every call; owned by the caller,
  // who must use it on the stream thread only and close or delete it there.
  talk_base::StreamInterface* GetStream();
  // Signalling thread: the session went to a terminate state.
  void OnSessionTerminate(Session* session);

  // Signalling thread. Before Connect the values are kept and given to the
  // pseudo-TCP as Connect makes it, in the order set (the last of each
  // option wins); GetOption then answers a kept value, or leaves *value as
  // it is for an option never set. Afterwards both go to the pseudo-TCP.
  void GetOption(PseudoTcp::Option opt, int* value);
  void SetOption(PseudoTcp::Option opt, int value);

  // The transport channel under the channel was destroyed. Fired on the
  // signalling thread with the channel's lock held.
  sigslot::signal1<PseudoTcpChannel*> SignalChannelClosed;

  // Channels constructed and not yet deleted, process-wide.
  static int live_count() { return live_count_.load(); }

 private:
  class InternalStream;
  friend class InternalStream;

  enum {
    MSG_WK_TICK = 1,
    MSG_WK_PURGE = 2,
    MSG_ST_NOTIFY = 3,
    MSG_SI_DESTROYCHANNEL = 4,
    MSG_SI_DESTROY = 5,
  };

  // Only MSG_SI_DESTROY deletes the channel.
  ~PseudoTcpChannel() override;

  // From InternalStream, on the stream thread.
  talk_base::StreamState GetState() const;
  talk_base::StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error);
  talk_base::StreamResult Write(const void* data, size_t data_len, size_t* written, int* error);
  void Close();

  // The session's destruction, on the signalling thread: a channel that
  // never made a transport channel ends here unless its stream is out.
  void OnSessionState(BaseSession* session, BaseSession::State state);

  // Transport channel, worker thread except OnChannelDestroyed.
  void OnChannelDestroyed(TransportChannel* channel);
  void OnChannelWritableState(TransportChannel* channel);
  void OnChannelRead(TransportChannel* channel, const char* data, size_t size);
  void OnChannelConnectionChanged(TransportChannel* channel, const Candidate& candidate);
  // The channel became writable again, or its route answers again after an
  // outage: the pseudo-TCP resends what is in flight at once.
  void OnChannelRouteRestored(TransportChannel* channel);

  // IPseudoTcpNotify, worker thread with the lock held.
  void OnTcpOpen(PseudoTcp* tcp) override;
  void OnTcpReadable(PseudoTcp* tcp) override;
  void OnTcpWriteable(PseudoTcp* tcp) override;
  void OnTcpClosed(PseudoTcp* tcp, uint32 error) override;
  WriteResult TcpWritePacket(PseudoTcp* tcp, const char* data, size_t len) override;

  void OnMessage(talk_base::Message* msg) override;

  // With the lock held.
  void AdjustClock(bool clear = true);
  void CheckDestroy();
  // Neither side holds the channel any more.
  bool Unused() const;
  void PostStreamEvent(int events, int error, bool time_sensitive = false);

  talk_base::Thread* signal_thread_;
  talk_base::Thread* worker_thread_;
  talk_base::Thread* stream_thread_;
  Session* session_;
  TransportChannel* channel_;
  std::string session_content_;
  std::string transport_channel_name_;
  PseudoTcp* tcp_;
  InternalStream* stream_;
  bool read_event_posted_;
  bool connect_on_writable_;
  // Whether a transport channel was ever made (a session that ends before
  // Connect takes another way out).
  bool ever_connected_;
  // GetStream was called at least once.
  bool stream_requested_;
  // The session was deleted.
  bool session_gone_;
  // Options set before the pseudo-TCP existed (see SetOption).
  std::vector<std::pair<PseudoTcp::Option, int> > options_;
  mutable talk_base::CriticalSection cs_;

  static std::atomic<int> live_count_;

  PseudoTcpChannel(const PseudoTcpChannel&) = delete;
  PseudoTcpChannel& operator=(const PseudoTcpChannel&) = delete;
};

}  // namespace cricket
