#pragma once

// The answer to an incoming "rk:file" offer: an iq result that carries the
// offer's own IQ id. 0 accepts (with the token and the receiver's path),
// 1 refuses, 2 is "noanswer"; any other value sends an empty rk element.
// Deleted by the framework once sent; it expects no answer.
// Login thread only.

#include <string>

#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"

namespace buzz {

class FileResponseTask : public XmppIqTask {
 public:
  // token and dest may be null (then empty).
  FileResponseTask(XmppIqTaskManager* manager, const std::string& iq_id,
                   unsigned int id, const std::string& jid, int answer,
                   const char* token, const char* dest);

  XmlElement* QuerySendStanza() override;
  bool IsMyResponse(const XmlElement*) override { return false; }
  void OnIqResponse(const XmlElement*) override {}

 private:
  unsigned int trans_id_;
  std::string jid_;
  int answer_;
  std::string token_;
  std::string dest_;
};

}  // namespace buzz
