/*
 * Builds the "rks:p2p" IQ stanzas and the JSON accept bodies, and gives RKP2PSession its sending
 * methods. Each action method calls Send, which builds a fresh stanza with MakeSessionStanza and
 * passes it to the sender. The stanza is then freed when Send returns. Incoming info elements go
 * the other way, through OnSessoinInfoMessage to SignalSessionInfoMessage.
 */
#include "rkcore/src/rkcore/jni/rkp2p/rkp2psession.h"

#include <json/value.h>

#include <memory>

#include "rkcore/src/rkcore/jni/json/json_writer.h"
#include "talk/base/helpers.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace RKP2P {

const char NS_RKS_P2P[] = "rks:p2p";
const buzz::StaticQName QN_RKSP2P_QUERY = {NS_RKS_P2P, "query"};
const buzz::StaticQName QN_RKSP2P_SESSION = {NS_RKS_P2P, "session"};
const buzz::StaticQName QN_RKSP2P_REQUEST = {NS_RKS_P2P, "request"};
const buzz::StaticQName QN_RKSP2P_ACCEPT = {NS_RKS_P2P, "accept"};
const buzz::StaticQName QN_RKSP2P_REJECT = {NS_RKS_P2P, "reject"};
const buzz::StaticQName QN_RKSP2P_TERMINATE = {NS_RKS_P2P, "terminate"};
const buzz::StaticQName QN_RKSP2P_INFO = {NS_RKS_P2P, "info"};
const buzz::StaticQName QN_RKSP2P_TYPE = {NS_RKS_P2P, "type"};

namespace {
// The session element's id attribute has no namespace.
const buzz::StaticQName QN_SESSION_ID = {"", "id"};
}  // namespace

// The token member is always written, even when the token is empty. Only the one-argument overload
// leaves it out.
std::string GenAccept(const std::string& type, const std::string& token) {
  Json::Value body(Json::objectValue);
  body["type"] = type;
  body["token"] = token;
  body["act"] = "accept";
  return RKJson::FastWriter().write(body);
}

std::string GenAccept(const std::string& type) {
  Json::Value body(Json::objectValue);
  body["type"] = type;
  body["act"] = "accept";
  return RKJson::FastWriter().write(body);
}

buzz::XmlElement* MakeSessionStanza(const std::string& to,
                                    const std::string& type,
                                    const std::string& sid,
                                    const buzz::StaticQName& action,
                                    const std::string& body) {
  // The caller owns the returned tree; Send holds it in a unique_ptr.
  buzz::XmlElement* iq = new buzz::XmlElement(buzz::QN_IQ);
  iq->AddAttr(buzz::QN_TO, to);
  iq->AddAttr(buzz::QN_TYPE, type);
  // Servers refuse an iq without an id; the receiver ignores it.
  iq->AddAttr(buzz::QN_ID, talk_base::CreateRandomString(16));
  // The true argument makes rks:p2p the default namespace, which the child elements then share.
  buzz::XmlElement* query = new buzz::XmlElement(QN_RKSP2P_QUERY, true);
  buzz::XmlElement* session = new buzz::XmlElement(QN_RKSP2P_SESSION);
  session->AddAttr(QN_SESSION_ID, sid);
  buzz::XmlElement* act = new buzz::XmlElement(action);
  act->SetBodyText(body);
  session->AddElement(act);
  query->AddElement(session);
  iq->AddElement(query);
  return iq;
}

// state_ starts at 0 until the tunnel sets it.
RKP2PSession::RKP2PSession(const std::string& jid, const std::string& sid,
                           const std::string& body, StanzaSender sender)
    : jid_(jid), sid_(sid), body_(body), state_(0), sender_(sender) {}

RKP2PSession::~RKP2PSession() { SignalSessionDestroy(this); }

bool RKP2PSession::Send(const std::string& type,
                        const buzz::StaticQName& action,
                        const std::string& body) {
  // With no sender nothing is built, and the caller sees false.
  if (!sender_)
    return false;
  std::unique_ptr<buzz::XmlElement> stanza(
      MakeSessionStanza(jid_, type, sid_, action, body));
  return sender_(*stanza);
}

bool RKP2PSession::SendQuery() {
  // A request is of type set and carries the body given at construction. Accept, reject and info
  // are of type result, while terminate is set.
  return Send(buzz::STR_SET, QN_RKSP2P_REQUEST, body_);
}

void RKP2PSession::Accept(const std::string& body) {
  Send(buzz::STR_RESULT, QN_RKSP2P_ACCEPT, body);
}

void RKP2PSession::Reject(const std::string& reason) {
  Send(buzz::STR_RESULT, QN_RKSP2P_REJECT, reason);
}

void RKP2PSession::Terminate(const std::string& reason) {
  Send(buzz::STR_SET, QN_RKSP2P_TERMINATE, reason);
}

void RKP2PSession::SendInfoMessage(const std::string& body) {
  Send(buzz::STR_RESULT, QN_RKSP2P_INFO, body);
}

int RKP2PSession::OnSessoinInfoMessage(const buzz::XmlElement* element) {
  // Null or any element other than info gets -1 and raises nothing.
  if (element == NULL || element->Name() != buzz::QName(QN_RKSP2P_INFO))
    return -1;
  SignalSessionInfoMessage(this, element);
  return 0;
}

}  // namespace RKP2P
