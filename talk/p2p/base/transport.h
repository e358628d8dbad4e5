#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "talk/base/criticalsection.h"
#include "talk/base/messagehandler.h"
#include "talk/base/messagequeue.h"
#include "talk/base/sigslot.h"
#include "talk/p2p/base/candidate.h"
#include "talk/p2p/base/parsing.h"

namespace talk_base {
class Thread;
}

namespace buzz {
class QName;
class XmlElement;
}

namespace cricket {

class PortAllocator;
class TransportChannel;
class TransportChannelImpl;

// The payload of the transport's messages between its two threads.
struct ChannelParams {
  ChannelParams(const std::string& name, const std::string& content_type)
      : name(name), content_type(content_type), channel(nullptr) {}
  explicit ChannelParams(const std::string& name) : name(name), channel(nullptr) {}
  explicit ChannelParams(Candidate* candidate)
      : name(candidate->name()), channel(nullptr), candidate(candidate) {}
  ChannelParams(const std::string& name, std::vector<Candidate> candidates)
      : name(name), channel(nullptr), candidates(std::move(candidates)) {}

  std::string name;
  std::string content_type;
  // Written back by a creation.
  TransportChannelImpl* channel;
  std::unique_ptr<Candidate> candidate;
  // Remote candidates of one channel, posted together.
  std::vector<Candidate> candidates;
};

// The named channels of one session for one transport type. The session
// layer works on the signalling thread and the channels run on the worker
// thread: commands go to the worker thread (creation, destruction,
// connecting and resetting wait for it; signalling permission and remote
// candidates are posted), channel events come back as posted messages and
// leave as this transport's own signals, on the signalling thread.
//
// Owns its implementation channels; a channel created twice under one name
// counts two users and goes at the second destruction. A transport type
// must call DestroyAllChannels() in its own destructor. Only the channel map
// and the pending candidates are locked.
class Transport : public talk_base::MessageHandler, public sigslot::has_slots<> {
 public:
  Transport(talk_base::Thread* signaling_thread, talk_base::Thread* worker_thread,
            const std::string& type, PortAllocator* allocator);
  ~Transport() override;

  talk_base::Thread* signaling_thread() { return signaling_thread_; }
  talk_base::Thread* worker_thread() { return worker_thread_; }
  const std::string& type() const { return type_; }
  PortAllocator* port_allocator() { return port_allocator_; }
  bool readable() const { return readable_; }
  bool writable() const { return writable_; }
  bool connect_requested() const { return connect_requested_; }
  // Whether candidates on this machine's own addresses pass VerifyCandidate.
  void set_allow_local_ips(bool value) { allow_local_ips_ = value; }
  // The owning session's id, for the TCP-priority filter.
  void set_sid(const std::string& sid) { sid_ = sid; }

  // Any thread. Null when the worker thread is stopping.
  TransportChannelImpl* CreateChannel(const std::string& name,
                                      const std::string& content_type);
  TransportChannelImpl* GetChannel(const std::string& name);
  bool HasChannel(const std::string& name) { return GetChannel(name) != nullptr; }
  bool HasChannels();
  void DestroyChannel(const std::string& name);

  // Signalling thread.
  void DestroyAllChannels();
  void ConnectChannels();
  void ResetChannels();
  void OnSignalingReady();
  // The candidates of one message reach each channel together (one post
  // per channel), so that the channel takes them as one batch.
  void OnRemoteCandidates(const std::vector<Candidate>& candidates);
  void OnRemoteCandidate(const Candidate& candidate);

  // False, with the reason in `error`, for a remote candidate that must not
  // be paired: one of this machine's own addresses (unless allowed), the
  // any-address, a port below 1024 other than 80 and 443, or 80 or 443 on a
  // private address. Any thread.
  virtual bool VerifyCandidate(const Candidate& candidate, ParseError* error);
  // A child of a stanza error returned for a candidates message.
  virtual void OnTransportError(const buzz::XmlElement* /*error*/) {}

  sigslot::signal1<Transport*> SignalReadableState;
  sigslot::signal1<Transport*> SignalWritableState;
  // Connecting started (first channel connected) or ended (last one gone).
  sigslot::signal1<Transport*> SignalConnecting;
  sigslot::signal1<Transport*> SignalRequestSignaling;
  sigslot::signal2<Transport*, const std::vector<Candidate>&> SignalCandidatesReady;
  sigslot::signal3<Transport*, const std::string&, const Candidate&> SignalRouteChange;
  sigslot::signal6<Transport*, const buzz::XmlElement*, const buzz::QName&,
                   const std::string&, const std::string&, const buzz::XmlElement*>
      SignalTransportError;
  // The far side does not know a channel.
  sigslot::signal2<Transport*, const std::string&> SignalChannelGone;

 protected:
  // Worker thread; the transport owns what it returns.
  virtual TransportChannelImpl* CreateTransportChannel(const std::string& name,
                                                       const std::string& content_type) = 0;
  virtual void DestroyTransportChannel(TransportChannelImpl* channel) = 0;
  virtual void OnTransportSignalingReady() {}

  void OnMessage(talk_base::Message* msg) override;

 private:
  class ChannelMapEntry {
   public:
    ChannelMapEntry() : impl_(nullptr), ref_(0) {}
    explicit ChannelMapEntry(TransportChannelImpl* impl) : impl_(impl), ref_(0) {}
    void AddRef() { ++ref_; }
    void DecRef();
    int ref() const { return ref_; }
    TransportChannelImpl* get() const { return impl_; }

   private:
    TransportChannelImpl* impl_;
    int ref_;
  };
  typedef std::map<std::string, ChannelMapEntry> ChannelMap;

  enum {
    MSG_CREATE_CHANNEL = 1,
    MSG_DESTROY_CHANNEL = 2,
    MSG_DESTROY_ALL_CHANNELS = 3,
    MSG_CONNECT_CHANNELS = 4,
    MSG_RESET_CHANNELS = 5,
    MSG_SIGNALING_READY = 6,
    MSG_REMOTE_CANDIDATES = 7,
    MSG_READABLE_STATE = 8,
    MSG_WRITABLE_STATE = 9,
    MSG_REQUEST_SIGNALING = 10,
    MSG_CANDIDATES_READY = 11,
    MSG_ROUTE_CHANGE = 12,
    MSG_CONNECTING = 13,
  };

  TransportChannelImpl* CreateChannel_w(const std::string& name,
                                        const std::string& content_type);
  void DestroyChannel_w(const std::string& name);
  void DestroyAllChannels_w();
  void ConnectChannels_w();
  void ResetChannels_w();
  // False, logged, for a candidate no channel of this transport may take.
  bool AcceptsRemoteCandidate(const Candidate& candidate);
  void OnRemoteCandidates_w(const std::string& name, const std::vector<Candidate>& candidates);
  void OnSignalingReady_w();

  void OnChannelReadableState(TransportChannel* channel);
  void OnChannelWritableState(TransportChannel* channel);
  void OnChannelRequestSignaling();
  void OnChannelCandidateReady(TransportChannelImpl* channel, const Candidate& candidate);
  void OnChannelRouteChange(TransportChannel* channel, const Candidate& remote);

  void OnChannelReadableState_s();
  void OnChannelWritableState_s();
  void OnChannelCandidateReady_s();

  // Runs `id` on the worker thread and waits for it.
  void SendToWorker(uint32 id, const std::shared_ptr<ChannelParams>& params);

  talk_base::Thread* signaling_thread_;
  talk_base::Thread* worker_thread_;
  std::string type_;
  PortAllocator* port_allocator_;
  bool destroyed_;
  bool readable_;
  bool writable_;
  bool connect_requested_;
  ChannelMap channels_;
  std::vector<Candidate> pending_candidates_;
  talk_base::CriticalSection crit_;
  bool allow_local_ips_;
  std::string sid_;

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
};

}  // namespace cricket
