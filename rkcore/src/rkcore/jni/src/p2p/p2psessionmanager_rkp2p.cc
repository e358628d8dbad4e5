// The hub's slots for RKP2P session tunnels (nothing connects them yet): the
// remote-control requests, accepts and ends they carry.

#include <json/value.h>

#include <string>

#include "rkcore/src/rkcore/jni/json/json_reader.h"
#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/src/p2p/p2psessionmanager.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/rkp2premotecontrolitem.h"
#include "talk/xmllite/xmlelement.h"

// RKP2P session tunnels (nothing connects these slots).

namespace {

// Succeeds only when the stanza exists and its body parses as a JSON object, so callers can index
// fields without further checks.
bool ReadStanzaBody(const buzz::XmlElement* stanza, Json::Value* body) {
  if (stanza == nullptr)
    return false;
  RKJson::Reader reader;
  return reader.parse(stanza->BodyText(), *body, false) && body->isObject();
}

std::string JsonText(const Json::Value& body, const char* name) {
  // A missing or non-string field reads as empty, so comparisons such as == "accept" simply fail.
  const Json::Value& v = body[name];
  return v.isString() ? v.asString() : std::string();
}

}  // namespace

void P2PSessionManager::OnRKSessionTunnelAccept(
    RKP2P::RKP2PSessionTunnel* tunnel, const buzz::XmlElement* stanza) {
  // No stanza means the accept is local, so the self-accept path runs without parsing.
  if (stanza == nullptr) {
    remote_control_.OnRKP2PRemoteControlItemSelfAccept(tunnel);
    return;
  }
  Json::Value body;
  // Only a remotecontrol body with act "accept" is forwarded, with its token (empty if absent);
  // other accepts are ignored.
  if (ReadStanzaBody(stanza, &body) &&
      JsonText(body, "type") == "remotecontrol" &&
      JsonText(body, "act") == "accept")
    remote_control_.OnRKP2PRemoteControlItemAccept(tunnel,
                                                   JsonText(body, "token"));
}

void P2PSessionManager::OnRKSessionTunnelRequest(
    RKP2P::RKP2PSessionTunnel* tunnel, const buzz::XmlElement* stanza) {
  Json::Value body;
  // A null tunnel, an unparsable body or another type returns before a task id is taken.
  if (tunnel == nullptr || !ReadStanzaBody(stanza, &body) ||
      JsonText(body, "type") != "remotecontrol")
    return;
  std::string act = JsonText(body, "act");
  RemoteTaskId task = NewViewerTask();
  if (act == "invite") {
    // An invite makes a viewer item for the peer's JID, binds the tunnel's session to it, then
    // reports the request to the client services.
    RemoteControlItem* item = remote_control_.InitNewRemoteControlItem(
        task, tunnel->GetJID().c_str(), nullptr, false, true);
    static_cast<RKP2PRemoteControlItem*>(item)->SetRKP2PSession(
        tunnel->GetSession());
    if (services_ != nullptr)
      services_->OnXmppRequest(task, tunnel->GetJID().c_str(), 0, nullptr,
                               nullptr);
  } else if (act == "query") {
    std::string auth = JsonText(body, "auth");
    // A 34-character auth such as "!" + 32 hex + "!" keeps its 32 inner characters; other lengths
    // pass unchanged.
    if (auth.size() == 34)
      auth = auth.substr(1, 32);
    remote_control_.InitNewRemoteControlServerItem(
        task, tunnel->GetJID().c_str(), auth.c_str(), false, true);
    // The server item already exists whether the code matches or the session is rejected.
    if (CheckPeerCode(tunnel->GetJID(), auth)) {
      remote_control_.AcceptRKP2PRemoteControlItem(task, tunnel);
    } else if (tunnel->GetSession() != nullptr) {
      tunnel->GetSession()->Reject("{\"reason\":\"unauthorized\"}");
    }
  }
}

void P2PSessionManager::OnRKSessionTunnelTerminate(
    RKP2P::RKP2PSessionTunnel* tunnel, const buzz::XmlElement* stanza) {
  // With a stanza the far side ended the tunnel and its body is the reason; without one the end is
  // local.
  if (stanza != nullptr)
    remote_control_.OnRKP2PRemoteControlItemTerminate(tunnel,
                                                      stanza->BodyText());
  else
    remote_control_.OnRKP2PRemoteControlItemSelfTerminate(tunnel, "");
}

void P2PSessionManager::OnRKSessionTunnelReject(
    RKP2P::RKP2PSessionTunnel* tunnel, const buzz::XmlElement* stanza) {
  remote_control_.OnRKP2PRemoteControlItemReject(
      tunnel, stanza != nullptr ? stanza->BodyText() : "");
}

void P2PSessionManager::OnRKSessionTunnelRelease(
    RKP2P::RKP2PSessionTunnel* tunnel) {
  // A release is handled as a terminate with no reason.
  remote_control_.OnRKP2PRemoteControlItemTerminate(tunnel, "");
}
