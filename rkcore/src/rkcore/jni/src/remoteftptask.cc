/*
 * Builds the file-manager get iq and reads its answer. StreamProxyClientTask derives from this
 * class and reuses its destination, key, ret and token fields.
 */
#include "rkcore/src/rkcore/jni/src/remoteftptask.h"

#include "rkcore/src/rkcore/jni/remoteftp/remoteftpnames.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace buzz {

RemoteFtpTask::RemoteFtpTask(XmppIqTaskManager* manager,
                             const char* destination)
    : RemoteFtpTask(manager, destination, "") {}

RemoteFtpTask::RemoteFtpTask(XmppIqTaskManager* manager,
                             const char* destination, const char* key)
    : XmppIqTask(manager),
      m_strDestination(destination != nullptr ? destination : ""),
      m_strKey(key != nullptr ? key : "") {
  // The manager is told not to time this task out.
  timeout_check_ = false;
}

XmlElement* RemoteFtpTask::QuerySendStanza() {
  XmlElement* iq = new XmlElement(QN_IQ);
  iq->AddAttr(QN_TO, m_strDestination);
  iq->AddAttr(QN_ID, id_);
  iq->AddAttr(QN_TYPE, "get");
  XmlElement* query = new XmlElement(rks::QN_RKS_FILEMANAGER_QUERY, true);
  // An empty key sends act="request" with no key child; otherwise act="query" carries the key as
  // the text of a key element.
  if (m_strKey.empty()) {
    query->AddAttr(tamo::QN_ACT, "request");
  } else {
    query->AddAttr(tamo::QN_ACT, "query");
    XmlElement* key = new XmlElement(rks::QN_RKS_FILEMANAGER_KEY);
    key->SetBodyText(m_strKey);
    query->AddElement(key);
  }
  iq->AddElement(query);
  return iq;
}

void RemoteFtpTask::OnIqResponse(const XmlElement* stanza) {
  const XmlElement* query =
      stanza != nullptr ? stanza->FirstNamed(rks::QN_RKS_FILEMANAGER_QUERY)
                        : nullptr;
  if (query == nullptr)
    return;
  // ret is read as empty when absent; a missing token element leaves m_strToken as it was.
  m_strRet = query->Attr(tamo::QN_RET);
  const XmlElement* token = query->FirstNamed(rks::QN_RKS_FILEMANAGER_TOKEN);
  if (token != nullptr)
    m_strToken = token->BodyText();
}

}  // namespace buzz
