#pragma once

#include <string>
#include <vector>

#include "talk/p2p/base/transportchannel.h"

namespace cricket {

class Transport;

// The implementation side of a channel: what a transport creates, connects
// and feeds with remote candidates. Owned by its transport; worker thread.
class TransportChannelImpl : public TransportChannel {
 public:
  TransportChannelImpl(const std::string& name, const std::string& content_type)
      : TransportChannel(name, content_type) {}

  virtual Transport* GetTransport() = 0;
  // Starts gathering and checking; called once connecting is requested.
  virtual void Connect() = 0;
  virtual void Reset() = 0;
  // The session may now send this channel's local candidates.
  virtual void OnSignalingReady() = 0;
  // A verified remote candidate of this channel.
  virtual void OnCandidate(const Candidate& candidate) = 0;
  // The verified remote candidates of one signalling message for this
  // channel, in message order. One candidate at a time unless the channel
  // can take them together.
  virtual void OnCandidates(const std::vector<Candidate>& candidates) {
    for (const Candidate& candidate : candidates) OnCandidate(candidate);
  }

  // The channel wants the session to signal (send candidates).
  sigslot::signal0<> SignalRequestSignaling;
  // One local candidate is ready to be sent.
  sigslot::signal2<TransportChannelImpl*, const Candidate&> SignalCandidateReady;
};

}  // namespace cricket
