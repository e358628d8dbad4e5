#pragma once

// An accepted "rks:p2p" session as a byte stream.
//
// RKP2PSessionTunnel binds one session to the stream it creates when the
// session is accepted, hands the peer's channel announcements ("exchannel"
// info bodies) to the stream, and turns the stream's end into the session's
// end: a terminate when needed, then SignalTunnelRelease, on which the
// session manager deletes the tunnel.
//
// RKP2PStream owns a channel manager that tries every candidate channel,
// announces its own channels to the peer, maps the manager's events to a
// forward-only state, and writes through the selected channel.
//
// Threads: the login thread, where the channel manager raises every event
// (received bytes included). Write may be called from any thread.
//
// Ownership: the session manager owns tunnels; a tunnel owns its session and
// its stream; the stream points at the session without owning it.

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "talk/base/sigslot.h"

namespace buzz {
class XmlElement;
}

namespace RKP2P {

class RKP2PChannelManager;
class RKP2PSession;

// The exchannel body for one channel, without a final line feed:
// {"act":"exchannel","channels":[{"addr":"ip:port","cid":C,"type":T}]}.
std::string GenExchannel(const std::string& type, const std::string& cid,
                         const std::string& ip, int port);

// One announced channel of a peer's exchannel body.
struct ExchannelEntry {
  std::string cid;
  std::string addr;
  std::string type;
};
// The "stun" and "local" entries of an exchannel body, in order; anything
// of another shape (not JSON, not an object, another "act", entries or
// members of the wrong type) gives none. At most max_entries are read.
std::vector<ExchannelEntry> ParseExchannel(const std::string& body,
                                           size_t max_entries);

class RKP2PStream : public sigslot::has_slots<> {
 public:
  enum eRKP2PStreamState {
    E_STATE_INIT = 0,
    E_STATE_ESTABISH = 3,
    E_STATE_DISCONNECT = 4,
    E_STATE_UNAVAILABLE = 5,
    E_STATE_CLOSE = 6,
  };

  explicit RKP2PStream(RKP2PSession* session);
  // Raises SignalStreamDestroy, then deletes a channel manager still held.
  ~RKP2PStream() override;

  // Creates the channel manager and its channels; the calling thread runs
  // all channel work from now on.
  void Connect();
  // Tears the channels down; state 6. Waits for writes under way on other
  // threads to leave the channel manager before deleting it.
  void Close();
  // -101 unless established (-102 after a disconnect); else the channel
  // manager's result. Any thread.
  int Write(const char* data, int length);
  eRKP2PStreamState GetStreamState() const { return stream_state_; }

  void OnStunChannelIncomming(const std::string& cid, const std::string& addr,
                              const std::string& type);
  void ExchangeChannelInfo(const std::string& type, const std::string& cid,
                           const std::string& ip, int port);
  // The session goes before the stream: nothing is announced after this.
  void DetachSession() { session_ = nullptr; }

  // A higher state is taken and signalled; a lower or equal one is not.
  void SetStreamState(eRKP2PStreamState state);
  // The channel manager's events (login thread).
  void OnStreamClose();
  void OnChannelStunReady(const std::string& cid, const std::string& ip,
                          int port);
  void OnChannelLocalReady(const std::string& cid, const std::string& ip,
                           int port);
  void OnChannelEstabish();
  void OnChannelDisconnect();
  void OnChannelClose();
  void OnChannelRead(const char* data, int length);
  void OnChannelUnavailable();

  sigslot::signal1<eRKP2PStreamState> SignalStreamState;
  sigslot::signal2<const char*, int> SignalStreamRead;
  sigslot::signal1<RKP2PStream*> SignalStreamDestroy;
  sigslot::signal1<RKP2PStream*> SignalStreamUnavailable;

 private:
  // Takes the manager away from writers and deletes it once none uses it.
  void ReleaseChannelManager();

  std::atomic<RKP2PChannelManager*> channel_manager_;
  // Writers hold it shared from loading the manager until they leave it.
  std::shared_mutex writers_mu_;
  RKP2PSession* session_;
  std::atomic<eRKP2PStreamState> stream_state_;
};

class RKP2PSessionTunnel : public sigslot::has_slots<> {
 public:
  enum eSTState {
    E_ST_INIT = 0,
    E_ST_REQUEST_RECEIVED = 1,
    E_ST_REQUEST_SENT = 2,
    E_ST_ACCEPT_RECEIVED = 3,
    E_ST_ACCEPT_SENT = 4,
    E_ST_REJECT_RECEIVED = 5,
    E_ST_REJECT_SENT = 6,
    E_ST_TERMINATE_RECEIVED = 7,
    E_ST_TERMINATE_SENT = 8,
    E_ST_CHANNEL_UNAVAILABLE = 9,
  };
  // Entries of one exchannel body acted on.
  static constexpr size_t kMaxExchannelEntries = 8;

  // Takes the session.
  explicit RKP2PSessionTunnel(RKP2PSession* session);
  // Deletes the session (which raises SignalSessionDestroy), then closes and
  // deletes the stream.
  ~RKP2PSessionTunnel() override;

  const std::string& GetJID() const;
  const std::string& GetSID() const;
  RKP2PSession* GetSession() { return session_; }
  RKP2PStream* GetStream() { return stream_; }
  void SetSessionTunnelState(eSTState state);
  eSTState GetSessionTunnelState() const { return state_; }

  // This side accepts: sends the accept with the body and creates the
  // stream. Null without a session or when a stream exists.
  RKP2PStream* AcceptTunnel(const std::string& body);
  // The peer accepted: creates the stream.
  RKP2PStream* OnTunnelAccept();

  sigslot::signal1<RKP2PSessionTunnel*> SignalTunnelRelease;

 private:
  RKP2PStream* CreateStream();
  void OnStreamState(RKP2PStream::eRKP2PStreamState state);
  void OnRKSessionInfoMessage(RKP2PSession* session,
                              const buzz::XmlElement* element);

  RKP2PSession* session_;
  RKP2PStream* stream_;
  eSTState state_;
};

}  // namespace RKP2P
