/*
 * Builds the stanza that withdraws an own file offer: an iq set to jid_ under the task's id,
 * carrying an rk file element with act cancel and the transfer id.
 */
#include "rkcore/src/rkcore/jni/src/filecanceltask.h"

#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace buzz {

FileCancelTask::FileCancelTask(XmppIqTaskManager* manager, unsigned int id,
                               const std::string& jid)
    : XmppIqTask(manager), trans_id_(id), jid_(jid) {
  delete_after_send_ = true;
}

XmlElement* FileCancelTask::QuerySendStanza() {
  XmlElement* iq = new XmlElement(QN_IQ);
  iq->AddAttr(QN_ID, GetTaskIDStr());
  iq->AddAttr(QN_TO, jid_);
  iq->AddAttr(QN_TYPE, STR_SET);
  XmlElement* rk = new XmlElement(tamo::QN_RK_FILE_RK, true);
  rk->AddAttr(tamo::QN_ACT, "cancel");
  rk->AddAttr(tamo::QN_TYPE, "file");
  // The transfer id goes out as text through GetUIntStr, as FileResponseTask also writes it.
  rk->AddAttr(tamo::QN_ID, GetUIntStr(trans_id_));
  iq->AddElement(rk);
  return iq;
}

}  // namespace buzz
