#pragma once

// The product's own peer sessions, as far as the remote-control layer uses
// them, until the RKP2P channels are built: the session manager claims the
// "rks:p2p" IQs in its place in the handler chain and holds no session; a
// stream has no channel, so nothing but its owner's calls move it. The types
// keep the interface the remote-control registry and its RKP2P item rely on.
// Login thread, except where a member says otherwise.

#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/p2p/namespaceiqfilter.h"
#include "talk/base/sigslot.h"

namespace RKP2P {

// Accept bodies: {"act":"accept","token":...,"type":...} as the fast writer
// prints it, trailing newline included; the second form without "token".
std::string GenAccept(const std::string& type, const std::string& token);
std::string GenAccept(const std::string& type);

// A byte stream over the best channel to the peer. Its signals would come on
// a channel port's worker thread; here only SetState and DeliverRead raise
// them, on the caller's thread.
class RKP2PStream {
 public:
  enum eRKP2PStreamState {
    E_STATE_NONE = 0,
    E_STATE_ESTABISH = 3,
    E_STATE_DISCONNECT = 4,
    E_STATE_UNAVAILABLE = 5,
    E_STATE_CLOSED = 6,
  };

  RKP2PStream();
  // Raises SignalStreamDestroy.
  ~RKP2PStream();

  // Starts looking for channels (none here).
  void Connect();
  // When established: the bytes go to the channel (kept in sent() here) and
  // the length is answered; -102 when disconnected; -101 otherwise.
  int Write(const char* data, int length);
  // Stops the channels; state 6.
  void Close();
  eRKP2PStreamState GetState() const { return state_; }
  bool connected() const { return connected_; }
  const std::string& sent() const { return sent_; }

  // A channel event: a higher state is taken and signalled (5 is followed by
  // SignalChannelUnavailable); a lower or equal one is ignored.
  void SetState(eRKP2PStreamState state);
  // A block the channel delivered.
  void DeliverRead(const char* data, int length) { SignalReadData(data, length); }

  sigslot::signal1<eRKP2PStreamState> SignalStreamState;
  sigslot::signal2<const char*, int> SignalReadData;
  sigslot::signal1<RKP2PStream*> SignalStreamDestroy;
  sigslot::signal1<RKP2PStream*> SignalChannelUnavailable;

 private:
  eRKP2PStreamState state_;
  bool connected_;
  std::string sent_;
};

class RKP2PSession {
 public:
  explicit RKP2PSession(const std::string& sid) : sid_(sid) {}
  // Raises SignalSessionDestroy first.
  ~RKP2PSession();

  const std::string& GetSID() const { return sid_; }
  // An info IQ to the peer with the body (kept in info_messages() here).
  void SendInfoMessage(const std::string& body) { info_.push_back(body); }
  void Reject(const std::string& reason) { ended_ = "reject:" + reason; }
  void Terminate(const std::string& reason) { ended_ = "terminate:" + reason; }
  const std::vector<std::string>& info_messages() const { return info_; }

  sigslot::signal1<RKP2PSession*> SignalSessionDestroy;

 private:
  std::string sid_;
  std::vector<std::string> info_;
  std::string ended_;
};

// One session's tunnel; owns the stream it makes.
class RKP2PSessionTunnel {
 public:
  RKP2PSessionTunnel(const std::string& jid, RKP2PSession* session)
      : jid_(jid), session_(session) {}

  const std::string& GetJID() const { return jid_; }
  RKP2PSession* GetSession() const { return session_; }
  // Sends the accept with the body and makes the stream; null without a
  // session or when a stream exists.
  RKP2PStream* AcceptTunnel(const std::string& body);
  // The peer accepted: makes the stream without sending anything.
  RKP2PStream* OnTunnelAccept();
  const std::string& accept_body() const { return accept_body_; }

 private:
  std::string jid_;
  RKP2PSession* session_;  // not owned
  std::unique_ptr<RKP2PStream> stream_;
  std::string accept_body_;
};

class RKP2PSessionManager {
 public:
  RKP2PSessionManager() : filter_("rks:p2p") {}

  // 0, or -1 for a session id it does not hold (every id here).
  int AcceptSession(const std::string& sid);
  int TerminateSession(const std::string& sid, const std::string& reason);

 private:
  NamespaceIQFilter filter_;
};

}  // namespace RKP2P
