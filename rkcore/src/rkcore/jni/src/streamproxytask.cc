/*
 * The stream-proxy variant of RemoteFtpTask has the same destination, key, ret and token fields
 * and the same act values. It differs in namespace, in having a time limit, and, in the query
 * form, in an info child naming the TCP endpoint from m_strIp and m_nPort. SetExtendInfo must run
 * before the stanza is built for its values to be sent.
 */
#include "rkcore/src/rkcore/jni/src/streamproxytask.h"

#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "rkcore/src/rkcore/jni/streamproxy/streamproxynames.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace buzz {

StreamProxyClientTask::StreamProxyClientTask(XmppIqTaskManager* manager,
                                             const char* destination)
    : StreamProxyClientTask(manager, destination, "") {}

StreamProxyClientTask::StreamProxyClientTask(XmppIqTaskManager* manager,
                                             const char* destination,
                                             const char* key)
    : RemoteFtpTask(manager, destination, key),
      m_strIp("127.0.0.1"),
      m_nPort(-1) {
  // The base constructor turned the time-out off; this runs after it and turns it back on.
  timeout_check_ = true;
  timeout_interval_ = kQueryTimeoutMs;
}

void StreamProxyClientTask::SetExtendInfo(const char* ip, int port) {
  m_strIp = ip != nullptr ? ip : "127.0.0.1";
  m_nPort = port;
}

XmlElement* StreamProxyClientTask::QuerySendStanza() {
  XmlElement* iq = new XmlElement(QN_IQ);
  iq->AddAttr(QN_TO, m_strDestination);
  iq->AddAttr(QN_ID, id_);
  iq->AddAttr(QN_TYPE, "get");
  XmlElement* query = new XmlElement(rks::QN_RKS_STREAMPROXY_QUERY, true);
  if (m_strKey.empty()) {
    query->AddAttr(tamo::QN_ACT, "request");
  } else {
    query->AddAttr(tamo::QN_ACT, "query");
    XmlElement* key = new XmlElement(rks::QN_RKS_STREAMPROXY_KEY);
    key->SetBodyText(m_strKey);
    query->AddElement(key);
    XmlElement* info = new XmlElement(rks::QN_RKS_STREAMPROXY_INFO);
    info->AddAttr(rks::QN_IP, m_strIp);
    info->AddAttr(rks::QN_PORT, std::to_string(m_nPort));
    query->AddElement(info);
  }
  iq->AddElement(query);
  return iq;
}

void StreamProxyClientTask::OnIqResponse(const XmlElement* stanza) {
  const XmlElement* query =
      stanza != nullptr ? stanza->FirstNamed(rks::QN_RKS_STREAMPROXY_QUERY)
                        : nullptr;
  if (query == nullptr)
    return;
  m_strRet = query->Attr(tamo::QN_RET);
  const XmlElement* token = query->FirstNamed(rks::QN_RKS_STREAMPROXY_TOKEN);
  if (token != nullptr)
    m_strToken = token->BodyText();
}

}  // namespace buzz
