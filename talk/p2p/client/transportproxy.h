#pragma once

#include <map>
#include <string>

#include "talk/base/refcount.h"
#include "talk/base/scoped_ptr.h"
#include "talk/p2p/base/transport.h"
#include "talk/p2p/client/sessionmessages.h"

namespace cricket {


class TransportChannel;
class TransportChannelImpl;
class TransportChannelProxy;

// The transport of one or more contents, shared by reference count; the
// last reference deletes the transport.
typedef talk_base::RefCountedObject<talk_base::scoped_ptr<Transport> > TransportWrapper;

// One content's link between a session and the transport that carries it.
// Hands out stable channel handles before the transport has implementation
// channels for them, and binds them once the peer's transport information
// for the content arrives (negotiation); keeps the candidates sent (for a
// redirect) and held back (until the initiate is answered). Created and
// deleted by its session only; the session's signalling thread.
class TransportProxy {
 public:
  enum TransportState {
    STATE_INIT = 0,
    STATE_CONNECTING = 1,
    STATE_NEGOTIATED = 2,
  };
  typedef std::map<std::string, TransportChannelProxy*> ChannelMap;

  TransportProxy(const std::string& sid, const std::string& content_name,
                 TransportWrapper* transport);
  ~TransportProxy();

  std::string content_name() const { return content_name_; }
  const std::string& type() const;
  Transport* impl() const { return transport_->get(); }
  bool negotiated() const { return state_ == STATE_NEGOTIATED; }
  TransportState state() const { return state_; }
  const ChannelMap& channels() const { return channels_; }
  const Candidates& sent_candidates() const { return sent_candidates_; }
  const Candidates& unsent_candidates() const { return unsent_candidates_; }

  TransportChannel* GetChannel(const std::string& name);
  TransportChannel* CreateChannel(const std::string& name, const std::string& content_type);
  // Fires the handle's SignalDestroyed, then deletes it.
  void DestroyChannel(const std::string& name);

  void AddSentCandidates(const Candidates& candidates);
  void AddUnsentCandidates(const Candidates& candidates);
  void ClearSentCandidates() { sent_candidates_.clear(); }
  void ClearUnsentCandidates() { unsent_candidates_.clear(); }

  // Makes implementation channels for the handles and connects the
  // transport, leaving the handles unbound.
  void SpeculativelyConnectChannels();
  // Binds every handle and connects; nothing without a handle or once done.
  void CompleteNegotiation();
  // Moves the handles onto `target`'s channels (matched by position) and
  // shares its transport.
  void SetupMux(TransportProxy* target);
  void SetImplementation(TransportWrapper* impl) { transport_ = impl; }

 private:
  TransportChannelProxy* GetProxy(const std::string& name);
  TransportChannelImpl* GetOrCreateImpl(const std::string& name,
                                        const std::string& content_type);
  void SetProxyImpl(const std::string& name, TransportChannelProxy* proxy);
  void ReplaceImpl(TransportChannelProxy* target_channel, size_t index);

  std::string sid_;
  std::string content_name_;
  talk_base::scoped_refptr<TransportWrapper> transport_;
  TransportState state_;
  ChannelMap channels_;
  Candidates sent_candidates_;
  Candidates unsent_candidates_;

  TransportProxy(const TransportProxy&) = delete;
  TransportProxy& operator=(const TransportProxy&) = delete;
};

}  // namespace cricket
