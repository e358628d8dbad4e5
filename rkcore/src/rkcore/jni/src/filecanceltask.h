#pragma once

// The withdrawal of an own "rk:file" offer (act "cancel"). Deleted by the
// framework once sent. Login thread only.

#include <string>

#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"

namespace buzz {

class FileCancelTask : public XmppIqTask {
 public:
  FileCancelTask(XmppIqTaskManager* manager, unsigned int id,
                 const std::string& jid);

  XmlElement* QuerySendStanza() override;

 private:
  unsigned int trans_id_;
  std::string jid_;
};

}  // namespace buzz
