/*
 * Sends the answer to a peer's file offer as an iq result addressed back under the offer's own id.
 * The answer code picks the act attribute, and only an acceptance adds the token and destination
 * children.
 */
#include "rkcore/src/rkcore/jni/src/fileresponsetask.h"

#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace buzz {

FileResponseTask::FileResponseTask(XmppIqTaskManager* manager,
                                   const std::string& iq_id, unsigned int id,
                                   const std::string& jid, int answer,
                                   const char* token, const char* dest)
    : XmppIqTask(manager),
      trans_id_(id),
      jid_(jid),
      answer_(answer),
      token_(token != nullptr ? token : ""),
      dest_(dest != nullptr ? dest : "") {
  // The answer travels under the offer's own id.
  id_ = iq_id;
  // IsMyResponse always returns false, so no stanza is taken as a reply to this task.
  delete_after_send_ = true;
}

XmlElement* FileResponseTask::QuerySendStanza() {
  XmlElement* iq = new XmlElement(QN_IQ);
  iq->AddAttr(QN_ID, id_);
  iq->AddAttr(QN_TYPE, STR_RESULT);
  iq->AddAttr(QN_TO, jid_);
  XmlElement* rk = new XmlElement(tamo::QN_RK_FILE_RK, true);
  // 0, 1 and 2 map to accept, refuse and noanswer. Any other value, say 3, leaves act null, so the
  // rk element goes out with neither act nor id.
  const char* act = answer_ == 0   ? "accept"
                    : answer_ == 1 ? "refuse"
                    : answer_ == 2 ? "noanswer"
                                   : nullptr;
  if (act != nullptr) {
    rk->AddAttr(tamo::QN_ACT, act);
    rk->AddAttr(tamo::QN_ID, GetUIntStr(trans_id_));
  }
  // Only acceptance adds the token and dest children, which are empty when the constructor got
  // null pointers.
  if (answer_ == 0) {
    XmlElement* token = new XmlElement(tamo::QN_RK_FILE_TOKEN);
    token->SetBodyText(token_);
    rk->AddElement(token);
    XmlElement* dest = new XmlElement(tamo::QN_RK_FILE_DEST);
    dest->SetBodyText(dest_);
    rk->AddElement(dest);
  }
  iq->AddElement(rk);
  return iq;
}

}  // namespace buzz
