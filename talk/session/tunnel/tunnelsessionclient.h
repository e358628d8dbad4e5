#pragma once

#include <string>
#include <vector>

#include "talk/base/messagehandler.h"
#include "talk/base/messagequeue.h"
#include "talk/base/sigslot.h"
#include "talk/base/stream.h"
#include "talk/p2p/base/pseudotcp.h"
#include "talk/p2p/client/session.h"
#include "talk/p2p/client/sessionclient.h"
#include "talk/p2p/client/sessiondescription.h"
#include "talk/xmllite/qname.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/jid.h"

namespace talk_base {
class Thread;
}

namespace cricket {

class PseudoTcpChannel;
class SessionManager;
class TunnelSession;

// The tunnel content (its namespace NS_TUNNEL is a deployment value kept in
// talk/xmpp/constants.h): a `description` element holding one `type` element
// whose body is the free description text.
extern const buzz::StaticQName QN_TUNNEL_DESCRIPTION;
extern const buzz::StaticQName QN_TUNNEL_TYPE;
// The content name of every description built here ("tunnel").
extern const char CN_TUNNEL[];

class TunnelContentDescription : public ContentDescription {
 public:
  explicit TunnelContentDescription(const std::string& desc) : description(desc) {}
  std::string description;
};

// The first content of the tunnel type; false when there is none.
bool FindTunnelContent(const SessionDescription* sdesc, std::string* name,
                       const TunnelContentDescription** content);
// A new description with that one content of the tunnel type, which it owns.
SessionDescription* NewTunnelSessionDescription(const std::string& content_name,
                                                const ContentDescription* content);

// The payload of the create-tunnel message.
class CreateTunnelData : public talk_base::MessageData {
 public:
  buzz::Jid jid;
  std::string description;
  talk_base::Thread* thread = nullptr;
  talk_base::StreamInterface* stream = nullptr;
};

enum TunnelSessionRole { TUNNEL_ROLE_INITIATOR = 0, TUNNEL_ROLE_RESPONDER = 1 };

// The session client of one tunnel content type: a TunnelSession for every
// session of that type, made when the session is, released when it goes.
// Signalling thread only, except CreateTunnel. The session manager must
// outlive the client; the client's destructor destroys every session that
// still has a tunnel.
class TunnelSessionClientBase : public SessionClient, public talk_base::MessageHandler {
 public:
  TunnelSessionClientBase(const buzz::Jid& jid, SessionManager* manager, const std::string& ns);
  ~TunnelSessionClientBase() override;

  const buzz::Jid& jid() const { return jid_; }
  SessionManager* session_manager() const { return session_manager_; }

  void OnSessionCreate(Session* session, bool received) override;
  void OnSessionDestroy(Session* session) override;

  // Any thread: waits until the signalling thread made the tunnel, and the
  // calling thread becomes the stream thread (it must run a message loop for
  // the stream's events). On the signalling thread it runs at once. Null
  // when the signalling thread is stopping or the caller has no thread
  // object. The caller owns the stream.
  talk_base::StreamInterface* CreateTunnel(const buzz::Jid& to, const std::string& description);
  // The same, returning the tunnel; signalling thread (it reads the list).
  TunnelSession* CreateTunnelEx(const buzz::Jid& to, const std::string& description);

  // Answer a received tunnel with the offered text, or with one's own text.
  // Null (nothing sent) for a session without a tunnel.
  talk_base::StreamInterface* AcceptTunnel(Session* session);
  talk_base::StreamInterface* AcceptTunnelEx(Session* session, const std::string& description);
  // Rejects with "decline"; nothing when the session waits for no answer.
  void DeclineTunnel(Session* session);
  // The tunnel of session, or null (signalling thread): a responder sets
  // its options here before accepting.
  TunnelSession* FindTunnel(Session* session);

  // The peer opened a tunnel: answer with Accept*, Decline or a reject of
  // one's own.
  virtual void OnIncomingTunnel(const buzz::Jid& jid, Session* session) = 0;
  virtual SessionDescription* CreateOffer(const buzz::Jid& jid, const std::string& description) = 0;
  // Null when the offer holds no tunnel content.
  virtual SessionDescription* CreateAnswer(const SessionDescription* offer) = 0;

 protected:
  enum { MSG_CREATE_TUNNEL = 5 };

  void OnMessage(talk_base::Message* pmsg) override;
  virtual TunnelSession* MakeTunnelSession(Session* session, talk_base::Thread* stream_thread,
                                           TunnelSessionRole role);

  buzz::Jid jid_;
  SessionManager* session_manager_;
  std::vector<TunnelSession*> tunnels_;
  std::string namespace_;
  bool shutdown_;

 private:
  // Sends the create-tunnel message; the stream made, or null.
  talk_base::StreamInterface* SendCreateTunnel(const buzz::Jid& to,
                                               const std::string& description,
                                               TunnelSession** made);
};

// The tunnel client of this system: free description texts, incoming
// tunnels announced by SignalIncomingTunnel.
class TunnelSessionClient : public TunnelSessionClientBase, public sigslot::has_slots<> {
 public:
  TunnelSessionClient(const buzz::Jid& jid, SessionManager* manager);
  TunnelSessionClient(const buzz::Jid& jid, SessionManager* manager, const std::string& ns);
  ~TunnelSessionClient() override;

  bool ParseContent(SignalingProtocol protocol, const buzz::XmlElement* elem,
                    const ContentDescription** content, ParseError* error) override;
  bool WriteContent(SignalingProtocol protocol, const ContentDescription* content,
                    buzz::XmlElement** elem, WriteError* error) override;

  void OnIncomingTunnel(const buzz::Jid& jid, Session* session) override;
  SessionDescription* CreateOffer(const buzz::Jid& jid, const std::string& description) override;
  SessionDescription* CreateAnswer(const SessionDescription* offer) override;

  // (client, peer, the peer's description text, session); the receiver
  // answers on the signalling thread.
  sigslot::signal4<TunnelSessionClient*, buzz::Jid, std::string, Session*> SignalIncomingTunnel;
};

// Ties one session to one pseudo-TCP channel and hands out its stream.
// Signalling thread. Made and deleted by its client; it never deletes the
// channel, which ends itself.
class TunnelSession : public sigslot::has_slots<> {
 public:
  TunnelSession(TunnelSessionClientBase* client, Session* session,
                talk_base::Thread* stream_thread);

  // The channel's stream (made on the first call).
  virtual talk_base::StreamInterface* GetStream();
  virtual Session* GetSession();
  // A pseudo-TCP option of the tunnel's channel (PseudoTcpChannel::
  // SetOption): set before the session is accepted, it holds from the
  // connect segment on.
  void SetOption(PseudoTcp::Option opt, int value);
  bool HasSession(Session* session) const { return session_ == session; }
  // Forgets session and channel and deletes this tunnel session; returns
  // the session. With channel_exists the channel's signal is let go too.
  Session* ReleaseSession(bool channel_exists);

 protected:
  ~TunnelSession() override;

  virtual void OnSessionState(BaseSession* session, BaseSession::State state);
  virtual void OnInitiate();
  virtual void OnAccept();
  virtual void OnTerminate();
  virtual void OnChannelClosed(PseudoTcpChannel* channel);

  TunnelSessionClientBase* client_;
  Session* session_;
  PseudoTcpChannel* channel_;
};

}  // namespace cricket
