#pragma once

// One "rks:p2p" session between two signed-in clients: the peer's full JID,
// the session id (sid), the request body and the state its tunnel copies in.
// It writes the five IQs of the protocol (request, accept, reject, terminate
// and info) and hands each to the stanza sender, which posts it to the login
// thread; it changes no state by itself.
//
// Threads: the login thread, except that the senders may be called from any
// thread (they only build a stanza and hand a copy on).
//
// Ownership: the session's tunnel owns it.

#include <functional>
#include <string>

#include "talk/base/sigslot.h"
#include "talk/xmllite/qname.h"

namespace buzz {
class XmlElement;
}

namespace RKP2P {

extern const char NS_RKS_P2P[];
extern const buzz::StaticQName QN_RKSP2P_QUERY;
extern const buzz::StaticQName QN_RKSP2P_SESSION;
extern const buzz::StaticQName QN_RKSP2P_REQUEST;
extern const buzz::StaticQName QN_RKSP2P_ACCEPT;
extern const buzz::StaticQName QN_RKSP2P_REJECT;
extern const buzz::StaticQName QN_RKSP2P_TERMINATE;
extern const buzz::StaticQName QN_RKSP2P_INFO;
extern const buzz::StaticQName QN_RKSP2P_TYPE;

// Hands a stanza to the client object for sending (it copies it); false
// when there is no client object. Any thread.
typedef std::function<bool(const buzz::XmlElement& stanza)> StanzaSender;

// Accept bodies as the compact JSON writer prints them, final line feed
// included: {"act":"accept","token":T,"type":Y} and {"act":"accept","type":Y}.
std::string GenAccept(const std::string& type, const std::string& token);
std::string GenAccept(const std::string& type);

// The stanza of one action: <iq to type id><query xmlns="rks:p2p"><session
// id><ACTION>body</ACTION></session></query></iq>.
buzz::XmlElement* MakeSessionStanza(const std::string& to,
                                    const std::string& type,
                                    const std::string& sid,
                                    const buzz::StaticQName& action,
                                    const std::string& body);

class RKP2PSession : public sigslot::has_slots<> {
 public:
  typedef int eSessionState;  // the tunnel's eSTState values

  RKP2PSession(const std::string& jid, const std::string& sid,
               const std::string& body, StanzaSender sender);
  // Raises SignalSessionDestroy first.
  ~RKP2PSession() override;

  void SetState(eSessionState state) { state_ = state; }
  eSessionState GetState() const { return state_; }
  const std::string& GetJID() const { return jid_; }
  const std::string& GetSID() const { return sid_; }

  // True when the request was handed on.
  bool SendQuery();
  void Accept(const std::string& body);
  void Reject(const std::string& reason);
  void Terminate(const std::string& reason);
  void SendInfoMessage(const std::string& body);

  // An info element of this session: raises SignalSessionInfoMessage and
  // answers 0; anything else -1.
  int OnSessoinInfoMessage(const buzz::XmlElement* element);

  sigslot::signal2<RKP2PSession*, const buzz::XmlElement*>
      SignalSessionInfoMessage;
  sigslot::signal1<RKP2PSession*> SignalSessionDestroy;

 private:
  bool Send(const std::string& type, const buzz::StaticQName& action,
            const std::string& body);

  std::string jid_;
  std::string sid_;
  std::string body_;
  eSessionState state_;
  StanzaSender sender_;
};

}  // namespace RKP2P
