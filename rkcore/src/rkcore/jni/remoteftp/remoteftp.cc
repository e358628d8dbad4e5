#include "rkcore/src/rkcore/jni/remoteftp/remoteftp.h"

#include <stdlib.h>
#include <strings.h>

#include <memory>

#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/src/p2p/peerworkhub.h"
#include "rkcore/src/rkcore/jni/src/rkiqresponse.h"
#include "rkcore/src/rkcore/jni/remoteftp/remoteftpnames.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace {

// The client object's code, events and sender, reached through the hub when
// called (the hub's services are set before any stanza arrives).
RemoteFileRequestProcess::Hooks ClientHooks(PeerWorkHub* hub) {
  RemoteFileRequestProcess::Hooks hooks;
  hooks.auth_code = [hub] {
    std::string code;
    ClientServices* services = hub != nullptr ? hub->Services() : nullptr;
    if (services != nullptr)
      services->GetAuthCode(code);
    return code;
  };
  hooks.notify = [hub](unsigned int id, const std::string& peer, int event,
                       const std::string& t0, const std::string& t1) {
    ClientServices* services = hub != nullptr ? hub->Services() : nullptr;
    if (services != nullptr)
      services->OnXmppRemoteFile(id, peer.c_str(), event, t0.c_str(),
                                 t1.c_str());
  };
  return hooks;
}

RemoteFtp::SendHook ClientSend(PeerWorkHub* hub) {
  return [hub](const std::string& text) {
    ClientServices* services = hub != nullptr ? hub->Services() : nullptr;
    return services != nullptr ? services->SendMessage(text.c_str()) : -1;
  };
}

// The IQ's id as the task id: its leading decimal digits, 0 without any.
unsigned int TaskIdOf(const std::string& id) {
  return static_cast<unsigned int>(atol(id.c_str()));
}

const char* ResponseText(RemoteFtp::eResponse value) {
  switch (value) {
    case RemoteFtp::E_RESPONSE_UNAUTHORIZED:
      return "unauthorized";
    case RemoteFtp::E_RESPONSE_REFUSED:
      return "refused";
    case RemoteFtp::E_RESPONSE_ACCEPT:
      return "accept";
    case RemoteFtp::E_RESPONSE_AUTHORIZED:
      return "authorized";
  }
  return "";
}

}  // namespace

RemoteFtp::RemoteFtp(PeerWorkHub* hub)
    : RemoteFtp(hub, ClientHooks(hub), ClientSend(hub)) {}

RemoteFtp::RemoteFtp(PeerWorkHub* hub,
                     RemoteFileRequestProcess::Hooks hooks, SendHook send)
    : m_lpHub(hub),
      m_hooks(hooks),
      m_send(std::move(send)),
      m_processor(std::move(hooks)) {
  g_rkIQFilter.RegisterFilter(this);
}

RemoteFtp::~RemoteFtp() { g_rkIQFilter.UnregisterFilter(this); }

void RemoteFtp::Notify(unsigned int id, const std::string& peer, int event) {
  if (m_hooks.notify)
    m_hooks.notify(id, peer, event, "", "");
}

bool RemoteFtp::Filter(const buzz::XmlElement* stanza) {
  if (stanza == nullptr)
    return false;
  const std::string& id = stanza->Attr(buzz::QN_ID);
  const std::string& from = stanza->Attr(buzz::QN_FROM);
  const buzz::XmlElement* query =
      stanza->FirstNamed(rks::QN_RKS_FILEMANAGER_QUERY);
  if (query == nullptr)
    return false;
  const std::string& act = query->Attr(tamo::QN_ACT);
  if (act == "request")
    return true;
  if (act == "query") {
    const buzz::XmlElement* key = query->FirstNamed(rks::QN_RKS_FILEMANAGER_KEY);
    OnNewQuery(id, from, key != nullptr ? key->BodyText() : std::string());
    return true;
  }
  const buzz::XmlElement* request =
      query->FirstNamed(rks::QN_RKS_FILEMANAGER_REQUEST);
  if (request == nullptr)
    return false;
  const buzz::XmlElement* data =
      request->FirstNamed(rks::QN_RKS_FILEMANAGER_DATA);
  if (data == nullptr)
    return false;
  const std::string& type = request->Attr(buzz::QN_TYPE);
  std::string answer;
  int rc = m_processor.OnWebSrvEvent(TaskIdOf(id), from, 0, type,
                                     data->BodyText(), answer);
  if (rc == 0) {
    OnIQResult(id, from, type, answer);
    return true;
  }
  return rc == 1;
}

void RemoteFtp::OnNewQuery(const std::string& id, const std::string& from,
                           const std::string& key) {
  unsigned int task = TaskIdOf(id);
  Notify(task, from, 1);
  std::string code = m_hooks.auth_code ? m_hooks.auth_code() : std::string();
  // Without an own code nobody is let in, an empty key included.
  if (!code.empty() && strcasecmp(key.c_str(), code.c_str()) == 0) {
    m_gate.Authorize(from);
    Notify(task, from, 2);
    OnReqeustResponse(id, from, E_RESPONSE_AUTHORIZED);
  } else {
    Notify(task, from, 3);
    OnReqeustResponse(id, from, E_RESPONSE_UNAUTHORIZED);
  }
}

int RemoteFtp::OnReqeustResponse(const std::string& id, const std::string& to,
                                 eResponse value) {
  std::map<std::string, std::string> attributes = {
      {"ret", ResponseText(value)}};
  std::map<std::string, std::string> children;
  if (value >= 0)
    children["token"] = "";
  return ResponseRKIQ(id.c_str(), to.c_str(), "result", "query",
                      rks::NS_RKS_FILEMANAGER, attributes, children);
}

int RemoteFtp::ResponseRKIQ(
    const char* id, const char* to, const char* type, const char* name,
    const char* ns, const std::map<std::string, std::string>& attributes,
    const std::map<std::string, std::string>& children) {
  return m_send ? m_send(ComposeRKIQ(id, to, type, name, ns, attributes,
                                      children))
                : -1;
}

int RemoteFtp::OnIQResult(const std::string& id, const std::string& to,
                          const std::string& type, const std::string& data) {
  buzz::XmlElement iq(buzz::QN_IQ);
  iq.AddAttr(buzz::QN_ID, id);
  iq.AddAttr(buzz::QN_TO, to);
  iq.AddAttr(buzz::QN_TYPE, "result");
  buzz::XmlElement* query =
      new buzz::XmlElement(rks::QN_RKS_FILEMANAGER_QUERY, true);
  buzz::XmlElement* response =
      new buzz::XmlElement(rks::QN_RKS_FILEMANAGER_RESPONSE);
  response->AddAttr(buzz::QN_TYPE, type);
  buzz::XmlElement* element =
      new buzz::XmlElement(rks::QN_RKS_FILEMANAGER_DATA);
  if (!data.empty())
    element->SetBodyText(data);
  response->AddElement(element);
  query->AddElement(response);
  iq.AddElement(query);
  return m_send ? m_send(iq.Str()) : -1;
}
