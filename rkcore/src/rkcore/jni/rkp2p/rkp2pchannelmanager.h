#pragma once

// The path finder behind one RKP2P stream: creates a "local" and a "stun"
// channel per usable local IPv4 address, mirrors the peer's announced
// channels, selects the first channel that becomes established (and follows
// the channel the peer sends on), and reports once when every channel has
// failed.
//
// Threads: everything but Write runs on the thread that called InitChannels
// (the login thread), where channels raise all their signals. Write may run
// on any thread; it and the teardown are kept apart by the manager's locks.
//
// Ownership: the stream owns the manager; the manager owns its channels.

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/rkp2p/rkp2pchannel.h"
#include "talk/base/messagehandler.h"
#include "talk/base/messagequeue.h"
#include "talk/base/sigslot.h"

namespace talk_base {
class Thread;
}

namespace RKP2P {

std::string trim(const std::string& text);
void Trim2(std::string& text);
// "k=v,k2=v2": pairs whose trimmed key and value are both non-empty; a later
// pair replaces an earlier one.
void ParseMap2(const std::string& text, std::map<std::string, std::string>& out);

// A peer-announced channel address "a.b.c.d:port": true for a unicast IPv4
// address (not 0.0.0.0, multicast or broadcast) with a port of 1 to 65535.
bool ParseAnnouncedAddress(const std::string& addr, std::string* ip,
                           int* port);

class RKP2PChannelManager : public talk_base::MessageHandler,
                            public sigslot::has_slots<> {
 public:
  enum { MSG_UNINIT_CHANNEL = 0, MSG_CHANNEL_UNAVAILABLE = 1 };
  struct PtrData : public talk_base::MessageData {
    explicit PtrData(void* p) : ptr(p) {}
    void* ptr;
  };
  // Peer channels mirrored per manager (each costs a channel per local
  // address), and peer announcements acted on per manager.
  static constexpr size_t kMaxMirroredChannels = 8;
  static constexpr size_t kMaxAnnouncements = 64;

  RKP2PChannelManager();
  // Deletes the channels as they are.
  ~RKP2PChannelManager() override;

  void InitChannels();
  void UninitChannels();
  void OnStunChannelIncomming(const std::string& cid, const std::string& addr,
                              const std::string& type);
  // -201 without a selected channel, else the channel's Write.
  int Write(const char* data, int length);
  bool HasChannel(const std::string& cid, RKP2PChannel** out);
  void RemoveChannel(RKP2PChannel* channel);
  void SwitchToEstabishChannel(RKP2PChannel* channel);
  void SelectEstabishChannel();
  void CheckValidChannel();
  bool GetLocalIPs(std::vector<std::string>& ips);
  static bool IsIgnoredIP(const std::string& name, const std::string& address);

  // The STUN server of this side's channels: the first complete
  // "stun.ip"/"stun.port" pair of the service's port information, else the
  // service's STUN host at port 53. The mirrored channels use the service's
  // fixed address at port 53.
  static std::string ChooseStunServer();
  static std::string FixedStunServer();
  // Replaces interface enumeration (tests on loopback); null restores it.
  static void SetLocalIPsForTesting(const std::vector<std::string>* ips);

  const std::vector<RKP2PChannel*>& channels() const { return channels_; }
  RKP2PChannel* selected() {
    std::lock_guard<std::mutex> lock(mu_);
    return selected_;
  }

  void OnMessage(talk_base::Message* msg) override;

  sigslot::signal3<const std::string&, const std::string&, int>
      SignalChannelStunReady;
  sigslot::signal3<const std::string&, const std::string&, int>
      SignalChannelLocalReady;
  sigslot::signal0<> SignalChannelEstabish;
  sigslot::signal0<> SignalChannelDisconnect;
  sigslot::signal0<> SignalChannelClose;
  sigslot::signal2<const char*, int> SignalChannelRead;
  sigslot::signal0<> SignalChannelUnavailable;

 private:
  RKP2PChannel* AddChannel(const std::string& ip, const std::string& cid);
  void Disconnect(RKP2PChannel* channel);
  void ReportUnavailable();
  void ClearChannels();
  void OnChannelState(RKP2PChannel* channel,
                      RKP2PChannel::eChannelState state);
  void OnChannelRead(RKP2PChannel* channel, const char* data, int length);
  void OnChannelConnectTimeout(RKP2PChannel* channel);

  std::vector<RKP2PChannel*> channels_;
  talk_base::Thread* thread_;
  RKP2PChannel* selected_;  // mu_
  bool reported_;
  size_t mirrored_;
  size_t announcements_;
  std::mutex mu_;
  // Writers hold it shared; channels are deleted only under it exclusively.
  std::shared_mutex write_mu_;
};

}  // namespace RKP2P
