#pragma once

#include <string>
#include <utility>
#include <vector>

#include "talk/p2p/base/candidate.h"
#include "talk/p2p/base/p2ptransport.h"
#include "talk/p2p/base/transportchannelimpl.h"

namespace cricket {

// An implementation channel whose state the test sets; records what the
// transport and the handles ask of it.
class FakeTransportChannel : public TransportChannelImpl {
 public:
  FakeTransportChannel(const std::string& name, const std::string& content_type,
                       Transport* transport);
  ~FakeTransportChannel() override;

  int SendPacket(const char* data, size_t len) override;
  int SetOption(talk_base::Socket::Option opt, int value) override;
  int GetError() override { return 42; }
  Transport* GetTransport() override { return transport_; }
  void Connect() override { ++connects; }
  void Reset() override { ++resets; }
  void OnSignalingReady() override { ++signaling_ready; }
  void OnCandidate(const Candidate& c) override { remote.push_back(c); }
  void OnCandidates(const std::vector<Candidate>& c) override {
    batches.push_back(c.size());
    TransportChannelImpl::OnCandidates(c);
  }

  void SetReadable(bool b) { set_readable(b); }
  void SetWritable(bool b) { set_writable(b); }
  // One local candidate gathered.
  void Gather(const Candidate& c) { SignalCandidateReady(this, c); }

  std::string sent;
  std::vector<std::pair<talk_base::Socket::Option, int> > options;
  int option_result = 0;
  int connects = 0;
  int resets = 0;
  int signaling_ready = 0;
  std::vector<Candidate> remote;
  // The size of each batch of remote candidates.
  std::vector<size_t> batches;

  // Channels deleted since the last ResetCounts, and those alive now.
  static int deleted;
  static std::vector<FakeTransportChannel*> live;

 private:
  Transport* transport_;
};

// Installs the fake channel as the P2P transports' channel maker for the
// object's lifetime.
class ScopedFakeChannelFactory {
 public:
  ScopedFakeChannelFactory();
  ~ScopedFakeChannelFactory();
};

}  // namespace cricket
